"""session_ph_source against the simulated meter: one sample (pH and temperature read in one
request on the session kept open for the endpoint) beside asyncua's client reading the same two
nodes on a connection kept open, and beside the two reads alone in C++ (open62541's client,
tools/ph_meter_read_loop); and against opcua_ph_source, which connects for every sample.

Secured, against the simulator serving signed and encrypted endpoints only
(bench/secured_meter.py): one sample on a session kept over SignAndEncrypt Basic256Sha256,
beside asyncua's client kept open and secured alike, and beside the sample on a kept unsecured
session (what encryption costs a sample).
"""

import asyncio
import logging

import secured_meter
from bench_opcua_ph_source import PH_NODE, TEMPERATURE_NODE, open62541_open_reads

from harness import Row, interleaved, per_call
from labkit import ph_meter_sim


def kept_reads(client, loop):
    """A call that reads both nodes in one request on asyncua's client, connected already."""
    nodes = [client.get_node(PH_NODE), client.get_node(TEMPERATURE_NODE)]
    return lambda: loop.run_until_complete(client.read_values(nodes))


def sampler(op, payload):
    """One call of op on payload, which does not grow from call to call."""
    import flenmor

    def call():
        payload.pop("values", None)
        flenmor.call(op, payload)

    return call


def secured_rows(plain, loop):
    """The rows of samples on a secured kept session; plain samples on a kept unsecured one."""
    import flenmor
    import velsarin._session as session

    with secured_meter.running("--ph", "7.1", "--temperature", "21.5") as meter:
        client = loop.run_until_complete(meter.asyncua_client())
        loop.run_until_complete(client.connect())
        try:
            ours = sampler("session_ph_source", {"endpoint": meter.endpoint, **meter.keys})
            peer = kept_reads(client, loop)
            ours()
            assert meter.endpoint in session.open_sessions()
            assert peer() == [7.1, 21.5]
            kept, asyncua = interleaved(ours, peer, calls=300, repeats=7)
            kept_secured, kept_plain = interleaved(ours, plain, calls=300, repeats=7)
        finally:
            loop.run_until_complete(client.disconnect())
            flenmor.call("session_close", {"endpoint": meter.endpoint})
    return [
        Row(
            "session_ph_source call on a kept SignAndEncrypt session",
            kept,
            "asyncua 2.1 client kept open with the same security, same 2 reads",
            asyncua,
            target=1.0,
            note="both sign and encrypt with Basic256Sha256 against ph_meter_sim --security in "
            "the same run",
        ),
        Row(
            "session_ph_source call: kept SignAndEncrypt session vs kept unsecured",
            kept_secured,
            "session_ph_source call, kept unsecured session",
            kept_plain,
            note="what signing and encrypting (AES-256 and HMAC-SHA256 with the channel's "
            "keys) costs a sample once the session is open",
        ),
    ]


def bench():
    from asyncua import Client

    import velsarin._ostrevan  # noqa: F401
    import velsarin._session as session

    logging.getLogger("asyncua").setLevel(logging.ERROR)
    loop = asyncio.new_event_loop()
    try:
        with ph_meter_sim.running(None, "--ph", "7.1", "--temperature", "21.5") as endpoint:
            client = Client(endpoint)
            loop.run_until_complete(client.connect())
            try:
                ours = sampler("session_ph_source", {"endpoint": endpoint})
                peer = kept_reads(client, loop)
                ours()
                assert session.open_sessions() == [endpoint]
                assert peer() == [7.1, 21.5]
                kept, asyncua = interleaved(ours, peer, calls=300, repeats=7)
                per_sample = per_call(
                    sampler("opcua_ph_source", {"endpoint": endpoint}), calls=100, repeats=7
                )
                open_reads = open62541_open_reads(endpoint)
                secured = secured_rows(ours, loop)
            finally:
                loop.run_until_complete(client.disconnect())
                session.close_all()
    finally:
        loop.close()
    return [
        Row(
            "session_ph_source call: 2 reads on the kept session",
            kept,
            "asyncua 2.1 client kept open, same 2 reads",
            asyncua,
            target=1.0,
            note="both against ph_meter_sim in the same run",
        ),
        Row(
            "session_ph_source call vs opcua_ph_source call",
            kept,
            "opcua_ph_source: connect, 2 reads, disconnect",
            per_sample,
        ),
        Row(
            "session_ph_source call vs the loopback lower bound",
            kept,
            "2 reads in 2 requests, connection kept open (C++)",
            open_reads,
            note="what the op adds to the reads: reading the payload, checking the session, "
            "writing the sample, the host's call; less one round trip, since the op reads both "
            "nodes in one request",
        ),
        *secured,
    ]


if __name__ == "__main__":
    for row in bench():
        print(row)
