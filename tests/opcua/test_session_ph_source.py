"""session_ph_source and session_close: the pH meter sampled as opcua_ph_source samples it, on
OPC UA sessions kept open for the process (tools/ph_meter_sim counts the sessions it holds), and
what a lost session, a run's end and bad input do to them."""

import json
import signal

import pytest

import flenmor
import velsarin._ostrevan  # noqa: F401
import velsarin._session as session
from conftest import cast_message, in_a_fork, ph_meter_sim, run_python

CONNECT_FAILED = "session_ph_source: connect failed for endpoint "
NAN = float("nan")


@pytest.fixture
def meter():
    """(process, endpoint) of a simulated plant of two meters, MarleskMeter01 reading pH 7.1 at
    21.5 degrees and MarleskMeter02 pH 7.6; stopped, and every kept session closed, afterwards."""
    process, endpoint = ph_meter_sim.start(
        None, "--ph", "7.1", "--temperature", "21.5", "--meters", "2", "--spread", "0.5"
    )
    try:
        yield process, endpoint
    finally:
        session.close_all()
        ph_meter_sim.stop(process)


@pytest.fixture
def nowhere():
    """An endpoint on a loopback port that nothing listens on."""
    return f"opc.tcp://127.0.0.1:{ph_meter_sim.free_port()}/MarleskServer"


def sample(payload, op="session_ph_source"):
    flenmor.call(op, payload)
    return payload


@pytest.mark.parametrize(
    "keys",
    [
        {},
        {"values": [6.9, 7.0]},
        {"values": "refused", "sampleChunk": (6.8,)},
        {"phNode": "ns=2;s=MarleskMeter02.pH", "temperatureNode": "ns=2;s=MarleskMeter01.pH"},
        {"phNode": "ns=2;s=MarleskMeter01.temperatureFloat"},
        {"phNode": "not a node id", "temperatureNode": "ns=2;s=MarleskMeter01.statusCode"},
    ],
)
def test_samples_what_the_per_call_source_samples(meter, keys):
    _, endpoint = meter
    ours = untimed(sample({"endpoint": endpoint, **keys}))
    theirs = untimed(sample({"endpoint": endpoint, **keys}, op="opcua_ph_source"))
    assert repr(ours) == repr(theirs)  # NaN equal to NaN
    assert list(ours) == list(theirs)


def untimed(payload):
    """payload with each reading's times replaced by whether it has them: two samples are read
    at different times."""
    for reading in payload["opcua_readings"].values():
        for key in ("sourceTimestamp", "serverTimestamp"):
            reading[key] = reading[key] is not None
    return payload


def test_a_marked_reading_keeps_its_status(ph_meter):
    endpoint = ph_meter("--bad-status", "bad")
    try:
        payload = sample({"endpoint": endpoint})
    finally:
        session.close_all()
    assert repr(payload["values"]) == repr([NAN])
    readings = untimed(payload)["opcua_readings"]
    assert readings == {
        "pH": {
            "node": "ns=2;s=MarleskMeter01.pH",
            "value": 7.1,
            "status": "BadSensorFailure",
            "sourceTimestamp": True,
            "serverTimestamp": True,
        },
        "temperature": {
            "node": "ns=2;s=MarleskMeter01.temperature",
            "value": 21.5,
            "status": "Good",
            "sourceTimestamp": True,
            "serverTimestamp": True,
        },
    }


def test_later_samples_reuse_one_session_per_endpoint(meter):
    process, endpoint = meter
    first = sample({"endpoint": endpoint})
    second = sample({"endpoint": endpoint, "phNode": "ns=2;s=MarleskMeter02.pH", **first})
    assert second["values"] == [7.1, 7.6]
    assert session.open_sessions() == [endpoint]
    assert ph_meter_sim.sessions(process) == 1

    assert sample({"endpoint": endpoint}, op="session_close")["closed"] is True
    assert session.open_sessions() == []
    assert ph_meter_sim.sessions(process) == 0
    assert sample({"endpoint": endpoint}, op="session_close")["closed"] is False


