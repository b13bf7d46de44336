"""The simulated pH meter (native/tools/ph_meter_sim.cpp): start-up, refusals, shutdown, its signal, its
settling step, its session count and a plant of several meters."""

import asyncio
import contextlib
import math
import signal
import socket
import subprocess
import time

import pytest
from asyncua import Client, ua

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
        (["--meters", "0"], "--meters needs a whole number from 1 to 1000, not '0'"),
        (["--meters", "1001"], "--meters needs a whole number from 1 to 1000, not '1001'"),
        (["--meters", "abc"], "--meters needs a whole number from 1 to 1000, not 'abc'"),
        (["--meters", "2.5"], "--meters needs a whole number from 1 to 1000, not '2.5'"),
        (["--meters"], "--meters needs a value"),
        (["--spread", "nan"], "--spread needs a finite number, not 'nan'"),
        (["--spread", "abc"], "--spread needs a finite number, not 'abc'"),
        (["--bad-status", "worse"], "--bad-status needs uncertain or bad, not 'worse'"),
        (["--bad-status"], "--bad-status needs a value"),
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
    assert "under the object ns=2;s=MarleskMeterNN\nof each meter NN" in result.stdout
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


def readings_of_a_step(args, curve, rate, seconds, meter=1):
    """Reads the pH of meter number meter of a simulator started with args for seconds after its
    ready line. For each reading: the earliest and the latest time, counted from the ready line,
    at which the value read can have been sampled, the pH, and its distance from the range that
    the curve takes between those times (0 on the curve). The simulator starts its clock just
    before it prints the ready line, so at some moment between launching it and seeing that line;
    it samples at the rate, so at most one interval before the read was sent, and at the latest
    when it was answered."""
    launched = time.monotonic()
    with ph_meter_sim.running(None, *args.split()) as endpoint:
        ready = time.monotonic()
        readings = []
        while (before := time.monotonic()) - ready < seconds:
            payload = {"endpoint": endpoint, "phNode": f"ns=2;s=MarleskMeter{meter:02d}.pH"}
            flenmor.call("opcua_ph_source", payload)
            earliest, latest = before - ready - 1 / rate, time.monotonic() - launched
            ph = payload["values"][-1]
            ends = sorted(settling_curve(t, *curve) for t in (earliest, latest))
            readings.append((earliest, latest, ph, max(ends[0] - ph, ph - ends[1], 0)))
            time.sleep(0.01)
    return readings


PLANT_STEP = "--meters 2 --spread 0.5 --ph 7 --step-to 4 --step-at 2 --settle 0.2 --rate 100"


@pytest.mark.parametrize(
    "args, curve, rate, seconds, meter",
    [
        # the step 2 s in: a reading's latest time counts the simulator's start-up too, which
        # takes a good part of a second under the sanitizers
        ("--ph 7 --step-to 4 --step-at 2 --settle 0.5 --rate 100", (7, 4, 2, 0.5), 100, 4.0, 1),
        # the defaults: the step at the ready line, a time constant of 5 s, 10 samples a second
        ("--ph 6 --step-to 9", (6, 9, 0, 5), 10, 0.8, 1),
        # every meter of a plant steps, meter 2 from and to levels 0.5 higher (--spread)
        (PLANT_STEP, (7, 4, 2, 0.2), 100, 3.2, 1),
        (PLANT_STEP, (7.5, 4.5, 2, 0.2), 100, 3.2, 2),
    ],
)
def test_step_follows_the_settling_curve(args, curve, rate, seconds, meter):
    """Without --signal every reading is on the curve; before the step that is --ph itself."""
    readings = readings_of_a_step(args, curve, rate, seconds, meter)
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


@pytest.fixture(scope="module")
def three_meters(module_ph_meter):
    """A plant of three meters at fixed levels, pH 7, 7.5 and 8 (--spread 0.5)."""
    return module_ph_meter("--meters", "3", "--ph", "7", "--spread", "0.5")


@pytest.mark.parametrize("meter, ph", [(1, 7.0), (2, 7.5), (3, 8.0)])
def test_each_meter_reads_its_levels(three_meters, meter, ph):
    node = f"ns=2;s=MarleskMeter{meter:02d}"
    payload = {
        "endpoint": three_meters,
        "phNode": f"{node}.pH",
        "temperatureNode": f"{node}.temperature",
    }
    flenmor.call("opcua_ph_source", payload)
    assert payload["opcua_sample"] == {"pH": ph, "temperature": 21.5, "timestamp": None}


def test_no_meter_beyond_the_count(three_meters):
    async def read(endpoint):
        async with Client(endpoint) as client:
            return await client.get_node("ns=2;s=MarleskMeter04.pH").read_value()

    with pytest.raises(ua.uaerrors.BadNodeIdUnknown) as raised:
        asyncio.run(read(three_meters))
    assert str(raised.value) == (
        "The node id refers to a node that does not exist in the server address space."
        "(BadNodeIdUnknown)"
    )


async def plant_address_space(endpoint):
    """The objects in namespace 2 that the Objects folder organizes, by browse name, each with the
    values of its components by browse name: in three requests, for a thousand meters too."""
    async with Client(endpoint) as client:
        organized = await client.nodes.objects.get_references(
            ua.ObjectIds.Organizes, ua.BrowseDirection.Forward
        )
        meters = [r for r in organized if r.NodeId.NamespaceIndex == 2]
        browsed = await client.browse_nodes([client.get_node(m.NodeId) for m in meters])
        has_component = ua.NodeId(ua.ObjectIds.HasComponent)
        components = [
            [r for r in result.References if r.IsForward and r.ReferenceTypeId == has_component]
            for _, result in browsed
        ]
        values = iter(
            await client.read_values([client.get_node(r.NodeId) for c in components for r in c])
        )
        return {
            m.BrowseName.Name: {r.BrowseName.to_string(): next(values) for r in c}
            for m, c in zip(meters, components, strict=True)
        }


@pytest.mark.parametrize(
    "count, names",
    [
        (1, ["MarleskMeter01"]),
        (3, ["MarleskMeter01", "MarleskMeter02", "MarleskMeter03"]),
        # two digits at least: 01 to 99, then 100 to 1000 as they are
        (
            1000,
            [f"MarleskMeter{k:02d}" for k in range(1, 100)]
            + [f"MarleskMeter{k}" for k in range(100, 1001)],
        ),
    ],
)
def test_meters_are_objects_with_the_four_variables(ph_meter, count, names):
    space = asyncio.run(plant_address_space(ph_meter("--meters", str(count), "--spread", "0.25")))
    assert space == {
        name: {
            f"2:{name}.pH": 7.1 + k * 0.25,
            f"2:{name}.temperature": 21.5,
            f"2:{name}.temperatureFloat": 21.5,
            f"2:{name}.statusCode": 0,
        }
        for k, name in enumerate(names)
    }


def test_signals_of_meters_are_independent(ph_meter):
    """Each meter drifts and scatters on its own: two meters read at once never agree."""
    endpoint = ph_meter("--meters", "2", "--signal", "--ph", "6.8", "--rate", "200")
    # meter 02's pH in the temperature's place: both read in one session, one after the other
    payload = {"endpoint": endpoint, "temperatureNode": "ns=2;s=MarleskMeter02.pH"}
    pairs = []
    for _ in range(5):
        flenmor.call("opcua_ph_source", payload)
        pairs.append((payload["opcua_sample"]["pH"], payload["opcua_sample"]["temperature"]))
    assert all(abs(ph - 6.8) < 0.5 for pair in pairs for ph in pair)
    assert [(first, second) for first, second in pairs if first == second] == []
