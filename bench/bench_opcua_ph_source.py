"""opcua_ph_source against the simulated meter: one call (connect, read pH and temperature,
disconnect) beside asyncua's client doing the same sequence, and beside the two reads alone on a
connection kept open (open62541's client in C++, tools/ph_meter_read_loop). Where the time of
one call goes is timed part by part in the same calls, through bench/opcua_relay.py.

Secured, against the simulator serving signed and encrypted endpoints only
(bench/secured_meter.py): one call over SignAndEncrypt Basic256Sha256, anonymously and with a
user's login, beside asyncua's client secured alike (loading its key for every call, as
set_security does, and with its key loaded once), and beside the same call unsecured (what
security costs a call). Where the time of a secured call goes, the client's turns or the
server's, is timed through the relay too, and the CPU time a call takes of this process.
"""

import asyncio
import logging
import pathlib
import statistics
import subprocess
import sys
import time
import urllib.parse

import secured_meter

from harness import BUILD_DIR, Row, format_seconds, interleaved, per_call, split_of_calls
from labkit import ph_meter_sim

PH_NODE = "ns=2;s=MarleskMeter01.pH"
TEMPERATURE_NODE = "ns=2;s=MarleskMeter01.temperature"
RELAY = pathlib.Path(__file__).resolve().with_name("opcua_relay.py")


def asyncua_sequence(endpoint, secured=None, **how):
    """A coroutine function that connects asyncua's client, reads both nodes in one request, as
    the op does, and disconnects; secured as the SecuredMeter secured says when given (set up
    for every call, as the op sets up its own: how as SecuredMeter.asyncua_client takes it)."""
    from asyncua import Client

    async def sample():
        if secured is None:
            client = Client(endpoint)
        else:
            client = await secured.asyncua_client(endpoint=endpoint, **how)
        await client.connect()
        try:
            return await client.read_values(
                [client.get_node(PH_NODE), client.get_node(TEMPERATURE_NODE)]
            )
        finally:
            await client.disconnect()

    return sample


def sampler(payload):
    """One opcua_ph_source call on payload, which does not grow from call to call."""
    import flenmor

    def call():
        payload.pop("values", None)
        flenmor.call("opcua_ph_source", payload)

    return call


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


def through_relay(call, endpoint, calls):
    """Runs call(relayed endpoint), after one warm-up, calls times through the relay. For each
    call, its start and end and the relay's stamps of the connections it made, in order. (Both
    processes stamp with time.monotonic_ns, one clock for the whole system.)"""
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
    # one line per connection, once it closed, that the call made when it was accepted
    stamps = sorted([int(n) for n in line.split()] for line in lines)
    return [((start, end), [s for s in stamps if start <= s[0] <= end]) for start, end in spans]


def relayed_parts(call, endpoint, calls):
    """Runs call(relayed endpoint) calls times through the relay (as through_relay). For each
    call, the seconds up to the relay accepting its connection, then up to its Read request (of
    both nodes), over that read, and from the Read response to the call's return: each
    ends where the next begins, so that together they are the whole call."""
    parts = []
    for (start, end), made in through_relay(call, endpoint, calls):
        if len(made) != 1:
            raise RuntimeError(f"a call made {len(made)} relayed connections, not one")
        accepted, first_read, answered, requests, responses = made[0][:5]
        if (requests, responses) != (1, 1):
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


def relayed_turns(call, endpoint, calls, connections):
    """Runs call(relayed endpoint) calls times through the relay (as through_relay), each call
    making connections connections. For each call, the seconds outside them (setting up, between
    them, the host), the client's turns within them and the server's (the relay's hop with each
    message included): together the whole call."""
    turns = []
    for (start, end), made in through_relay(call, endpoint, calls):
        if len(made) != connections:
            raise RuntimeError(f"a call made {len(made)} relayed connections, not {connections}")
        # a close that the relay saw after the call returned ends the connection with the call
        inside = sum(min(closed, end) - accepted for accepted, *_, closed, _ in made)
        server = sum(server_turns for *_, server_turns in made)
        turns.append([(end - start - inside) / 1e9, (inside - server) / 1e9, server / 1e9])
    return turns


