"""opcua_ph_source: samples the simulated pH meter (tools/ph_meter_sim, its own process) and an
asyncua server into "opcua_sample" and "values"."""

import copy
import datetime
import math
import re
import socket

import numpy
import pytest

import flenmor
import velsarin._ostrevan  # noqa: F401
from conftest import (
    PYTHON_DIR,
    cast_message,
    child,
    child_env,
    ph_meter_sim,
    run_python,
)

METER = "ns=2;s=MarleskMeter01"
PH_NODE = f"{METER}.pH"
TEMPERATURE_NODE = f"{METER}.temperature"
FLOAT_NODE = f"{METER}.temperatureFloat"
INT32_NODE = f"{METER}.statusCode"
CONNECT_FAILED = "opcua_ph_source_op: connect failed for endpoint "
NAN = float("nan")
# A reading's time as the op writes it: ISO 8601, UTC, to the microsecond.
GOOD = ("Good", "Good")
ISO_UTC = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}\+00:00")
# A Double in namespace 0 that every open62541 server has: Server_ServerCapabilities_
# MinSupportedSampleRate.
SAMPLE_RATE_NODE = "i=2272"


@pytest.fixture(scope="module")
def meter(module_ph_meter):
    """Endpoint of a simulated meter reading pH 7.1 at 21.5 degrees."""
    return module_ph_meter("--ph", "7.1", "--temperature", "21.5")


@pytest.fixture
def nowhere():
    """An endpoint on a loopback port that nothing listens on."""
    return f"opc.tcp://127.0.0.1:{ph_meter_sim.free_port()}/MarleskServer"


def sample(payload):
    flenmor.call("opcua_ph_source", payload)
    return payload


def now():
    return datetime.datetime.now(datetime.timezone.utc)


def utc_time(text):
    """The time of a reading's timestamp text, which must be UTC to the microsecond."""
    assert ISO_UTC.fullmatch(text), text
    return datetime.datetime.fromisoformat(text)


def same(a, b):
    """Equal, with NaN equal to NaN, in dicts and lists alike."""
    return repr(a) == repr(b)


def test_endpoint_given_node_ids_defaulted(meter):
    before = now()
    payload = sample({"endpoint": meter})
    after = now()
    readings = payload.pop("opcua_readings")
    assert payload == {
        "endpoint": meter,
        "opcua_sample": {"pH": 7.1, "temperature": 21.5, "timestamp": None},
        "values": [7.1],
    }
    assert list(payload) == ["endpoint", "opcua_sample", "values"]
    assert list(payload["opcua_sample"]) == ["pH", "temperature", "timestamp"]
    assert list(readings) == ["pH", "temperature"]
    for name, node, value in (("pH", PH_NODE, 7.1), ("temperature", TEMPERATURE_NODE, 21.5)):
        reading = readings[name]
        assert list(reading) == ["node", "value", "status", "sourceTimestamp", "serverTimestamp"]
        assert (reading["node"], reading["value"], reading["status"]) == (node, value, "Good")
        # The server's clock is this machine's: it answered during the call.
        assert before <= utc_time(reading["serverTimestamp"]) <= after
        assert utc_time(reading["sourceTimestamp"]) <= utc_time(reading["serverTimestamp"])


