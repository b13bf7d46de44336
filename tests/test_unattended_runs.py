"""Runs left alone for hours: `flenmor run` retrying failed steps, skipping repetitions that
still fail, riding out a meter that reboots and a reader that holds the database, naming why a
meter cannot be reached, running for a time or until Ctrl-C."""

import datetime
import json
import re
import signal
import socket
import time

import pytest

import ph_meter_sim
from conftest import (
    ROOT,
    csv_rows,
    query,
    run_python,
    running_child,
    running_python,
    wait_until,
)
from flenmor import runner
from velsarin import endpoint_probe

EXAMPLES = ROOT / "examples"
SUMMARY = r"flenmor: (\d+) taken, (\d+) missed, (\d+) retried(, last [-\d.e+]+)? in \d+\.\d s"


def flenmor_run(cwd, *args):
    return run_python("-m", "flenmor", "run", *args, cwd=cwd)


def demo_settings(tmp_path, endpoint):
    """--payload settings that point examples/demo.json at endpoint and at files in tmp_path."""
    return [
        "--payload",
        f"endpoint={endpoint}",
        f"csvPath={tmp_path / 'ph.csv'}",
        f"duckdb_path={tmp_path / 'ph.duckdb'}",
        "run_id=r",
    ]


def stored_samples(tmp_path):
    """The sample ids in the CSV file (its rows in order, numbered by position, are not ids) and
    in the database: (CSV row count, sorted database sample ids, pipeline_state sample count)."""
    db = tmp_path / "ph.duckdb"
    ids = [i for (i,) in query(db, "SELECT sample_id FROM data_r_ph ORDER BY sample_id")]
    states = query(db, "SELECT count(*) FROM pipeline_state")[0][0]
    return len(csv_rows(tmp_path / "ph.csv")), ids, states


def summary(stderr):
    """(taken, missed, retried) from the closing summary line of a run."""
    found = re.search(f"^{SUMMARY}$", stderr, re.M)
    assert found, stderr
    return tuple(int(found[i]) for i in (1, 2, 3))


# ---------------------------------------------------------------------------------------------
# Why the meter cannot be reached


@pytest.fixture(scope="module")
def login_meter():
    """An OPC UA server (asyncua) that refuses anonymous sessions: it wants a user name."""
    with running_child("asyncua_meter", ph_meter_sim.free_port(), "login") as (_, endpoint):
        yield endpoint.strip()


def free_endpoint():
    port = ph_meter_sim.free_port()
    return f"opc.tcp://127.0.0.1:{port}/MarleskServer", f"nothing listens at 127.0.0.1:{port}"


HINTS = {
    "another scheme": lambda meter: ("http://127.0.0.1:4840/x", "not an opc.tcp:// address"),
    "no host": lambda meter: ("opc.tcp:///MarleskServer", "not an opc.tcp:// address"),
    "port no number": lambda meter: ("opc.tcp://127.0.0.1:48x/", "not an opc.tcp:// address"),
    "unknown host": lambda meter: ("opc.tcp://meter.invalid:4840/x", "host not found"),
    "nothing listens": lambda meter: free_endpoint(),
    "login wanted": lambda meter: (
        meter,
        "the server accepted the connection but not the session "
        "(does it require security or a login?)",
    ),
}


# The op's one message for every failed connect, and the probe's reason in brackets after it.
@pytest.mark.parametrize("case", list(HINTS))
def test_a_failed_connect_names_its_likely_cause(tmp_path, login_meter, case):
    endpoint, hint = HINTS[case](login_meter)
    done = flenmor_run(
        tmp_path, EXAMPLES / "opcua.json", "--repeat", "1", "--payload", f"endpoint={endpoint}"
    )
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == (
        "flenmor: repetition 1, step 1 (opcua_ph_source) failed: RuntimeError: "
        f"opcua_ph_source_op: connect failed for endpoint {endpoint} ({hint})\n"
    )


