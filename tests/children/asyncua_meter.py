"""An asyncua OPC UA server whose address space changes while clients sample it. In namespace 2
it serves two meters, MarleskMeter01 and MarleskMeter02, each with pH (7.1) and temperature
(21.5) as Doubles under the simulator's node ids, and beside MarleskMeter01's a variable
MarleskMeter01.<name> for each value of another type in OTHER_TYPES, and MarleskMeter01.failing,
a Double that reads with the status BadSensorFailure and no value, and MarleskMeter01.uncertain,
6.9 marked UncertainLastUsableValue with the source time 2026-01-02T03:04:05.678901 UTC. Prints "ready ENDPOINT"
once it accepts clients on 127.0.0.1:PORT. Each line "delete NAME" on stdin deletes the variable
ns=2;s=NAME (e.g. MarleskMeter02.pH) and is answered by "deleted NAME"; it stops when stdin ends.

    asyncua_meter.py PORT [login]

With "login" it opens no anonymous session: clients must log in with a user name, as many
plant servers require.
"""

import asyncio
import datetime
import sys

from asyncua import Server, ua

METER_VALUES = {"pH": (7.1, ua.VariantType.Double), "temperature": (21.5, ua.VariantType.Double)}
UNCERTAIN_TIME = datetime.datetime(2026, 1, 2, 3, 4, 5, 678901, tzinfo=datetime.timezone.utc)
# name: (value, variant type); none of them a scalar Double or Float.
OTHER_TYPES = {
    "text": ("7.1", ua.VariantType.String),
    "flag": (True, ua.VariantType.Boolean),
    "count": (7, ua.VariantType.Int64),
    "series": ([7.2, 7.3], ua.VariantType.Double),
    "single": ([7.2], ua.VariantType.Double),
    "nothing": (None, ua.VariantType.Null),
}


async def main(port, login):
    endpoint = f"opc.tcp://127.0.0.1:{port}/MarleskServer"
    server = Server()
    await server.init()
    server.set_endpoint(endpoint)
    server.set_security_policy([ua.SecurityPolicyType.NoSecurity])
    if login:
        server.set_security_IDs(["Username"])
    ns = await server.register_namespace("urn:marlesk:ph-meter")
    assert ns == 2, ns
    variables = {}
    for meter_name, served in (
        ("MarleskMeter01", {**METER_VALUES, **OTHER_TYPES}),
        ("MarleskMeter02", METER_VALUES),
    ):
        meter = await server.nodes.objects.add_object(ua.NodeId(meter_name, ns), meter_name)
        for name, (value, kind) in served.items():
            node_id = f"{meter_name}.{name}"
            variables[node_id] = await meter.add_variable(
                ua.NodeId(node_id, ns), name, ua.Variant(value, kind)
            )
    # A probe that has failed: the server holds a bad status in place of its value.
    failing = await server.get_node(ua.NodeId("MarleskMeter01", ns)).add_variable(
        ua.NodeId("MarleskMeter01.failing", ns), "failing", ua.Variant(7.1, ua.VariantType.Double)
    )
    await failing.write_value(
        ua.DataValue(StatusCode=ua.StatusCode(ua.StatusCodes.BadSensorFailure))
    )
    # A reading the probe marks Uncertain, with the time the meter took it.
    uncertain = await server.get_node(ua.NodeId("MarleskMeter01", ns)).add_variable(
        ua.NodeId("MarleskMeter01.uncertain", ns),
        "uncertain",
        ua.Variant(6.9, ua.VariantType.Double),
    )
    await uncertain.write_value(
        ua.DataValue(
            Value=ua.Variant(6.9, ua.VariantType.Double),
            StatusCode=ua.StatusCode(ua.StatusCodes.UncertainLastUsableValue),
            SourceTimestamp=UNCERTAIN_TIME,
        )
    )
    loop = asyncio.get_running_loop()
    async with server:
        print(f"ready {endpoint}", flush=True)
        while line := await loop.run_in_executor(None, sys.stdin.readline):
            command, node_id = line.split()
            assert command == "delete", command
            await server.delete_nodes([variables.pop(node_id)])
            print(f"deleted {node_id}", flush=True)


asyncio.run(main(int(sys.argv[1]), sys.argv[2:] == ["login"]))
