"""Pipeline files run by `python -m flenmor run`: repetitions, settings, failures, Ctrl-C."""

import datetime
import io
import itertools
import json
import re
import signal
import subprocess
import sys
import time

import pytest

from conftest import (
    ROOT,
    child_env,
    csv_rows,
    ph_meter_sim,
    query,
    run_python,
    running_python,
    wait_for_line,
)
from flenmor import runner

EXAMPLES = ROOT / "examples"


def flenmor_run(cwd, *args):
    return run_python("-m", "flenmor", "run", *args, cwd=cwd)


def write_pipeline(path, document):
    path.write_text(json.dumps(document))
    return path


def test_repetitions_start_from_the_initial_payload_and_are_numbered(tmp_path):
    # in a time zone other than UTC: the times are written in UTC all the same
    args = [EXAMPLES / "tablestore.json", "--repeat", "3", "--interval", "0"]
    env = child_env(TZ="America/New_York")
    done = run_python("-m", "flenmor", "run", *args, cwd=tmp_path, env=env)
    assert done.returncode == 0, done.stderr
    # The file sets no run_id: the run is named after the file and its start, in UTC.
    found = re.fullmatch(
        r"flenmor: run_id (tablestore_\d{8}T\d{6}Z)\n"
        r"flenmor: 3 taken, 0 missed, 0 retried in \d+\.\d s\n",
        done.stderr,
    )
    assert found, done.stderr
    run_id = found[1]
    last = json.loads(done.stdout)
    assert (last["sample_id"], last["data_table"], last["run_id"]) == (3, "sample_means", run_id)
    assert "values" not in last

    db = tmp_path / "tablestore.duckdb"
    # every repetition checkpointed the file's four values again: "values" came back each time
    assert query(
        db,
        f"SELECT sample_id, count(*), min(idx), max(idx) FROM data_{run_id}_raw "
        "GROUP BY sample_id ORDER BY sample_id",
    ) == [(1, 4, 0, 3), (2, 4, 0, 3), (3, 4, 0, 3)]
    assert query(db, "SELECT sample_id, n FROM sample_means") == [(1, 4), (2, 4), (3, 4)]
    # each repetition's start, in UTC, in the stored payloads, one after the other
    written = query(
        db, "SELECT json_extract_string(payload_json, '$.sample_time') FROM pipeline_state"
    )
    assert len(written) == 3 and all(text.endswith("+00:00") for (text,) in written)
    times = query(
        db,
        "SELECT CAST(json_extract_string(payload_json, '$.sample_time') AS TIMESTAMPTZ) "
        "FROM pipeline_state",
    )
    assert len(times) == 3 and times == sorted(times)
    assert all(t.utcoffset() == datetime.timedelta(0) for (t,) in times)


# A second run of the same file gets a table of its own; a run_id given is kept and not told.
def test_each_run_is_its_own(tmp_path):
    names = []
    for _ in range(2):
        time.sleep(1.05 - time.time() % 1)  # the names differ by the second they start in
        done = flenmor_run(tmp_path, EXAMPLES / "tablestore.json", "--repeat", "1")
        assert done.returncode == 0, done.stderr
        names.append(json.loads(done.stdout)["run_id"])
    done = flenmor_run(
        tmp_path, EXAMPLES / "tablestore.json", "--repeat", "1", "--payload", "run_id=42"
    )
    assert done.returncode == 0, done.stderr
    assert "run_id" not in done.stderr
    tables = query(
        tmp_path / "tablestore.duckdb",
        "SELECT table_name FROM duckdb_tables() WHERE table_name LIKE 'data_%' ORDER BY ALL",
    )
    assert tables == [("data_42_raw",), *((f"data_{n}_raw",) for n in names)]
    assert names[0] != names[1]