@pytest.mark.parametrize(
    "endpoint, hint",
    [
        (b"opc.tcp://127.0.0.1:1/x", "nothing listens at 127.0.0.1:1"),
        ("opc.tcp://[::1]:1/x", "nothing listens at [::1]:1"),
        ("OPC.TCP://127.0.0.1:1", "nothing listens at 127.0.0.1:1"),
        ("opc.tcp://127.0.0.1:70000/x", "not an opc.tcp:// address"),
        (None, "not an opc.tcp:// address"),
    ],
    ids=["bytes", "IPv6", "upper case", "port out of range", "no text"],
)
def test_probe_reads_endpoints_as_the_op_takes_them(endpoint, hint):
    assert endpoint_probe.hint(endpoint) == hint


def test_a_probe_without_a_port_knocks_at_4840():
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", 4840))
        except OSError:
            pytest.skip("port 4840 is taken here")
        assert endpoint_probe.hint("opc.tcp://127.0.0.1/x") == "nothing listens at 127.0.0.1:4840"
        s.listen()
        assert endpoint_probe.hint("opc.tcp://127.0.0.1/x").startswith("the server accepted")


def test_other_failures_of_the_op_get_no_hint():
    error = TypeError("opcua_ph_source_op: something else")
    assert endpoint_probe.connect_failure_hint({"endpoint": "http://x"}, error) is None


# ---------------------------------------------------------------------------------------------
# Retrying and skipping


def test_retries_then_stop_names_the_tries():
    endpoint, hint = free_endpoint()
    done = flenmor_run(
        ROOT,
        EXAMPLES / "opcua.json",
        "--repeat",
        "3",
        "--retries",
        "2",
        "--retry-wait",
        "0",
        "--payload",
        f"endpoint={endpoint}",
    )
    assert done.returncode == 1
    assert done.stderr == (
        "flenmor: repetition 1, step 1 (opcua_ph_source) failed after 3 tries: RuntimeError: "
        f"opcua_ph_source_op: connect failed for endpoint {endpoint} ({hint})\n"
    )


# A wrong endpoint is a fault that does not pass: with skip the run stops after the limit, each
# missed repetition written to the failures file as it happens.
def test_a_wrong_endpoint_with_skip_stops_after_the_limit(tmp_path):
    endpoint, hint = free_endpoint()
    failures = tmp_path / "failures.jsonl"
    args = ["--on-error", "skip", "--max-failures-in-a-row", "3", "--interval", "0.3"]
    args += ["--failures", failures, "--payload", f"endpoint={endpoint}"]
    with running_python("-m", "flenmor", "run", EXAMPLES / "opcua.json", *args) as process:
        # The first line is in the file while the run still goes on.
        wait_until(lambda: failures.exists() and failures.read_text().endswith("\n"))
        assert process.poll() is None
        stdout, stderr = process.communicate(timeout=60)
    assert (process.returncode, stdout) == (1, "")
    error = f"RuntimeError: opcua_ph_source_op: connect failed for endpoint {endpoint} ({hint})"
    lines = stderr.splitlines()
    assert lines[:4] == [
        *(
            f"flenmor: skipped: repetition {i}, step 1 (opcua_ph_source) failed: {error}"
            for i in (1, 2, 3)
        ),
        "flenmor: stopping: 3 repetitions in a row failed; the last: repetition 3, step 1 "
        f"(opcua_ph_source) failed: {error}",
    ]
    assert re.fullmatch(SUMMARY, lines[4]) and summary(stderr) == (0, 3, 0)
    assert lines[5:] == [f"flenmor: missed repetitions 1-3, step 1 (opcua_ph_source): {error}"]
    records = [json.loads(line) for line in failures.read_text().splitlines()]
    assert [{k: r[k] for k in r if k != "time"} for r in records] == [
        {"repetition": i, "step": 1, "op": "opcua_ph_source", "message": error, "tries": 1}
        for i in (1, 2, 3)
    ]
    times = [datetime.datetime.fromisoformat(r["time"]) for r in records]
    assert all(t.utcoffset() == datetime.timedelta(0) for t in times)
    assert times == sorted(times)