@pytest.mark.parametrize(
    "nodes, ph, temperature, statuses",
    [
        ({"phNode": PH_NODE, "temperatureNode": TEMPERATURE_NODE}, 7.1, 21.5, GOOD),
        (
            {"phNode": PH_NODE.encode(), "temperatureNode": bytearray(TEMPERATURE_NODE, "ascii")},
            7.1,
            21.5,
            GOOD,
        ),
        ({"temperatureNode": FLOAT_NODE}, 7.1, 21.5, GOOD),
        ({"phNode": FLOAT_NODE}, 21.5, 21.5, GOOD),
        # read, but no Double or Float: the server's status is Good all the same
        ({"temperatureNode": INT32_NODE}, 7.1, NAN, GOOD),
        ({"phNode": "not a node id"}, NAN, 21.5, ("BadNodeIdInvalid", "Good")),
        ({"phNode": ""}, NAN, 21.5, ("BadNodeIdInvalid", "Good")),
        ({"phNode": f"{METER}.missing"}, NAN, 21.5, ("BadNodeIdUnknown", "Good")),
        # an object: it has no value to read
        ({"phNode": METER}, NAN, 21.5, ("BadAttributeIdInvalid", "Good")),
        (
            {"phNode": "ns=2;s=MarleskMeter01.temperature", "temperatureNode": PH_NODE},
            21.5,
            7.1,
            GOOD,
        ),
    ],
)
def test_readings_by_node(meter, nodes, ph, temperature, statuses):
    payload = sample({"endpoint": meter, **nodes})
    assert same(payload["opcua_sample"], {"pH": ph, "temperature": temperature, "timestamp": None})
    assert same(payload["values"], [ph])
    readings = payload["opcua_readings"]
    assert (readings["pH"]["status"], readings["temperature"]["status"]) == statuses
    for name, key in (("pH", "phNode"), ("temperature", "temperatureNode")):
        given = nodes.get(key, {"phNode": PH_NODE, "temperatureNode": TEMPERATURE_NODE}[key])
        assert readings[name]["node"] == (given if isinstance(given, str) else given.decode())
    # A text that names no node is not sent: the server gives it no time.
    if statuses[0] == "BadNodeIdInvalid":
        assert readings["pH"]["value"] is readings["pH"]["serverTimestamp"] is None


@pytest.fixture(scope="module")
def sample_rate(meter):
    """What the meter's SAMPLE_RATE_NODE reads: a number, so that reading it is told from NaN."""
    rate = sample({"endpoint": meter, "phNode": SAMPLE_RATE_NODE})["opcua_sample"]["pH"]
    assert math.isfinite(rate)
    return rate


@pytest.mark.parametrize("key", ["phNode", "temperatureNode"])
@pytest.mark.parametrize(
    "node, reads",
    [
        # In range, leading zeros included: the node is read.
        ("ns=0000000002;s=MarleskMeter01.pH", "pH"),
        (SAMPLE_RATE_NODE, "rate"),
        ("ns=0;i=0000000000002272", "rate"),
        # Out of range: no node id, though open62541 1.4's parser wraps each of them silently
        # into one of the readable ids above.
        ("ns=65538;s=MarleskMeter01.pH", None),  # 2**16 + 2
        ("ns=4294967298;s=MarleskMeter01.pH", None),  # 2**32 + 2
        ("ns=000065538;s=MarleskMeter01.pH", None),
        ("i=4294969568", None),  # 2**32 + 2272
        ("ns=0;i=4294969568", None),
        ("ns=65536;i=2272", None),
        ("i=0004294969568", None),
        ("i=18446744073709553888", None),  # 2**64 + 2272
        # A NUL would end the text early for the parser: the id before it is not read.
        (PH_NODE + "\0junk", None),
        ((PH_NODE + "\0").encode(), None),
        (SAMPLE_RATE_NODE + "\0", None),
    ],
)
def test_node_id_that_would_be_misread_names_no_node(meter, sample_rate, key, node, reads):
    reading = {"pH": 7.1, "rate": sample_rate, None: NAN}[reads]
    payload = sample({"endpoint": meter, "values": [6.9], key: node})
    # The other node is read all the same.
    ph, temperature = (reading, 21.5) if key == "phNode" else (7.1, reading)
    assert same(payload["opcua_sample"], {"pH": ph, "temperature": temperature, "timestamp": None})
    assert same(payload["values"], [6.9, ph])


@pytest.mark.parametrize(
    "earlier, values",
    [
        ({"values": [6.9]}, [6.9, 7.1]),
        ({"values": (1, 2.5)}, [1.0, 2.5, 7.1]),
        ({"values": range(2)}, [0.0, 1.0, 7.1]),
        ({"values": numpy.array([1.5, 2.5])}, [1.5, 2.5, 7.1]),
        ({"values": (x for x in (1, 2))}, [1.0, 2.0, 7.1]),
        ({"values": {3}}, [3.0, 7.1]),
        ({"values": 6.9}, [7.1]),
        ({"values": None}, [7.1]),
        ({"values": "1.5"}, [7.1]),
        ({"values": iter([1])}, [7.1]),
        ({"sampleChunk": [1, 2]}, [1.0, 2.0, 7.1]),
        ({"sampleChunk": 4}, [7.1]),
        ({"values": [1, "a"], "sampleChunk": [2]}, [2.0, 7.1]),
        ({"values": 6.9, "sampleChunk": [1, 2]}, [1.0, 2.0, 7.1]),
        ({"values": [], "sampleChunk": [2]}, [7.1]),
        ({"values": [5], "sampleChunk": [2]}, [5.0, 7.1]),
        ({}, [7.1]),
    ],
)
def test_reading_appended_to_earlier_values(meter, earlier, values):
    chunk = copy.deepcopy(earlier.get("sampleChunk"))
    payload = sample({"endpoint": meter, **earlier})
    assert payload["values"] == values
    assert all(type(v) is float for v in payload["values"])
    assert same(payload.get("sampleChunk"), chunk)


