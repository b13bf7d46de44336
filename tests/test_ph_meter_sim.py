"""The simulated pH meter (tools/ph_meter_sim): start-up, refusals, shutdown, its signal and
its session count."""

import asyncio
import contextlib
import signal
import socket
import subprocess

import pytest
from asyncua import Client

import flenmor
import velsarin._ostrevan  # noqa: F401
from conftest import ph_meter_sim


def run_sim(*args):
    return subprocess.run(
        [str(ph_meter_sim.binary()), *args], capture_output=True, text=True, timeout=30
    )


def test_ready_line_names_the_endpoint(ph_meter):
    port = ph_meter_sim.free_port()
    assert ph_meter(port=port) == f"opc.tcp://127.0.0.1:{port}/MarleskServer"


@pytest.mark.parametrize("holder", ["simulator", "plain socket"])
def test_port_taken_refused(ph_meter, holder):
    with socket.create_server(("127.0.0.1", 0)) as plain:
        if holder == "plain socket":
            port = plain.getsockname()[1]
        else:
            port = int(ph_meter().rsplit(":", 1)[1].split("/")[0])
        result = run_sim("--port", str(port))
    assert (result.returncode, result.stdout, result.stderr) == (
        1,
        "",
        f"ph_meter_sim: port {port} on 127.0.0.1 is already in use\n",
    )


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT])
def test_stops_cleanly_on_signal(signum):
    process, endpoint = ph_meter_sim.start()
    try:
        flenmor.call("opcua_ph_source", {"endpoint": endpoint})  # one client served first
        process.send_signal(signum)
        assert process.wait(30) == 0
    finally:
        ph_meter_sim.stop(process)


@pytest.mark.parametrize(
    "args, message",
    [
        (["--port", "0"], "--port needs a whole number from 1 to 65535, not '0'"),
        (["--port", "65536"], "--port needs a whole number from 1 to 65535, not '65536'"),
        (["--port", "48.5"], "--port needs a whole number from 1 to 65535, not '48.5'"),
        (["--ph", "seven"], "--ph needs a finite number, not 'seven'"),
        (["--temperature", "nan"], "--temperature needs a finite number, not 'nan'"),
        (["--rate", "0"], "--rate needs a number above 0 and at most 1000, not '0'"),
        (["--ph"], "--ph needs a value"),
        (["--verbose"], "unknown argument '--verbose'"),
    ],
)
def test_bad_arguments_refused(args, message):
    result = run_sim(*args)
    assert (result.returncode, result.stdout, result.stderr) == (
        2,
        "",
        f"ph_meter_sim: {message}\n(see ph_meter_sim --help)\n",
    )


def test_help_documents_the_nodes():
    result = run_sim("--help")
    assert result.returncode == 0
    for node in ("pH", "temperature", "temperatureFloat", "statusCode"):
        assert f"ns=2;s=MarleskMeter01.{node} " in result.stdout
    assert 'On SIGUSR1 it prints "sessions N"' in result.stdout


def test_signal_varies_near_its_levels(ph_meter):
    """Readings wander around the set levels; the pH keeps changing from sample to sample."""
    payload = {"endpoint": ph_meter("--signal", "--rate", "200", "--ph", "6.8")}
    for _ in range(2000):
        flenmor.call("opcua_ph_source", payload)
        if len(set(payload["values"])) >= 3:
            break
    readings = payload["values"]
    assert len(set(readings)) >= 3
    assert all(abs(ph - 6.8) < 0.5 for ph in readings)
    assert abs(payload["opcua_sample"]["temperature"] - 21.5) < 2


@contextlib.contextmanager
def started_meter():
    """The simulator's process and endpoint (sessions() needs the process); always stopped."""
    process, endpoint = ph_meter_sim.start()
    try:
        yield process, endpoint
    finally:
        ph_meter_sim.stop(process)


def test_sessions_none_before_and_after_op_calls():
    with started_meter() as (process, endpoint):
        counts = [ph_meter_sim.sessions(process)]
        for _ in range(5):
            flenmor.call("opcua_ph_source", {"endpoint": endpoint})
            counts.append(ph_meter_sim.sessions(process))
        assert counts == [0] * 6
        assert process.poll() is None  # SIGUSR1 did not end it


def test_sessions_counts_a_held_session_until_closed():
    async def counts(process, endpoint):
        client = Client(endpoint)
        await client.connect()
        try:
            held = ph_meter_sim.sessions(process)
        finally:
            await client.disconnect()
        return held, ph_meter_sim.sessions(process)

    with started_meter() as (process, endpoint):
        assert asyncio.run(counts(process, endpoint)) == (1, 0)


def test_sessions_counts_one_left_open_by_a_dropped_connection():
    """A client that drops its connection without closing its session leaves the session open
    on the server (until it times out): the leak that the soak looks for."""

    async def drop(endpoint):
        client = Client(endpoint)
        await client.connect()
        client.disconnect_socket()

    with started_meter() as (process, endpoint):
        asyncio.run(drop(endpoint))
        assert ph_meter_sim.sessions(process) == 1
        flenmor.call("opcua_ph_source", {"endpoint": endpoint})
        assert ph_meter_sim.sessions(process) == 1


def test_sessions_of_a_stopped_meter_refused():
    with started_meter() as (process, _):
        process.send_signal(signal.SIGTERM)
        assert process.wait(30) == 0
        with pytest.raises(RuntimeError) as raised:
            ph_meter_sim.sessions(process)
    assert str(raised.value) == "ph_meter_sim gave no session count (exit status 0, answer None)"