# A repetition that fails at the checkpoint keeps what the steps before it wrote: its CSV row is
# there, its database rows are not, and the FIFO window holds its reading. The run goes on.
def test_what_a_skipped_repetition_leaves_in_each_sink(tmp_path, ph_meter):
    db = tmp_path / "ph.duckdb"
    pipeline = runner.load(EXAMPLES / "demo.json")
    runner.prepare(pipeline)
    overrides = {
        "endpoint": ph_meter(),
        "csvPath": str(tmp_path / "ph.csv"),
        "duckdb_path": str(db),
        "run_id": "r",
        "fifoId": str(tmp_path),
    }
    held = []

    def release(failure):
        held.pop().__exit__(None, None, None)

    log = runner.RunLog(on_failure=release)
    reps = runner.repetitions(pipeline, 3, 0, overrides, on_error="skip", log=log)
    assert next(reps)[0] == 1
    # Another process holds the file while repetition 2 checkpoints; released when it failed.
    holder = running_child("hold_open", db)
    holder.__enter__()
    held.append(holder)
    repetition, last = next(reps)
    assert (repetition, list(reps)) == (3, [])
    [failure] = log.failures
    assert (failure.repetition, failure.step, failure.op) == (2, 6, "duckdb_checkpoint_cpp")
    assert failure.detail.startswith('RuntimeError: IO Error: Could not set lock on file "')
    assert stored_samples(tmp_path) == (3, [1, 3], 2)
    assert len(last["window"]) == 3  # repetition 2's reading is in the window


# ---------------------------------------------------------------------------------------------
# Outages


# The meter is killed after some samples and restarted on the same port two seconds later:
# the run goes on, the repetitions missed are exactly those of the outage, every other sample
# is stored in both sinks, and the meter has no session left open.
def test_a_meter_that_reboots_costs_only_the_samples_of_the_outage(tmp_path):
    port = ph_meter_sim.free_port()
    meter, endpoint = ph_meter_sim.start(port)
    failures = tmp_path / "failures.jsonl"
    args = ["--repeat", "60", "--interval", "0.1", "--on-error", "skip", "--failures", failures]
    args += ["--max-failures-in-a-row", "1000", *demo_settings(tmp_path, endpoint)]
    try:
        with running_python("-m", "flenmor", "run", EXAMPLES / "demo.json", *args) as process:
            csv = tmp_path / "ph.csv"
            wait_until(lambda: csv.exists() and len(csv_rows(csv)) >= 5, what="five samples")
            meter.kill()
            ph_meter_sim.stop(meter)
            down = time.time()
            time.sleep(2)
            meter, _ = ph_meter_sim.start(port)
            up = time.time()
            stdout, stderr = process.communicate(timeout=120)
        assert process.returncode == 0, stderr
        assert ph_meter_sim.sessions(meter) == 0
    finally:
        ph_meter_sim.stop(meter)
    records = [json.loads(line) for line in failures.read_text().splitlines()]
    missed = [r["repetition"] for r in records]
    assert missed and missed == list(range(missed[0], missed[-1] + 1))
    for r in records:
        assert down <= datetime.datetime.fromisoformat(r["time"]).timestamp() <= up + 1
        assert r["message"].startswith("RuntimeError: opcua_ph_source_op: connect failed")
    kept = [i for i in range(1, 61) if i not in missed]
    assert stored_samples(tmp_path) == (len(kept), kept, len(kept))
    assert summary(stderr) == (len(kept), len(missed), 0)


# A colleague opens the database read-only in a notebook for a second during the run: the
# checkpoint's retries carry each sample through, and CSV and database hold the same samples.
def test_a_reader_holding_the_database_is_waited_for(tmp_path, ph_meter):
    db = tmp_path / "ph.duckdb"
    args = ["--repeat", "30", "--interval", "0.1", "--retries", "40", "--retry-wait", "0.05"]
    args += ["--on-error", "skip", *demo_settings(tmp_path, ph_meter())]
    with running_python("-m", "flenmor", "run", EXAMPLES / "demo.json", *args) as process:
        csv = tmp_path / "ph.csv"
        wait_until(lambda: csv.exists() and len(csv_rows(csv)) >= 5, what="five samples")
        with running_child("hold_open", db, "read-only"):
            time.sleep(1)
        stdout, stderr = process.communicate(timeout=120)
    assert process.returncode == 0, stderr
    taken, missed, retried = summary(stderr)
    assert (taken, missed) == (30, 0)
    assert retried > 0  # the reader did keep the run out for a while
    assert stored_samples(tmp_path) == (30, list(range(1, 31)), 30)


# ---------------------------------------------------------------------------------------------
# How long a run lasts