def test_close_all_closes_every_session(meter, nowhere):
    process, endpoint = meter
    sample({"endpoint": endpoint})
    with pytest.raises(RuntimeError):
        sample({"endpoint": nowhere})  # a failed connect keeps nothing
    other, second = ph_meter_sim.start(None, "--ph", "8.0")
    try:
        assert sample({"endpoint": second})["values"] == [8.0]
        assert session.open_sessions() == [endpoint, second]
        assert session.close_all() == 2
        assert session.open_sessions() == []
        assert [ph_meter_sim.sessions(p) for p in (process, other)] == [0, 0]
    finally:
        ph_meter_sim.stop(other)


def test_a_restarted_meter_is_sampled_on_a_new_session(meter):
    process, endpoint = meter
    port = endpoint.split(":")[2].split("/")[0]
    assert sample({"endpoint": endpoint})["values"] == [7.1]
    ph_meter_sim.stop(process)
    restarted, again = ph_meter_sim.start(int(port), "--ph", "6.4")
    try:
        assert again == endpoint
        assert sample({"endpoint": endpoint})["values"] == [6.4]
        assert ph_meter_sim.sessions(restarted) == 1
        assert session.open_sessions() == [endpoint]
    finally:
        ph_meter_sim.stop(restarted)


def test_a_meter_gone_for_good_fails_the_sample_and_keeps_nothing(meter):
    process, endpoint = meter
    payload = sample({"endpoint": endpoint})
    process.kill()
    process.wait()
    before = dict(payload)
    with pytest.raises(RuntimeError) as error:
        sample(payload)
    assert str(error.value) == CONNECT_FAILED + endpoint
    assert payload == before
    assert session.open_sessions() == []


def test_a_meter_that_stops_answering_fails_the_sample_until_it_answers_again(meter):
    process, endpoint = meter
    assert sample({"endpoint": endpoint})["values"] == [7.1]
    process.send_signal(signal.SIGSTOP)  # the connection stays up, nothing answers on it
    try:
        with pytest.raises(RuntimeError) as error:
            sample({"endpoint": endpoint})  # the read's time-out, then the connect's
        assert str(error.value) == CONNECT_FAILED + endpoint
        assert session.open_sessions() == []
    finally:
        process.send_signal(signal.SIGCONT)
    assert sample({"endpoint": endpoint})["values"] == [7.1]
    assert session.open_sessions() == [endpoint]


def test_a_forked_child_samples_on_a_session_of_its_own(meter):
    process, endpoint = meter
    assert sample({"endpoint": endpoint})["values"] == [7.1]
    child = in_a_fork(
        lambda: [
            session.open_sessions(),
            sample({"endpoint": endpoint})["values"],
            session.open_sessions(),
            session.close_all(),
        ]
    )
    assert child == [[], [7.1], [endpoint], 1]
    # the child closed the session it opened; the parent's it neither used nor closed
    assert ph_meter_sim.sessions(process) == 1
    assert sample({"endpoint": endpoint})["values"] == [7.1]
    assert ph_meter_sim.sessions(process) == 1


# Opened ahead (before instances start together), the session is the one the op then samples on,
# and nothing is read; a meter that cannot be had raises as the op would, and keeps nothing.
def test_a_session_opened_ahead_is_the_one_sampled_on(meter, nowhere):
    process, endpoint = meter
    payload = {"endpoint": endpoint, "values": [6.9]}
    session.open_ahead(payload)
    assert payload == {"endpoint": endpoint, "values": [6.9]}
    assert (session.open_sessions(), ph_meter_sim.sessions(process)) == ([endpoint], 1)
    session.open_ahead(payload)
    assert sample(payload)["values"] == [6.9, 7.1]
    assert (session.open_sessions(), ph_meter_sim.sessions(process)) == ([endpoint], 1)
    with pytest.raises(RuntimeError) as error:
        session.open_ahead({"endpoint": nowhere})
    assert str(error.value) == CONNECT_FAILED + nowhere
    with pytest.raises(ValueError) as error:
        session.open_ahead({"endpoint": "opc.tcp://x\0y"})
    assert str(error.value) == "session_ph_source: endpoint must not contain NUL characters"
    assert session.open_sessions() == [endpoint]