# A run_id given again adds to its tables: the samples are numbered on after the stored ones,
# so that the demo's join of each reading to its checkpoint's time pairs each once. In a lake
# file as in a database file; the run_id given with --payload or by the checkpoint step's
# settings (no run_id of the runner's own is made up then).
@pytest.mark.parametrize("given", ["--payload", "step settings"])
@pytest.mark.parametrize("store", ["ph.duckdb", "ducklake:ph.ducklake"])
def test_a_reused_run_id_numbers_on_after_its_stored_samples(
    tmp_path, monkeypatch, capsys, store, given
):
    from flenmor.__main__ import main

    demo = json.loads((EXAMPLES / "demo.json").read_text())
    [join] = [s for s in demo["steps"] if '"out_table": "ph_readings"' in json.dumps(s)]
    lake = store.startswith("ducklake:")
    settings = {"step": "ph", **({"run_id": "bench1"} if given == "step settings" else {})}
    document = {
        "modules": ["velsarin._store" if lake else "velsarin._drovakis"],
        "payload": {"values": [7.0], "duckdb_path": store},
        # the lake's numbering alone: its SQL is the same store's
        "steps": [{"op": "store_checkpoint", "settings": settings}]
        if lake
        else [{"op": "duckdb_checkpoint_cpp", "settings": settings}, join],
    }
    write_pipeline(tmp_path / "p.json", document)
    monkeypatch.chdir(tmp_path)
    said = []
    for repeat in ("3", "2"):
        args = ["--repeat", repeat, "--interval", "0"]
        if given == "--payload":
            args += ["--payload", "run_id=bench1"]
        assert main(["run", "p.json", *args]) == 0
        out, err = capsys.readouterr()
        said.append([line for line in err.splitlines() if "run_id" in line])
    assert said == [[], ["flenmor: run_id bench1 has samples 1-3; this run starts at 4"]]
    assert json.loads(out)["sample_id"] == 5
    if not lake:
        readings = query(tmp_path / store, "SELECT sample_id, sample_time FROM ph_readings")
        assert [sample_id for sample_id, _ in readings] == [1, 2, 3, 4, 5]
        assert [t for _, t in readings] == sorted(t for _, t in readings)


def test_the_meter_example_reads_the_nodes_it_names(tmp_path, ph_meter):
    endpoint = ph_meter("--ph", "6.25", "--temperature", "19.5")
    done = flenmor_run(
        tmp_path, EXAMPLES / "opcua.json", "--repeat", "1", "--payload", f"endpoint={endpoint}"
    )
    assert done.returncode == 0, done.stderr
    last = json.loads(done.stdout)
    assert last["opcua_sample"] == {"pH": 6.25, "temperature": 19.5, "timestamp": None}
    assert last["values"] == [6.25]


def test_payload_settings_override_the_file(tmp_path):
    done = flenmor_run(
        tmp_path,
        EXAMPLES / "signal.json",
        "--repeat",
        "2",
        "--interval",
        "0",
        "--payload",
        "windowSize=4",
        "fifoId=override",
        "--payload",
        "csvPath=means.csv",
        "sampleChunk=[2, 8]",
        "sample_id=41",
        "sample_time=2026-12-15T09:19:44.391+00:00",
    )
    assert done.returncode == 0, done.stderr
    last = json.loads(done.stdout)
    assert last["sample_time"] == "2026-12-15T09:19:44.391+00:00"  # given, so kept
    # the window of 4 holds the newest four of 2, 8, 2, 8; the file's own chunk never ran
    assert (last["window"], last["fifoId"], last["sample_id"]) == (
        [2.0, 8.0, 2.0, 8.0],
        "override",
        41,
    )
    assert [float(r["mean"]) for r in csv_rows(tmp_path / "means.csv")] == [4.0, 4.0]
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize(
    "text, expected",
    [
        ("windowSize=5", ("windowSize", 5)),
        ("rate=2.5", ("rate", 2.5)),
        ("flag=true", ("flag", True)),
        ("chunk=[1, 2.5]", ("chunk", [1, 2.5])),
        ('quoted="12"', ("quoted", "12")),
        ("endpoint=opc.tcp://meter:4840/x", ("endpoint", "opc.tcp://meter:4840/x")),
        ("sql=SELECT 1 = 1", ("sql", "SELECT 1 = 1")),
        ("empty=", ("empty", "")),
    ],
)
def test_payload_setting_values_are_json_or_text(text, expected):
    assert runner.parse_assignment(text) == expected