def cpu_per_call(ours, peer, *, calls, repeats=5):
    """Median CPU seconds of this process per call of ours and of peer, their repeats
    alternating (time.process_time: every thread of the process, not the server's)."""
    samples = ([], [])
    for _ in range(repeats):
        for fn, into in zip((ours, peer), samples, strict=True):
            start = time.process_time()
            for _ in range(calls):
                fn()
            into.append((time.process_time() - start) / calls)
    return tuple(statistics.median(s) for s in samples)


def secured_rows(plain_endpoint, loop):
    """The rows of secured calls, timed while the unsecured simulator at plain_endpoint runs."""
    import flenmor
    import velsarin._session as session

    with secured_meter.running("--ph", "7.1", "--temperature", "21.5") as meter:
        secured = {"endpoint": meter.endpoint, **meter.keys}
        logged_in = {"endpoint": meter.endpoint, **meter.login}
        ours, ours_login = sampler(secured), sampler(logged_in)
        plain = sampler({"endpoint": plain_endpoint})
        samples = {
            "anonymous": asyncua_sequence(meter.endpoint, meter),
            "login": asyncua_sequence(meter.endpoint, meter, login=True),
            "key loaded once": asyncua_sequence(meter.endpoint, meter, key_loaded_once=True),
        }
        peers = {
            how: lambda sample=sample: loop.run_until_complete(sample())
            for how, sample in samples.items()
        }

        for call, payload in ((ours, secured), (ours_login, logged_in)):
            call()
            assert payload["opcua_sample"]["pH"] == 7.1
        for sample in samples.values():
            assert loop.run_until_complete(sample()) == [7.1, 21.5]
        # Every secured connect costs both sides RSA work: tens of milliseconds a call.
        call, asyncua = interleaved(ours, peers["anonymous"], calls=20, repeats=5)
        call_login, asyncua_login = interleaved(ours_login, peers["login"], calls=20, repeats=5)
        call_again, asyncua_once = interleaved(ours, peers["key loaded once"], calls=20, repeats=5)
        secured_call, plain_call = interleaved(ours, plain, calls=20, repeats=5)
        ours_cpu, asyncua_cpu = cpu_per_call(ours, peers["key loaded once"], calls=10)
        plan = per_call(lambda: session.secure_plan(dict(secured)), calls=20, repeats=5)
        # Both make two connections a call: one to ask for the endpoints, one secured.
        ours_turns = split_of_calls(
            relayed_turns(
                lambda relayed: flenmor.call("opcua_ph_source", {**secured, "endpoint": relayed}),
                meter.endpoint,
                calls=20,
                connections=2,
            )
        )
        asyncua_turns = split_of_calls(
            relayed_turns(
                lambda relayed: loop.run_until_complete(
                    asyncua_sequence(relayed, meter, key_loaded_once=True)()
                ),
                meter.endpoint,
                calls=20,
                connections=2,
            )
        )

    def turns(parts):
        outside, own, server = map(format_seconds, parts)
        return f"{outside} outside its connections, {own} in its own turns, {server} the server's"

    what = (
        "both sign and encrypt with Basic256Sha256, each with its own certificate, against "
        "ph_meter_sim --security in the same run; both ask the server for its endpoints on an "
        "unsecured channel first, then connect on a secured one"
    )
    return [
        Row(
            "opcua_ph_source call over SignAndEncrypt Basic256Sha256 (connect, 2 reads, "
            "disconnect)",
            call,
            "asyncua 2.1 client, same sequence secured alike",
            asyncua,
            target=1.0,
            note=what,
        ),
        Row(
            "opcua_ph_source call over SignAndEncrypt with a user's login",
            call_login,
            "asyncua 2.1 client, same sequence and login",
            asyncua_login,
            target=1.0,
            note="as the call above, logging in with a user name and password (the op reads "
            "the password from passwordFile on every call)",
        ),
        Row(
            "opcua_ph_source call over SignAndEncrypt vs asyncua's with its key loaded once",
            call_again,
            "asyncua 2.1 client, same, key loaded once",
            asyncua_once,
            note="asyncua's set_security loads the client's key on every call and cryptography "
            f"validates it each time ({format_seconds(asyncua - asyncua_once)} of its call "
            "above); loaded once, the handshake is left. The same calls through a relay that "
            "stamps the messages (bench/opcua_relay.py, one more hop per message), split: ours "
            f"{turns(ours_turns)}; asyncua's {turns(asyncua_turns)}. A client's own turns are "
            "building, signing, encrypting and checking messages: three RSA private-key "
            "operations (signing OpenSecureChannel, decrypting its answer, signing "
            "ActivateSession), done by mbedTLS in ours and by OpenSSL in asyncua's; outside "
            "are the host, reading the certificate, key and trust list and setting up the "
            "clients",
        ),
        Row(
            "opcua_ph_source call over SignAndEncrypt: CPU time of the calling process",
            ours_cpu,
            "asyncua 2.1 client, same, key loaded once: its CPU time",
            asyncua_cpu,
            note=f"of {format_seconds(call_again)} and {format_seconds(asyncua_once)} a call "
            "(the row above): both sleep while the server works on the secured handshake; "
            "open62541's client polls without sleeping only while it asks for the endpoints "
            "and while it disconnects (keep_polls_short in native/opcua/connect.cpp); the rest "
            "is RSA in mbedTLS against OpenSSL's",
        ),
        Row(
            "opcua_ph_source call over SignAndEncrypt vs unsecured",
            secured_call,
            "opcua_ph_source call, unsecured",
            plain_call,
            note=f"what security costs a call: {format_seconds(plan)} of the secured call "
            "go to planning the connect (reading the client's certificate, key and trust list, "
            "FindServers and GetEndpoints on an unsecured connection of its own, checking the "
            "server's certificate; velsarin._session.secure_plan timed alone), the rest to "
            "connecting on the secured channel (OpenSecureChannel with RSA both ways, "
            "FindServers again, CreateSession and ActivateSession signed), reading and "
            "disconnecting",
        ),
    ]


