"""The simulated pH meter (tools/ph_meter_sim): start-up, refusals, shutdown, its signal, its
settling step and its session count."""

import asyncio
import contextlib
import math
import signal
import socket
import subprocess
import time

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
        (["--step-to", "nan"], "--step-to needs a finite number, not 'nan'"),
        (["--step-to"], "--step-to needs a value"),
        (
            ["--step-to", "4", "--step-at", "-0.5"],
            "--step-at needs a number of seconds, 0 or more, not '-0.5'",
        ),
        (["--step-to", "4", "--step-at", "inf"], "--step-at needs a finite number, not 'inf'"),
        (
            ["--step-to", "4", "--settle", "0"],
            "--settle needs a number of seconds above 0, not '0'",
        ),
        (
            ["--step-to", "4", "--settle", "-3"],
            "--settle needs a number of seconds above 0, not '-3'",
        ),
        (["--step-to", "4", "--settle", "1e999"], "--settle needs a finite number, not '1e999'"),
        (["--step-at", "1"], "--step-at needs --step-to"),
        (["--settle", "2", "--step-at", "1", "--ph", "6"], "--settle needs --step-to"),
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


def settling_curve(t, start, target, at, settle):
    """The pH level that the simulator's step prescribes t seconds after its ready line."""
    if t < at:
        return start
    return target + (start - target) * math.exp(-(t - at) / settle)


def readings_of_a_step(args, curve, rate, seconds):
    """Reads the pH of a simulator started with args for seconds after its ready line. For each
    reading: the earliest and the latest time, counted from the ready line, at which the value
    read can have been sampled, the pH, and its distance from the range that the curve takes
    between those times (0 on the curve). The simulator starts its clock just before it prints
    the ready line, so at some moment between launching it and seeing that line; it samples at
    the rate, so at most one interval before the read was sent, and at the latest when it was
    answered."""
    launched = time.monotonic()
    with ph_meter_sim.running(None, *args.split()) as endpoint:
        ready = time.monotonic()
        readings = []
        while (before := time.monotonic()) - ready < seconds:
            payload = {"endpoint": endpoint}
            flenmor.call("opcua_ph_source", payload)
            earliest, latest = before - ready - 1 / rate, time.monotonic() - launched
            ph = payload["values"][-1]
            ends = sorted(settling_curve(t, *curve) for t in (earliest, latest))
            readings.append((earliest, latest, ph, max(ends[0] - ph, ph - ends[1], 0)))
            time.sleep(0.01)
    return readings


@pytest.mark.parametrize(
    "args, curve, rate, seconds",
    [
        # the step 2 s in: a reading's latest time counts the simulator's start-up too, which
        # takes a good part of a second under the sanitizers
        ("--ph 7 --step-to 4 --step-at 2 --settle 0.5 --rate 100", (7, 4, 2, 0.5), 100, 4.0),
        # the defaults: the step at the ready line, a time constant of 5 s, 10 samples a second
        ("--ph 6 --step-to 9", (6, 9, 0, 5), 10, 0.8),
    ],
)
def test_step_follows_the_settling_curve(args, curve, rate, seconds):
    """Without --signal every reading is on the curve; before the step that is --ph itself."""
    readings = readings_of_a_step(args, curve, rate, seconds)
    assert [r for r in readings if r[3] > 1e-9] == []
    _, _, at, settle = curve
    assert any(earliest > at + settle / 10 for earliest, _, _, _ in readings)
    if at > 0:
        assert any(latest < at for _, latest, _, _ in readings)


def test_step_with_signal_settles_within_the_noise():
    """Drift and noise ride on the curve: near --ph before the step, never --ph itself, and near
    --step-to five time constants after it."""
    args = "--signal --ph 7 --step-to 4 --step-at 2 --settle 0.2 --rate 100"
    readings = readings_of_a_step(args, (7, 4, 2, 0.2), 100, 3.5)
    assert [r for r in readings if r[3] > 0.1] == []
    before = [ph for _, latest, ph, _ in readings if latest < 2]
    settled = [ph for earliest, _, ph, _ in readings if earliest > 2 + 5 * 0.2]
    assert before and 7 not in before
    assert settled and all(abs(ph - 4) < 0.1 for ph in settled)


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
