"""opcua_ph_source against the simulated meter: one call (connect, two reads, disconnect)
beside asyncua's client doing the same sequence, and beside the two reads alone on a
connection kept open (open62541's client in C++, tools/ph_meter_read_loop).
"""

import asyncio
import logging
import subprocess
import sys

from harness import BUILD_DIR, ROOT, Row, format_seconds, interleaved, per_call

sys.path.insert(0, str(ROOT / "tools"))
import ph_meter_sim  # noqa: E402

PH_NODE = "ns=2;s=MarleskMeter01.pH"
TEMPERATURE_NODE = "ns=2;s=MarleskMeter01.temperature"


def asyncua_sequence(endpoint):
    from asyncua import Client

    async def sample():
        client = Client(endpoint)
        await client.connect()
        try:
            ph = await client.get_node(PH_NODE).read_value()
            temperature = await client.get_node(TEMPERATURE_NODE).read_value()
        finally:
            await client.disconnect()
        return ph, temperature

    return sample


def open62541_timings(endpoint):
    """Seconds: two reads on an open connection; connect, two reads, disconnect of a cycle."""
    result = subprocess.run(
        [str(BUILD_DIR / "bin" / "ph_meter_read_loop"), endpoint, "20000", "300"],
        capture_output=True, text=True, check=True, timeout=120)
    lines = dict(line.split(" ", 1) for line in result.stdout.splitlines())
    return float(lines["open_reads"]), [float(x) for x in lines["cycle"].split()]


def bench():
    import flenmor
    import velsarin._ostrevan  # noqa: F401

    logging.getLogger("asyncua").setLevel(logging.ERROR)
    loop = asyncio.new_event_loop()
    try:
        with ph_meter_sim.running(None, "--ph", "7.1", "--temperature", "21.5") as endpoint:
            sample = asyncua_sequence(endpoint)
            payload = {"endpoint": endpoint}

            def ours():
                payload.pop("values", None)
                flenmor.call("opcua_ph_source", payload)

            def peer():
                loop.run_until_complete(sample())

            ours()
            assert payload["opcua_sample"]["pH"] == 7.1
            assert loop.run_until_complete(sample()) == (7.1, 21.5)
            call, asyncua = interleaved(ours, peer, calls=100, repeats=7)
            call_alone = per_call(ours, calls=300, repeats=7)
            open_reads, (connect, reads, disconnect) = open62541_timings(endpoint)
    finally:
        loop.close()

    rest = call_alone - connect - reads - disconnect
    where = (f"of one call, open62541's client spends {format_seconds(connect)} connecting "
             "(TCP connect, Hello/Acknowledge, OpenSecureChannel, GetEndpoints, CreateSession, "
             "ActivateSession: six round trips), "
             f"{format_seconds(reads)} on the two reads and {format_seconds(disconnect)} "
             "disconnecting (CloseSession, CloseSecureChannel, socket close); "
             f"client set-up, the payload and the host take the other {format_seconds(rest)}")
    return [
        Row("opcua_ph_source call: connect, 2 reads, disconnect", call,
            "asyncua 2.1 client, same sequence", asyncua, target=0.1,
            note="both against ph_meter_sim in the same run (a server without per-session "
                 "diagnostics objects, so that connects time the clients more than the server)"),
        Row("opcua_ph_source call vs the loopback lower bound", call_alone,
            "2 reads, connection kept open (C++)", open_reads, note=where),
    ]


if __name__ == "__main__":
    for row in bench():
        print(row)
