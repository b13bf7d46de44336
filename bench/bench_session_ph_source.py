"""session_ph_source against the simulated meter: one sample (two reads on the session kept
open for the endpoint) beside asyncua's client reading the same two nodes on a connection kept
open, and beside the two reads alone in C++ (open62541's client, tools/ph_meter_read_loop); and
against opcua_ph_source, which connects for every sample.
"""

import asyncio
import logging

from bench_opcua_ph_source import PH_NODE, TEMPERATURE_NODE, open62541_open_reads

from harness import Row, interleaved, per_call
from labkit import ph_meter_sim


def bench():
    from asyncua import Client

    import flenmor
    import velsarin._ostrevan  # noqa: F401
    import velsarin._session as session

    logging.getLogger("asyncua").setLevel(logging.ERROR)
    loop = asyncio.new_event_loop()
    try:
        with ph_meter_sim.running(None, "--ph", "7.1", "--temperature", "21.5") as endpoint:
            client = Client(endpoint)
            loop.run_until_complete(client.connect())
            try:
                nodes = [client.get_node(PH_NODE), client.get_node(TEMPERATURE_NODE)]

                async def read_both():
                    return [await node.read_value() for node in nodes]

                def call(op):
                    payload = {"endpoint": endpoint}
                    return lambda: flenmor.call(op, payload)

                def peer():
                    loop.run_until_complete(read_both())

                ours = call("session_ph_source")
                ours()
                assert session.open_sessions() == [endpoint]
                assert loop.run_until_complete(read_both()) == [7.1, 21.5]
                kept, asyncua = interleaved(ours, peer, calls=300, repeats=7)
                per_sample = per_call(call("opcua_ph_source"), calls=100, repeats=7)
                open_reads = open62541_open_reads(endpoint)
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
            "2 reads, connection kept open (C++)",
            open_reads,
            note="what the op adds to the two reads: reading the payload, checking the "
            "session, writing the sample, the host's call",
        ),
    ]


if __name__ == "__main__":
    for row in bench():
        print(row)
