"""Pipeline files run by `python -m flenmor run`: repetitions, settings, failures, Ctrl-C."""

import io
import itertools
import json
import signal
import subprocess
import sys
import threading
import time

import pytest

from conftest import ROOT, child_env, csv_rows, query, run_python
from flenmor import runner

EXAMPLES = ROOT / "examples"


def flenmor_run(cwd, *args):
    return run_python("-m", "flenmor", "run", *args, cwd=cwd)


def write_pipeline(path, document):
    path.write_text(json.dumps(document))
    return path


def test_repetitions_start_from_the_initial_payload_and_are_numbered(tmp_path):
    done = flenmor_run(tmp_path, EXAMPLES / "tablestore.json", "--repeat", "3")
    assert done.returncode == 0, done.stderr
    assert done.stderr.splitlines() == [f"flenmor run: {i}/3 done" for i in (1, 2, 3)]
    last = json.loads(done.stdout)
    assert (last["sample_id"], last["data_table"]) == (3, "sample_means")
    assert "values" not in last

    db = tmp_path / "tablestore.duckdb"
    # every repetition checkpointed the file's four values again: "values" came back each time
    assert query(
        db,
        "SELECT sample_id, count(*), min(idx), max(idx) FROM data_example_raw "
        "GROUP BY sample_id ORDER BY sample_id",
    ) == [(1, 4, 0, 3), (2, 4, 0, 3), (3, 4, 0, 3)]
    assert query(db, "SELECT sample_id, n FROM sample_means") == [(1, 4), (2, 4), (3, 4)]
    assert query(db, "SELECT count(*) FROM pipeline_state") == [(3,)]


def test_the_meter_example_reads_the_nodes_it_names(tmp_path, ph_meter):
    endpoint = ph_meter("--ph", "6.25", "--temperature", "19.5")
    done = flenmor_run(tmp_path, EXAMPLES / "opcua.json", "--payload", f"endpoint={endpoint}")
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
        "--payload",
        "windowSize=4",
        "fifoId=override",
        "--payload",
        "csvPath=means.csv",
        "sampleChunk=[2, 8]",
        "sample_id=41",
    )
    assert done.returncode == 0, done.stderr
    last = json.loads(done.stdout)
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
    done = flenmor_run(tmp_path, pipeline, "--repeat", "5")
    assert done.returncode == 1
    assert done.stdout == ""
    assert done.stderr.splitlines() == [
        "flenmor run: 1/5 done",
        "flenmor run: 2/5 done",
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
            {"steps": ["average"], "step": []},
            "bad.json has unknown keys 'step' (a pipeline takes 'description', 'modules', "
            "'payload', 'steps')",
        ),
        (
            {"modules": "velsarin._melquerin", "steps": ["average"]},
            'bad.json: "modules" must be a list of module names',
        ),
        ({"payload": [], "steps": ["average"]}, 'bad.json: "payload" must be an object'),
        ({"steps": []}, 'bad.json: "steps" must be a non-empty list'),
        ({"payload": {}}, 'bad.json: "steps" must be a non-empty list'),
        (
            {"steps": ["average", 3]},
            'bad.json: step 2 is neither an op name nor an object with "op"',
        ),
        (
            {"steps": [{"name": "average"}]},
            "bad.json: step 1 has unknown keys 'name' (a step takes 'op', 'settings')",
        ),
        ({"steps": [{"settings": {}}]}, 'bad.json: step 1 needs "op", the name of an op'),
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
    ],
)
def test_unusable_arguments_exit_with_status_2(tmp_path, args, message):
    done = flenmor_run(tmp_path, *args)
    assert done.returncode == 2
    assert done.stderr.splitlines()[-1].endswith(message)


def test_repetitions_start_interval_seconds_apart():
    pipeline = runner.parse(
        json.dumps(
            {"modules": ["velsarin._melquerin"], "payload": {"values": [1.0]}, "steps": ["average"]}
        )
    )
    runner.prepare(pipeline)
    starts = [time.monotonic() for _ in runner.repetitions(pipeline, 4, 0.15)]
    assert all(b - a >= 0.149 for a, b in itertools.pairwise(starts))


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


def test_progress_draws_a_bar_on_a_terminal_and_plain_lines_elsewhere():
    class Terminal(io.StringIO):
        def isatty(self):
            return True

    terminal, plain = Terminal(), io.StringIO()
    assert list(runner.progress(iter("abc"), 3, "go", stream=terminal)) == ["a", "b", "c"]
    assert list(runner.progress(iter("abc"), 3, "go", stream=plain)) == ["a", "b", "c"]
    assert "go: 100%" in terminal.getvalue() and "3/3" in terminal.getvalue()
    assert plain.getvalue() == "go: 1/3 done\ngo: 2/3 done\ngo: 3/3 done\n"


def wait_for_line(process, stream, prefix, timeout=60):
    """Reads stream up to the first line starting with prefix; "" when the process ends first
    (it is killed after timeout seconds)."""
    timer = threading.Timer(timeout, process.kill)
    timer.start()
    try:
        return next((line for line in stream if line.startswith(prefix)), "")
    finally:
        timer.cancel()


def test_ctrl_c_lets_the_running_repetition_finish(tmp_path):
    process = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "flenmor",
            "run",
            str(EXAMPLES / "signal.json"),
            "--repeat",
            "1000",
            "--interval",
            "0.02",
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
        assert wait_for_line(process, process.stderr, "flenmor run:    3/1000 done")
        process.send_signal(signal.SIGINT)
        stdout, stderr = process.communicate(timeout=60)
    finally:
        process.kill()
    assert process.returncode == 130
    done = int(json.loads(stdout)["sample_id"])
    assert done >= 3
    assert stderr.splitlines()[-1] == f"flenmor: stopped after repetition {done} of 1000"
    assert len(csv_rows(tmp_path / "means.csv")) == done
