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

from conftest import (
    ROOT,
    csv_rows,
    python_steps,
    query,
    run_python,
    running_child,
    running_python,
    wait_until,
)
from flenmor import commands, runner
from labkit import ph_meter_sim
from velsarin import endpoint_probe

EXAMPLES = ROOT / "examples"
SUMMARY = (
    r"flenmor: (\d+) taken, (\d+) missed, (\d+) retried(, \d+ started late)?(, \d+ slots? skipped)?"
    r"(, last [-\d.e+]+)? in \d+\.\d s"
)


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


def demo_overrides(tmp_path, endpoint):
    """The same settings as demo_settings, as the overrides of runner.repetitions; the FIFO
    window too is the test's own."""
    return {
        "endpoint": endpoint,
        "csvPath": str(tmp_path / "ph.csv"),
        "duckdb_path": str(tmp_path / "ph.duckdb"),
        "run_id": "r",
        "fifoId": str(tmp_path),
    }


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
def guarded_meters(tmp_path_factory):
    """Endpoints of OPC UA servers that refuse an anonymous client without security: "login"
    (asyncua) wants a user name, "secured" (the simulator) offers only signed endpoints."""
    pki = tmp_path_factory.mktemp("server-pki")
    with running_child("asyncua_meter", ph_meter_sim.free_port(), "login") as (_, login):
        with ph_meter_sim.running(None, "--security", pki) as secured:
            yield {"login": login.strip(), "secured": secured}


def free_endpoint():
    port = ph_meter_sim.free_port()
    return f"opc.tcp://127.0.0.1:{port}/MarleskServer", f"nothing listens at 127.0.0.1:{port}"


HINTS = {
    "another scheme": lambda meters: ("http://127.0.0.1:4840/x", "not an opc.tcp:// address"),
    "no host": lambda meters: ("opc.tcp:///MarleskServer", "not an opc.tcp:// address"),
    "port no number": lambda meters: ("opc.tcp://127.0.0.1:48x/", "not an opc.tcp:// address"),
    "unknown host": lambda meters: ("opc.tcp://meter.invalid:4840/x", "host not found"),
    "nothing listens": lambda meters: free_endpoint(),
    "login wanted": lambda meters: (
        meters["login"],
        "the server takes no anonymous login (it takes UserName): give username with "
        "passwordEnv or passwordFile, and pkiDir",
    ),
    "security wanted": lambda meters: (
        meters["secured"],
        "the server offers no endpoint without security, only Sign Basic256Sha256, "
        "SignAndEncrypt Basic256Sha256, Sign Aes128_Sha256_RsaOaep, SignAndEncrypt "
        "Aes128_Sha256_RsaOaep, Sign Aes256_Sha256_RsaPss, SignAndEncrypt Aes256_Sha256_RsaPss: "
        "give securityMode and pkiDir",
    ),
}


# The op's one message for every failed connect, and the probe's reason in brackets after it.
@pytest.mark.parametrize("case", list(HINTS))
def test_a_failed_connect_names_its_likely_cause(tmp_path, guarded_meters, case):
    endpoint, hint = HINTS[case](guarded_meters)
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


def failing_on(samples):
    """A pipeline of one Python step that fails on the given sample ids, a second each."""

    def meter(payload):
        if payload["sample_id"] in samples:
            raise OSError("meter gone")

    return {"name": "p", "payload": {}, "steps": python_steps(meter), "instances": []}


FAILED = "step 1 (meter) failed: OSError: meter gone"


# With skip, when the run gives up: after a count of failures in a row (counted again after a
# success), or once none has completed for a time (on the runner's own clock, one repetition a
# second), measured from the first failure after the last success.
@pytest.mark.parametrize(
    "failing, limits, completed, error",
    [
        ({1, 2, 4, 5}, {"max_failures_in_a_row": 3}, [3, 6], None),
        (
            set(range(1, 7)),
            {"max_failures_in_a_row": 3},
            [],
            f"3 repetitions in a row failed; the last: repetition 3, {FAILED}",
        ),
        (
            set(range(1, 7)),
            {"give_up_after": 3.0},
            [],
            f"no repetition completed in 3 s (4 in a row failed); the last: repetition 4, {FAILED}",
        ),
        (
            {1, 2, 4, 5, 6},
            {"give_up_after": 2.0},
            [3],
            f"no repetition completed in 2 s (3 in a row failed); the last: repetition 6, {FAILED}",
        ),
        ({1, 2, 4, 5}, {"give_up_after": 2.0}, [3, 6], None),
    ],
    ids=[
        "count, reset by a success",
        "count",
        "time",
        "time since the last success",
        "time, reset by a success",
    ],
)
def test_when_a_run_with_skip_gives_up(fake_clock, failing, limits, completed, error):
    log = runner.RunLog()
    reps = runner.repetitions(failing_on(failing), 6, 1.0, on_error="skip", log=log, **limits)
    done = []
    if error is None:
        done = [r for r, _ in reps]
    else:
        with pytest.raises(runner.TooManyFailures) as raised:
            done.extend(r for r, _ in reps)
        assert str(raised.value) == error
    assert done == completed
    assert [f.repetition for f in log.failures] == sorted(failing)[: len(log.failures)]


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
    # (a machine under load may make a start late: the line that says so is not judged here)
    lines = [line for line in stderr.splitlines() if not line.startswith("flenmor: kept ")]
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
        {
            "repetition": i,
            "step": 1,
            "op": "opcua_ph_source",
            "message": error,
            "tries": 1,
            "completed_steps": [],
        }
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
    overrides = demo_overrides(tmp_path, ph_meter())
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
    assert failure.record()["completed_steps"] == [1, 2, 3, 4, 5]  # read, window, ..., CSV row
    assert failure.detail.startswith('RuntimeError: IO Error: Could not set lock on file "')
    assert stored_samples(tmp_path) == (3, [1, 3], 2)
    assert len(last["window"]) == 3  # repetition 2's reading is in the window