def test_an_op_failure_names_repetition_and_step_and_keeps_earlier_rows(tmp_path):
    # the derived table refuses a third sample: step 2 fails at repetition 3
    pipeline = write_pipeline(
        tmp_path / "third.json",
        {
            "modules": ["velsarin._drovakis"],
            "payload": {
                "values": [1.5, 2.5],
                "run_id": "r",
                "step": "s",
                "duckdb_path": "t.duckdb",
            },
            "steps": [
                "duckdb_checkpoint_cpp",
                {
                    "op": "duckdb_sql_cpp",
                    "settings": {
                        "out_table": "counts",
                        "sql": "CREATE OR REPLACE TABLE {out_table} AS SELECT CASE WHEN "
                        "count(DISTINCT sample_id) < 3 THEN count(DISTINCT sample_id) "
                        "ELSE error('third sample refused') END AS samples FROM {in_table}",
                    },
                },
            ],
        },
    )
    done = flenmor_run(tmp_path, pipeline, "--repeat", "5", "--interval", "0")
    assert done.returncode == 1
    assert done.stdout == ""
    assert done.stderr.splitlines() == [
        "flenmor: repetition 3, step 2 (duckdb_sql_cpp) failed: RuntimeError: "
        "duckdb_sql_cpp failed: Invalid Input Error: third sample refused",
    ]
    db = tmp_path / "t.duckdb"
    assert query(db, "SELECT sample_id, idx, value FROM data_r_s ORDER BY sample_id, idx") == [
        (1, 0, 1.5),
        (1, 1, 2.5),
        (2, 0, 1.5),
        (2, 1, 2.5),
        (3, 0, 1.5),
        (3, 1, 2.5),
    ]
    assert query(db, "SELECT samples FROM counts") == [(2,)]


@pytest.mark.parametrize(
    "document, message",
    [
        (
            "{",
            "bad.json is not valid JSON: Expecting property name enclosed in double quotes: "
            "line 1 column 2 (char 1)",
        ),
        ("[]", "bad.json must hold a JSON object"),
        (
            # the first problem is told: unknown keys before the others
            {"steps": ["average"], "step": [], "Modules": [], "modules": 1},
            "bad.json has unknown keys 'step', 'Modules' (a pipeline takes '$schema', "
            "'description', 'modules', 'payload', 'steps', 'instances')",
        ),
        (
            {"modules": "velsarin._melquerin", "steps": ["average"]},
            'bad.json: "modules" must be a list of module names',
        ),
        (
            {"modules": ["velsarin._melquerin", ["x"]], "steps": ["average"]},
            'bad.json: "modules" item 2 must be a module name',
        ),
        ({"description": None, "steps": ["average"]}, 'bad.json: "description" must be a text'),
        (
            {"$schema": {}, "steps": ["average"]},
            'bad.json: "$schema" must be the path or URL of this schema',
        ),
        ({"payload": [], "steps": ["average"]}, 'bad.json: "payload" must be an object'),
        ({"steps": []}, 'bad.json: "steps" must be a non-empty list'),
        ({"steps": {"op": "average"}}, 'bad.json: "steps" must be a non-empty list'),
        ({"payload": {}}, 'bad.json needs "steps", a non-empty list'),
        (
            {"steps": ["average", 3]},
            'bad.json: step 2 must be an op name or an object with "op" or "python"',
        ),
        (
            {"steps": [{"name": "average"}]},
            "bad.json: step 1 has unknown keys 'name' (a step takes 'op', 'python', 'settings', "
            "'every')",
        ),
        (
            {"steps": [{"settings": {}}]},
            'bad.json: step 1 must be an object with either "op" or "python"',
        ),
        (
            {"steps": [{"op": "average", "python": "flenmor.steps:round_row"}]},
            'bad.json: step 1 must be an object with either "op" or "python"',
        ),
        (
            {"steps": [{"python": "flenmor.steps.round_row"}]},
            'bad.json: step 1: "python" must be a Python function as "package.module:function"',
        ),
        (
            {"steps": [{"op": "average", "every": 0}]},
            'bad.json: step 1: "every" must be a whole number of at least 1',
        ),
        (
            {"steps": [{"op": "average", "every": 2.5}]},
            'bad.json: step 1: "every" must be a whole number of at least 1',
        ),
        ({"steps": ["average", {"op": None}]}, 'bad.json: step 2: "op" must be the name of an op'),
        (
            {"steps": [{"op": "average", "settings": [1]}]},
            'bad.json: step 1: "settings" must be an object',
        ),
        (
            {"modules": ["velsarin._nowhere"], "steps": ["average"]},
            "bad.json: cannot import module 'velsarin._nowhere': "
            "No module named 'velsarin._nowhere'",
        ),
        (
            {"modules": ["velsarin._melquerin"], "steps": ["average", "avrage"]},
            "bad.json: step 2 names the op 'avrage', which no imported module registers "
            "(registered: fifo_window_buffer, average, csv_sink)",
        ),
    ],
)
def test_a_pipeline_file_that_cannot_run_is_refused_before_any_op(tmp_path, document, message):
    path = tmp_path / "bad.json"
    path.write_text(document if isinstance(document, str) else json.dumps(document))
    done = flenmor_run(tmp_path, "bad.json")
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr == f"flenmor: error: {message}\n"