def test_values_is_a_new_list(meter):
    earlier = [6.9]
    payload = sample({"endpoint": meter, "values": earlier})
    assert payload["values"] is not earlier
    assert earlier == [6.9]


def test_two_calls_append_two_readings(meter):
    payload = sample({"endpoint": meter})
    first = payload["opcua_sample"]
    payload["phNode"] = FLOAT_NODE
    sample(payload)
    assert payload["values"] == [7.1, 21.5]
    assert payload["opcua_sample"] == {"pH": 21.5, "temperature": 21.5, "timestamp": None}
    assert first == {"pH": 7.1, "temperature": 21.5, "timestamp": None}


@pytest.fixture
def listener():
    """A plain TCP socket listening on loopback, to see whether anything tried to connect."""
    with socket.create_server(("127.0.0.1", 0)) as server:
        server.setblocking(False)
        yield server, f"opc.tcp://127.0.0.1:{server.getsockname()[1]}/MarleskServer"


@pytest.mark.parametrize(
    "settings, type_name",
    [
        ({"endpoint": None}, "NoneType"),
        ({"endpoint": 4840}, "int"),
        ({"endpoint": "\ud800"}, "str"),  # not encodable as UTF-8
        ({"phNode": None}, "NoneType"),
        ({"phNode": ["ns=2;s=MarleskMeter01.pH"]}, "list"),
        ({"temperatureNode": 7}, "int"),
    ],
)
def test_setting_that_is_not_text_refused_before_connecting(listener, settings, type_name):
    server, endpoint = listener
    payload = {"endpoint": endpoint, "values": [1.0], **settings}
    before = dict(payload)
    with pytest.raises(TypeError) as error:
        sample(payload)
    assert str(error.value) == cast_message(type_name)
    assert payload == before
    with pytest.raises(BlockingIOError):
        server.accept()


@pytest.mark.parametrize(
    "endpoint",
    [
        lambda url: url + "\0junk",
        lambda url: (url + "\0").encode(),
        lambda url: bytearray("\0" + url, "ascii"),
    ],
    ids=["str", "bytes", "bytearray"],
)
def test_endpoint_with_nul_refused_before_connecting(listener, endpoint):
    server, url = listener
    payload = {"endpoint": endpoint(url), "values": [1.0]}
    before = dict(payload)
    with pytest.raises(ValueError) as error:
        sample(payload)
    assert str(error.value) == "opcua_ph_source_op: endpoint must not contain NUL characters"
    assert payload == before
    with pytest.raises(BlockingIOError):
        server.accept()


def test_default_endpoint_is_port_4840_on_loopback(ph_meter):
    try:
        endpoint = ph_meter("--ph", "6.3", "--temperature", "18.5", port=4840)
    except RuntimeError as e:
        pytest.skip(f"port 4840 is taken, so the default endpoint cannot be served here: {e}")
    assert endpoint == "opc.tcp://127.0.0.1:4840/MarleskServer"
    payload = sample({"values": [7.0]})
    assert payload.pop("opcua_readings")["pH"]["status"] == "Good"
    assert payload == {
        "values": [7.0, 6.3],
        "opcua_sample": {"pH": 6.3, "temperature": 18.5, "timestamp": None},
    }


@pytest.mark.parametrize("as_bytes", [False, True])
def test_no_server_at_endpoint(nowhere, as_bytes):
    payload = {"endpoint": nowhere.encode() if as_bytes else nowhere, "values": [6.9]}
    before = dict(payload)
    with pytest.raises(RuntimeError) as error:
        sample(payload)
    assert str(error.value) == CONNECT_FAILED + nowhere
    assert payload == before


