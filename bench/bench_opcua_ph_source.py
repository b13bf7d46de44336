"""opcua_ph_source against the simulated meter: one call (connect, two reads, disconnect)
beside asyncua's client doing the same sequence, and beside the two reads alone on a
connection kept open (open62541's client in C++, tools/ph_meter_read_loop). Where the time of
one call goes is timed part by part in the same calls, through bench/opcua_relay.py.
"""

import asyncio
import logging
import pathlib
import subprocess
import sys
import time
import urllib.parse

from harness import BUILD_DIR, Row, format_seconds, interleaved, per_call, split_of_calls
from labkit import ph_meter_sim

PH_NODE = "ns=2;s=MarleskMeter01.pH"
TEMPERATURE_NODE = "ns=2;s=MarleskMeter01.temperature"
RELAY = pathlib.Path(__file__).resolve().with_name("opcua_relay.py")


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


def open62541_open_reads(endpoint):
    """Seconds per two reads on a connection that open62541's client keeps open. (Its timings
    of connect-read-disconnect cycles are left out, hence a single cycle: the parts of a call
    are timed in the op's own calls.)"""
    result = subprocess.run(
        [str(BUILD_DIR / "bin" / "ph_meter_read_loop"), endpoint, "20000", "1"],
        capture_output=True,
        text=True,
        check=True,
        timeout=120,
    )
    lines = dict(line.split(" ", 1) for line in result.stdout.splitlines())
    return float(lines["open_reads"])


def relayed_parts(call, endpoint, calls):
    """Runs call(relayed endpoint), after one warm-up, calls times through the relay. For each
    call, the seconds up to the relay accepting its connection, then up to the first Read
    request, over the two reads, and from the last Read response to the call's return: each
    ends where the next begins, so that together they are the whole call. (Both processes
    stamp with time.monotonic_ns, one clock for the whole system.)"""
    server = urllib.parse.urlsplit(endpoint)
    relay = subprocess.Popen(
        [sys.executable, str(RELAY), str(server.port)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    spans = []
    try:
        ready = relay.stdout.readline().split()
        if ready[:1] != ["ready"]:
            raise RuntimeError(f"the relay did not start (exit status {relay.wait(10)})")
        relayed = server._replace(netloc=f"{server.hostname}:{ready[1]}").geturl()
        call(relayed)  # the relay's first connection is slower than the rest
        for _ in range(calls):
            start = time.monotonic_ns()
            call(relayed)
            spans.append((start, time.monotonic_ns()))
    finally:
        relay.stdin.close()
        lines = relay.stdout.read().splitlines()
        relay.stdout.close()
        relay.wait(30)
    # one line per connection, once it closed; the first is the warm-up call's
    stamps = sorted([int(n) for n in line.split()] for line in lines)[1:]
    if len(stamps) != calls:
        raise RuntimeError(f"{calls + 1} calls made {len(lines)} relayed connections")
    parts = []
    for (start, end), (accepted, first_read, answered, requests, responses) in zip(
        spans, stamps, strict=True
    ):
        if (requests, responses) != (2, 2):
            raise RuntimeError(f"a call made {requests} Read requests, {responses} answered")
        parts.append(
            [
                (b - a) / 1e9
                for a, b in zip(
                    (start, accepted, first_read, answered),
                    (accepted, first_read, answered, end),
                    strict=True,
                )
            ]
        )
    return parts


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
            open_reads = open62541_open_reads(endpoint)
            setup, handshake, reads, rest = split_of_calls(
                relayed_parts(
                    lambda relayed: flenmor.call("opcua_ph_source", {"endpoint": relayed}),
                    endpoint,
                    calls=200,
                )
            )
    finally:
        loop.close()

    relayed = setup + handshake + reads + rest
    where = (
        f"one call, timed part by part in the same calls through a relay that stamps the "
        f"messages (bench/opcua_relay.py, one more hop per message: {format_seconds(relayed)}"
        f" a call relayed, {format_seconds(call_alone)} direct), spends "
        f"{format_seconds(setup)} in the host and setting up the client up to the TCP "
        f"connect, {format_seconds(handshake)} on the handshake (Hello/Acknowledge, "
        "OpenSecureChannel, GetEndpoints, CreateSession, ActivateSession: five round "
        f"trips), {format_seconds(reads)} on the two reads and {format_seconds(rest)} "
        "disconnecting (CloseSession, CloseSecureChannel, socket close), filling the "
        "payload and returning through the host"
    )
    return [
        Row(
            "opcua_ph_source call: connect, 2 reads, disconnect",
            call,
            "asyncua 2.1 client, same sequence",
            asyncua,
            target=0.1,
            note="both against ph_meter_sim in the same run (a server without per-session "
            "diagnostics objects, so that connects time the clients more than the server)",
        ),
        Row(
            "opcua_ph_source call vs the loopback lower bound",
            call_alone,
            "2 reads, connection kept open (C++)",
            open_reads,
            note=where,
        ),
    ]


if __name__ == "__main__":
    for row in bench():
        print(row)