@pytest.mark.parametrize(
    "op, payload, error_type, message",
    [
        ("session_ph_source", {"endpoint": "opc.tcp://x\0y"}, ValueError,
         "session_ph_source: endpoint must not contain NUL characters"),
        ("session_close", {"endpoint": "opc.tcp://x\0y"}, ValueError,
         "session_close: endpoint must not contain NUL characters"),
        ("session_ph_source", {"endpoint": 4840}, TypeError, cast_message("int")),
        ("session_ph_source", {"endpoint": "MarleskServer"}, RuntimeError,
         CONNECT_FAILED + "MarleskServer"),
        ("session_ph_source", {"phNode": 7}, TypeError, cast_message("int")),
    ],
)  # fmt: skip
def test_bad_input_is_refused_and_changes_nothing(op, payload, error_type, message):
    before = dict(payload)
    with pytest.raises(error_type) as error:
        flenmor.call(op, payload)
    assert str(error.value) == message
    assert payload == before
    assert session.open_sessions() == []


def test_closing_reads_the_endpoint_alone():
    payload = sample({"endpoint": b"opc.tcp://x", "phNode": 7}, op="session_close")
    assert payload == {"endpoint": b"opc.tcp://x", "phNode": 7, "closed": False}


def test_a_run_names_the_likely_cause_of_a_failed_connect(nowhere, tmp_path):
    pipeline = tmp_path / "p.json"
    steps = {"modules": ["velsarin._session"], "payload": {"endpoint": nowhere}}
    pipeline.write_text(json.dumps({**steps, "steps": ["session_ph_source"]}))
    done = run_python("-m", "flenmor", "run", pipeline, "--repeat", "1", cwd=tmp_path)
    port = nowhere.split(":")[2].split("/")[0]
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == (
        "flenmor: repetition 1, step 1 (session_ph_source) failed: RuntimeError: "
        f"{CONNECT_FAILED}{nowhere} (nothing listens at 127.0.0.1:{port})\n"
    )


def test_no_server_at_endpoint(nowhere):
    with pytest.raises(RuntimeError) as error:
        sample({"endpoint": nowhere, "values": [6.9]})
    assert str(error.value) == CONNECT_FAILED + nowhere


@pytest.mark.parametrize("how", ["completed", "failed", "stopped"])
def test_a_run_closes_its_sessions(meter, how):
    from flenmor import runner

    process, endpoint = meter
    steps = [runner.Step("session_ph_source", {})]
    if how == "failed":
        steps.append(runner.Step("session_ph_source", {"endpoint": 1}))
    pipeline = {"name": "p", "payload": {"endpoint": endpoint}, "steps": steps, "instances": []}
    seen = []
    if how == "failed":
        with pytest.raises(runner.StepFailed):
            list(runner.repetitions(pipeline, 3))
    else:
        stop = (lambda: len(seen) == 2) if how == "stopped" else (lambda: False)
        for _ in runner.repetitions(pipeline, None if how == "stopped" else 2, stopped=stop):
            seen.append(session.open_sessions())
        assert seen == [[endpoint], [endpoint]]  # one session, kept while the run goes on
    assert session.open_sessions() == []
    assert ph_meter_sim.sessions(process) == 0


def test_a_pipeline_file_samples_on_one_session(meter, tmp_path):
    process, endpoint = meter
    pipeline = tmp_path / "p.json"
    steps = {"modules": ["velsarin._session"], "payload": {"endpoint": endpoint}}
    pipeline.write_text(json.dumps({**steps, "steps": ["session_ph_source"]}))
    done = run_python(
        "-m", "flenmor", "run", pipeline, "--repeat", "3", "--interval", "0", "--json", cwd=tmp_path
    )
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout)["taken"] == 3
    assert done.stderr == "flenmor: 3 taken, 0 missed, 0 retried, last 7.1 in 0.0 s\n"
    assert ph_meter_sim.sessions(process) == 0