@pytest.mark.parametrize(
    "args, message",
    [
        (
            ["missing.json"],
            "flenmor: error: cannot read missing.json: [Errno 2] No such file or "
            "directory: 'missing.json'",
        ),
        (
            [EXAMPLES / "signal.json", "--repeat", "0"],
            "argument --repeat: must be at least 1, not 0",
        ),
        (
            [EXAMPLES / "signal.json", "--interval", "-1"],
            "argument --interval: must be a number of seconds ≥ 0, not -1",
        ),
        (
            [EXAMPLES / "signal.json", "--payload", "windowSize"],
            "argument --payload: a payload setting is KEY=VALUE, not 'windowSize'",
        ),
        (
            [EXAMPLES / "signal.json", "--repeat", "2", "--duration", "1h"],
            "argument --duration: not allowed with argument --repeat",
        ),
        (
            [EXAMPLES / "signal.json", "--duration", "8m"],
            "argument --duration: a duration is a number with one of the units s, min, h, d "
            "(8h, 30min), not '8m'",
        ),
        (
            [EXAMPLES / "signal.json", "--retries", "-1"],
            "argument --retries: must be at least 0, not -1",
        ),
        (
            [EXAMPLES / "signal.json", "--on-error", "ignore"],
            "argument --on-error: invalid choice: 'ignore' (choose from 'stop', 'skip')",
        ),
        (
            [EXAMPLES / "signal.json", "--max-failures-in-a-row", "0"],
            "argument --max-failures-in-a-row: must be at least 1, not 0",
        ),
        (
            [EXAMPLES / "signal.json", "--give-up-after", "soon"],
            "argument --give-up-after: a duration is a number with one of the units s, min, h, "
            "d (8h, 30min), not 'soon'",
        ),
        (
            [EXAMPLES / "signal.json", "--progress-every", "0"],
            "argument --progress-every: must be a number of seconds > 0, not 0",
        ),
        (
            [EXAMPLES / "signal.json", "--repeat", "1", "--failures", "."],
            "flenmor: error: cannot open the failures file: [Errno 21] Is a directory: '.'",
        ),
    ],
)
def test_unusable_arguments_exit_with_status_2(tmp_path, args, message):
    done = flenmor_run(tmp_path, *args)
    assert done.returncode == 2
    assert done.stderr.splitlines()[-1].endswith(message)


# What the runner promises, from its own record of the schedule: no repetition starts before
# its slot, and the slots lie an interval apart (more only when one overran: they are then
# counted from its late start). A late start, as under load, shortens no later slot.
def test_repetitions_start_interval_seconds_apart():
    pipeline = runner.parse(
        json.dumps(
            {"modules": ["velsarin._melquerin"], "payload": {"values": [1.0]}, "steps": ["average"]}
        )
    )
    runner.prepare(pipeline)
    log = runner.RunLog()
    assert [r for r, _ in runner.repetitions(pipeline, 4, 0.15, log=log)] == [1, 2, 3, 4]
    slots, starts = list(log.slot_times), list(log.start_times)
    assert len(slots) == len(starts) == 4 and slots[0] == starts[0] == 0.0
    assert all(start >= slot for slot, start in zip(slots, starts, strict=True))
    assert all(b - a >= 0.15 - 1e-9 for a, b in itertools.pairwise(slots))