@pytest.mark.parametrize(
    "text, seconds",
    [("45s", 45), ("30min", 1800), ("8h", 28800), ("1.5d", 129600), ("90", 90), (".5s", 0.5)],
)
def test_durations(text, seconds):
    assert runner.parse_duration(text) == seconds


@pytest.mark.parametrize("text", ["8m", "h", "-1h", "1e3s", "8 hours", ""])
def test_durations_refused(text):
    with pytest.raises(runner.PipelineFileError) as error:
        runner.parse_duration(text)
    assert str(error.value) == (
        f"a duration is a number with one of the units s, min, h, d (8h, 30min), not {text!r}"
    )


def test_no_repetition_starts_after_the_duration():
    pipeline = runner.parse(
        json.dumps(
            {"modules": ["velsarin._melquerin"], "payload": {"values": [1.0]}, "steps": ["average"]}
        )
    )
    runner.prepare(pipeline)
    starts = [time.monotonic() for _ in runner.repetitions(pipeline, None, 0.1, duration=0.45)]
    assert 2 <= len(starts) <= 5
    assert starts[-1] - starts[0] < 0.45


def test_a_run_for_a_time_ends_by_itself(tmp_path):
    done = flenmor_run(
        tmp_path, EXAMPLES / "signal.json", "--duration", "0.3s", "--interval", "0.1"
    )
    assert done.returncode == 0, done.stderr
    taken, missed, retried = summary(done.stderr)
    assert 1 <= taken <= 4 and (missed, retried) == (0, 0)
    assert len(csv_rows(tmp_path / "out" / "signal.csv")) == taken


# ---------------------------------------------------------------------------------------------
# Folders and interrupts


# Paths that DuckDB resolves itself (in memory, a remote store) get no folder.
@pytest.mark.parametrize(
    "path, made",
    [
        ("lab/x.duckdb", ["lab"]),
        ("lab/deeper/x.duckdb", ["lab", "lab/deeper"]),
        ("x.duckdb", []),
        (":memory:", []),
        ("md:shared", []),
        ("s3://bucket/x.duckdb", []),
    ],
)
def test_the_database_folder_is_made_before_the_run(tmp_path, monkeypatch, path, made):
    monkeypatch.chdir(tmp_path)
    runner.make_folders(runner.load(EXAMPLES / "tablestore.json"), {"duckdb_path": path})
    assert sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*")) == made


# The folder is made before the run; a file standing in its way stops the run before any op.
@pytest.mark.parametrize("in_the_way", [False, True], ids=["made", "a file in the way"])
def test_a_run_into_a_new_folder(tmp_path, in_the_way):
    if in_the_way:
        (tmp_path / "lab").write_text("a file where the folder should be")
    done = flenmor_run(
        tmp_path,
        EXAMPLES / "tablestore.json",
        "--repeat",
        "1",
        "--payload",
        "duckdb_path=lab/x.duckdb",
    )
    if in_the_way:
        assert (done.returncode, done.stdout) == (2, "")
        assert done.stderr == (
            "flenmor: error: cannot create the folder of lab/x.duckdb: [Errno 17] File exists: "
            "'lab'\n"
        )
    else:
        assert done.returncode == 0, done.stderr
        assert query(tmp_path / "lab" / "x.duckdb", "SELECT count(*) FROM pipeline_state") == [(1,)]


# Ctrl-C while the op waits for a server that accepted the connection and never answers: the
# op fails because of the interrupt, and the run ends as stopped (130), not as failed.
def test_an_op_cut_short_by_ctrl_c_ends_the_run_as_stopped(tmp_path, silent_server):
    endpoint, accepted = silent_server
    args = ["--on-error", "skip", "--payload", f"endpoint={endpoint}"]
    with running_python(
        "-m", "flenmor", "run", EXAMPLES / "opcua.json", *args, cwd=tmp_path
    ) as process:
        wait_until(lambda: accepted, what="the connection")
        process.send_signal(signal.SIGINT)
        stdout, stderr = process.communicate(timeout=60)
    assert (process.returncode, stdout) == (130, "")
    assert "failed" not in stderr and "skipped" not in stderr
    assert summary(stderr) == (0, 0, 0)
    assert stderr.splitlines()[-1] == "flenmor: stopped after repetition 1"