def nan_at_sample_2(payload):
    if payload["sample_id"] == 2:
        payload["opcua_sample"]["pH"] = float("nan")
        payload["values"] = [float("nan")]


# A node that cannot be read gives NaN. The demo's SQL keeps such a reading as a missing ph:
# counted, not averaged, so that one NaN does not fail every later summary (DuckDB's
# stddev_samp refuses NaN) and a mistyped node still leaves a run that completes, whose summary
# says how many readings were NaN and asks after the node.
@pytest.mark.parametrize(
    "case, nan_ids",
    [("one NaN reading", [2]), ("a node that does not exist", [1, 2, 3, 4])],
)
def test_nan_readings_are_counted_not_averaged(tmp_path, ph_meter, case, nan_ids):
    db = tmp_path / "ph.duckdb"
    pipeline = runner.load(EXAMPLES / "demo.json")
    overrides = demo_overrides(tmp_path, ph_meter())
    if case == "one NaN reading":
        step = runner.Step("test_unattended_runs:nan_at_sample_2", {}, python=True)
        pipeline["steps"].insert(1, step)
    else:
        overrides["phNode"] = "ns=2;s=NoSuchMeter.pH"
    runner.prepare(pipeline)
    log = runner.RunLog()
    done = [r for r, _ in runner.repetitions(pipeline, 4, 0, overrides, log=log)]
    assert done == [1, 2, 3, 4]
    node = overrides.get("phNode", pipeline["payload"]["phNode"])
    remark = (
        f"{len(nan_ids)} of 4 readings were NaN: does node {node} exist? "
        f"(flenmor browse {overrides['endpoint']} lists the meter's nodes)"
    )
    assert runner.remark_lines(log) == [remark]
    assert f"flenmor: {remark}" in commands.summary(log, 1.0)
    assert runner.progress_text(log).endswith(f"; {remark}")
    readings = dict(query(db, "SELECT sample_id, ph FROM ph_readings"))
    assert sorted(i for i, ph in readings.items() if ph is None) == nan_ids
    numbers = [ph for ph in readings.values() if ph is not None]
    [(count, nans, mean_ph, low, high)] = query(
        db, "SELECT readings, nan_readings, mean_ph, min_ph, max_ph FROM ph_summary"
    )
    assert (count, nans, low, high) == (
        4,
        len(nan_ids),
        min(numbers, default=None),
        max(numbers, default=None),
    )
    if numbers:
        assert mean_ph == pytest.approx(sum(numbers) / len(numbers), rel=1e-12)
    else:
        assert mean_ph is None


# A meter that marks its readings Uncertain: the run completes, its summary counts them, and the
# demo's readings table keeps each one's status and the meter's own time beside the runner's.
def test_readings_not_good_are_counted_and_stored_with_their_time(tmp_path, ph_meter):
    db = tmp_path / "ph.duckdb"
    pipeline = runner.load(EXAMPLES / "demo.json")
    overrides = demo_overrides(tmp_path, ph_meter("--bad-status", "uncertain"))
    runner.prepare(pipeline)
    log = runner.RunLog()
    done = [r for r, _ in runner.repetitions(pipeline, 3, 0, overrides, log=log)]
    assert done == [1, 2, 3]
    remark = "3 of 3 readings were not Good: pH UncertainLastUsableValue"
    assert runner.remark_lines(log) == [remark]
    assert f"flenmor: {remark}" in commands.summary(log, 1.0)
    rows = query(
        db,
        "SELECT sample_id, ph, ph_status, source_time <= sample_time + INTERVAL 1 SECOND "
        "FROM ph_readings ORDER BY sample_id",
    )
    assert rows == [(i, None, "UncertainLastUsableValue", True) for i in (1, 2, 3)]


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
        # a lake's catalog file, as a database file
        ("ducklake:lab/plant.ducklake", ["lab"]),
        ("ducklake:sqlite:lab/plant.sqlite", ["lab"]),
        ("ducklake:postgres:dbname=lab/plant", []),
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


def catches(pid, signum):
    """Whether the process pid has a handler for signum (its SigCgt in /proc)."""
    with open(f"/proc/{pid}/status") as f:
        [mask] = [line.split()[1] for line in f if line.startswith("SigCgt:")]
    return bool(int(mask, 16) >> (signum - 1) & 1)


# An op holds the interpreter for its whole call, and a connect to a silent server waits 5 s
# before it fails: the first signal's handler cannot run before that, but the signal's default
# action is back at once, and a second one ends the process there and then, by the signal.
@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["Ctrl-C", "SIGTERM"])
def test_a_second_signal_ends_a_waiting_connect_at_once(tmp_path, silent_server, signum):
    endpoint, accepted = silent_server
    args = ["--on-error", "skip", "--payload", f"endpoint={endpoint}"]
    with running_python(
        "-m", "flenmor", "run", EXAMPLES / "opcua.json", *args, cwd=tmp_path
    ) as process:
        wait_until(lambda: accepted, what="the connection")
        assert catches(process.pid, signum)
        process.send_signal(signum)
        wait_until(lambda: not catches(process.pid, signum), what="the signal's delivery")
        process.send_signal(signum)
        stdout, stderr = process.communicate(timeout=60)
    # ended by the signal itself (a shell reports 128 + its number), before the connect did
    assert (process.returncode, stdout) == (-signum, "")
    assert " taken, " not in stderr