def test_no_repetition_starts_once_stopped():
    pipeline = runner.parse(
        json.dumps(
            {"modules": ["velsarin._melquerin"], "payload": {"values": [1.0]}, "steps": ["average"]}
        )
    )
    runner.prepare(pipeline)
    seen = []
    for repetition, _ in runner.repetitions(pipeline, 10, 0, stopped=lambda: len(seen) == 2):
        seen.append(repetition)
    assert seen == [1, 2]


class Terminal(io.StringIO):
    def isatty(self):
        return True


def test_progress_draws_a_bar_on_a_terminal_and_plain_lines_elsewhere():
    terminal, plain = Terminal(), io.StringIO()
    assert list(runner.progress(iter("abc"), 3, "go", stream=terminal)) == ["a", "b", "c"]
    assert list(runner.progress(iter("abc"), 3, "go", stream=plain)) == ["a", "b", "c"]
    assert "go: 100%" in terminal.getvalue() and "3/3" in terminal.getvalue()
    assert plain.getvalue() == "go: 1/3 done\ngo: 2/3 done\ngo: 3/3 done\n"


def counted(log, payloads):
    """Yields the payloads as a run would, counting each in log as taken."""
    for payload in payloads:
        log.completed += 1
        log.last = payload
        yield payload


# A run's progress, from its log: on a terminal the bar, with the missed and retried counts
# once there are some, and no end for a run without a limit; elsewhere a line every `every`
# seconds at most, however many repetitions pass in between.
def test_progress_of_a_run_shows_what_its_log_counts():
    log = runner.RunLog(retries=2, failures=["one"], late_starts=3, skipped_slots=1)
    terminal = Terminal()
    payloads = [{"mean": 7.123456789}, {"values": [6.5, 6.75]}]
    assert list(runner.progress(counted(log, payloads), None, "go", stream=terminal, log=log))
    # a count with no total, as no end is known
    assert "go: 2rep [" in terminal.getvalue()
    assert "missed=1, retried=2, late=3, skipped=1" in terminal.getvalue()

    log, plain = runner.RunLog(), io.StringIO()
    payloads = [{"mean": 7.123456789}, {"window": [6.5, 6.75]}, {"mean": True}]
    shown = runner.progress(counted(log, payloads), None, "go", stream=plain, every=0, log=log)
    assert len(list(shown)) == 3
    assert plain.getvalue() == (
        "go: 1 taken, 0 missed, 0 retried, last 7.12346\n"
        "go: 2 taken, 0 missed, 0 retried, last 6.75\n"
        "go: 3 taken, 0 missed, 0 retried\n"
    )
    plain = io.StringIO()
    assert len(list(runner.progress(iter(range(50)), None, stream=plain, every=3600, log=log)))
    assert plain.getvalue() == ""


# With neither --repeat nor --duration the run goes on until Ctrl-C, or SIGTERM (what service
# managers and container runtimes send), which stops it the same way.
@pytest.mark.parametrize(
    "signum, status, stopped",
    [(signal.SIGINT, 130, "stopped"), (signal.SIGTERM, 143, "stopped (SIGTERM)")],
    ids=["Ctrl-C", "SIGTERM"],
)
def test_ctrl_c_lets_the_running_repetition_finish(tmp_path, signum, status, stopped):
    process = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "flenmor",
            "run",
            str(EXAMPLES / "signal.json"),
            "--interval",
            "0.02",
            "--progress-every",
            "0.01",
            "--payload",
            "csvPath=means.csv",
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        cwd=tmp_path,
        env=child_env(),
    )
    try:
        assert wait_for_line(process, process.stderr, "flenmor run: ([3-9]|[1-9][0-9]+) taken")
        process.send_signal(signum)
        stdout, stderr = process.communicate(timeout=60)
    finally:
        process.kill()
    assert process.returncode == status
    done = int(json.loads(stdout)["sample_id"])
    assert done >= 3
    assert stderr.splitlines()[-1] == f"flenmor: {stopped} after repetition {done}"
    assert len(csv_rows(tmp_path / "means.csv")) == done