def test_endpoint_that_is_no_url():
    with pytest.raises(RuntimeError) as error:
        sample({"endpoint": "MarleskServer"})
    assert str(error.value) == CONNECT_FAILED + "MarleskServer"


def test_server_gone_between_two_calls(meter):
    process, endpoint = ph_meter_sim.start(None, "--ph", "6.5")
    try:
        payload = sample({"endpoint": endpoint})
        process.kill()
        process.wait()
        with pytest.raises(RuntimeError) as error:
            sample(payload)
        assert str(error.value) == CONNECT_FAILED + endpoint
    finally:
        ph_meter_sim.stop(process)
    assert payload["values"] == [6.5]
    # The process goes on: the next call to a live server works.
    assert sample({"endpoint": meter, "values": payload["values"]})["values"] == [6.5, 7.1]


def test_asyncua_server_read_as_the_simulator(asyncua_meter, meter):
    _, endpoint = asyncua_meter
    peer = sample({"endpoint": endpoint, "values": [6.9]})
    ours = sample({"endpoint": meter, "values": [6.9]})
    assert (
        peer["opcua_sample"]
        == ours["opcua_sample"]
        == {"pH": 7.1, "temperature": 21.5, "timestamp": None}
    )
    assert peer["values"] == ours["values"] == [6.9, 7.1]


# Each reading keeps the status and the times its server gave it; the sample takes a number
# only from a Good read.
@pytest.mark.parametrize(
    "node, value, status, source",
    [
        (
            "MarleskMeter01.uncertain",
            6.9,
            "UncertainLastUsableValue",
            "2026-01-02T03:04:05.678901+00:00",
        ),
        ("MarleskMeter01.failing", None, "BadSensorFailure", None),
    ],
)
def test_asyncua_status_and_source_time_kept(asyncua_meter, node, value, status, source):
    _, endpoint = asyncua_meter
    payload = sample({"endpoint": endpoint, "phNode": f"ns=2;s={node}", "values": [6.9]})
    assert same(payload["opcua_sample"], {"pH": NAN, "temperature": 21.5, "timestamp": None})
    assert same(payload["values"], [6.9, NAN])
    ph, temperature = payload["opcua_readings"]["pH"], payload["opcua_readings"]["temperature"]
    assert (ph["node"], ph["value"], ph["status"]) == (f"ns=2;s={node}", value, status)
    assert ph["sourceTimestamp"] == source
    assert utc_time(ph["serverTimestamp"])
    assert (temperature["value"], temperature["status"]) == (21.5, "Good")


@pytest.mark.parametrize(
    "quality, status", [("uncertain", "UncertainLastUsableValue"), ("bad", "BadSensorFailure")]
)
def test_simulator_marks_readings_with_a_time_of_its_own(ph_meter, quality, status):
    endpoint = ph_meter("--bad-status", quality)
    before = now()
    payload = sample({"endpoint": endpoint, "values": [6.9]})
    assert same(payload["values"], [6.9, NAN])
    ph, temperature = payload["opcua_readings"]["pH"], payload["opcua_readings"]["temperature"]
    assert (ph["value"], ph["status"], temperature["status"]) == (7.1, status, "Good")
    # The meter sampled the reading (every 0.1 s) before the server answered for it.
    source, served = utc_time(ph["sourceTimestamp"]), utc_time(ph["serverTimestamp"])
    assert source <= served and before <= served


DYLIBS = PYTHON_DIR / "velsarin" / ".dylibs"


@pytest.mark.parametrize("preload", [False, True])
def test_import_registers_and_links_the_bundled_library(meter, preload):
    result = run_python(
        child("opcua_import"),
        meter,
        *([DYLIBS] if preload else []),
        env=child_env(LD_LIBRARY_PATH="", LD_PRELOAD=""),
    )
    assert result.returncode == 0, result.stderr
    dylibs = [str(DYLIBS.resolve())]
    # The op keeps no log: our line is all that reaches stdout.
    assert (
        result.stdout
        == "loaded "
        + repr(
            (
                ["opcua_ph_source"],
                "C++ OPC UA flenmor ops for velsarin (requires open62541)",
                [7.1],
                dylibs,
                dylibs,
                dylibs,
            )
        )
        + "\n"
    )