def bench():
    import flenmor
    import velsarin._ostrevan  # noqa: F401

    logging.getLogger("asyncua").setLevel(logging.ERROR)
    loop = asyncio.new_event_loop()
    try:
        with ph_meter_sim.running(None, "--ph", "7.1", "--temperature", "21.5") as endpoint:
            sample = asyncua_sequence(endpoint)
            payload = {"endpoint": endpoint}
            ours = sampler(payload)

            def peer():
                loop.run_until_complete(sample())

            ours()
            assert payload["opcua_sample"]["pH"] == 7.1
            assert loop.run_until_complete(sample()) == [7.1, 21.5]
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
            secured = secured_rows(endpoint, loop)
    finally:
        loop.close()

    relayed = setup + handshake + reads + rest
    where = (
        f"one call, timed part by part in the same calls through a relay that stamps the "
        f"messages (bench/opcua_relay.py, one more hop per message: {format_seconds(relayed)}"
        f" a call relayed, {format_seconds(call_alone)} direct), spends "
        f"{format_seconds(setup)} in the host and setting up the client up to the TCP "
        f"connect, {format_seconds(handshake)} on the handshake (Hello/Acknowledge, "
        "OpenSecureChannel, FindServers, GetEndpoints, CreateSession, ActivateSession: six "
        f"round trips), {format_seconds(reads)} on the read of both nodes (one request) and "
        f"{format_seconds(rest)} disconnecting (CloseSession, CloseSecureChannel, socket "
        "close), filling the payload and returning through the host"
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
            "2 reads in 2 requests, connection kept open (C++)",
            open_reads,
            note=where,
        ),
        *secured,
    ]


if __name__ == "__main__":
    for row in bench():
        print(row)