# A stop signal ends a kept session and closes a kept-open store, as the end of any run does:
# the meter holds no session afterwards and DuckDB's log is folded into the file.
def test_sigterm_closes_what_the_run_keeps_open(tmp_path, ph_meter_process):
    meter, endpoint = ph_meter_process()
    pipeline = write_pipeline(
        tmp_path / "kept.json",
        {
            "modules": ["velsarin._session", "velsarin._store"],
            "payload": {"endpoint": endpoint, "duckdb_path": "k.duckdb", "run_id": "r"},
            "steps": ["session_ph_source", "store_checkpoint"],
        },
    )
    args = ["--interval", "0.05", "--progress-every", "0.01"]
    with running_python("-m", "flenmor", "run", pipeline, *args, cwd=tmp_path) as process:
        assert wait_for_line(process, process.stderr, "flenmor run: ([3-9]|[1-9][0-9]+) taken")
        assert ph_meter_sim.sessions(meter) == 1
        process.send_signal(signal.SIGTERM)
        stdout, stderr = process.communicate(timeout=60)
    assert process.returncode == 143, stderr
    lines = stderr.splitlines()
    taken = int(json.loads(stdout)["sample_id"])
    assert lines[-1] == f"flenmor: stopped (SIGTERM) after repetition {taken}"
    # the summary, then (when a slot was late) how far the run kept its interval
    assert any(re.fullmatch(rf"flenmor: {taken} taken, 0 missed, .* s", line) for line in lines)
    assert ph_meter_sim.sessions(meter) == 0
    assert not (tmp_path / "k.duckdb.wal").exists()
    assert query(tmp_path / "k.duckdb", "SELECT count(*) FROM pipeline_state") == [(taken,)]


@pytest.fixture
def holding_step(tmp_path):
    """tmp_path, with lab_hold.py: a step that holds the run at sample 2 for ten minutes."""
    (tmp_path / "lab_hold.py").write_text(
        "import sys, time\n"
        "def hold(payload):\n"
        "    if payload['sample_id'] == 2:\n"
        "        print('holding', file=sys.stderr, flush=True)\n"
        "        time.sleep(600)\n"
    )
    return tmp_path


# The first signal asks to stop after the repetition; a second one stops at once, with the
# signal's exit status (an op that holds the run meanwhile: tests/host/test_unattended_runs.py).
@pytest.mark.parametrize(
    "signum, status, said",
    [
        (signal.SIGINT, 130, "flenmor: interrupted (SIGINT): stopped at once"),
        (signal.SIGTERM, 143, "flenmor: interrupted (SIGTERM): stopped at once"),
    ],
    ids=["Ctrl-C twice", "SIGTERM twice"],
)
def test_a_second_stop_signal_stops_at_once(holding_step, signum, status, said):
    pipeline = write_pipeline(
        holding_step / "p.json",
        {
            "modules": ["velsarin._melquerin"],
            "payload": {"values": [1.0]},
            "steps": ["average", {"python": "lab_hold:hold"}],
        },
    )
    with running_python(
        "-m", "flenmor", "run", pipeline, "--interval", "0", cwd=holding_step
    ) as process:
        assert wait_for_line(process, process.stderr, "holding")
        process.send_signal(signum)
        assert wait_for_line(process, process.stderr, "(flenmor: SIGTERM: )?stopping after")
        process.send_signal(signum)
        stdout, stderr = process.communicate(timeout=60)
    assert (process.returncode, stdout) == (status, "")
    assert stderr.splitlines()[-1] == said


# One repetition a second unless told otherwise (no run floods its files by default); with
# skip, a run gives up after 15 minutes without a completed repetition, and not by count; the
# standard error that --until-stable judges is the average op's, with n.
def test_defaults_of_a_run():
    from flenmor.options import parser

    args = parser().parse_args(["run", "p.json"])
    assert (args.interval, args.give_up_after, args.max_failures_in_a_row) == (1.0, 900.0, None)
    run = parser()._subparsers._group_actions[0].choices["run"]
    text = " ".join(run.format_help().split())
    assert "seconds from the start of one repetition to the next (default 1; 0:" in text
    assert "this long: 90s, 15min, 2h (default 15min)" in text
    assert "sqrt(sum((x - mean)^2) / n / n) over the n readings of the window, with n," in text
