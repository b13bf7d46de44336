"""An OPC UA server that nobody here wrote (asyncua), serving the meter's two variables in
namespace 2 under the simulator's node ids. Prints "ready ENDPOINT" once it accepts clients on
127.0.0.1:PORT; stops when stdin ends.

    asyncua_meter.py PORT
"""

import asyncio
import sys

from asyncua import Server, ua


async def main(port):
    endpoint = f"opc.tcp://127.0.0.1:{port}/MarleskServer"
    server = Server()
    await server.init()
    server.set_endpoint(endpoint)
    server.set_security_policy([ua.SecurityPolicyType.NoSecurity])
    ns = await server.register_namespace("urn:marlesk:ph-meter")
    assert ns == 2, ns
    meter = await server.nodes.objects.add_object(ua.NodeId("MarleskMeter01", ns), "MarleskMeter01")
    for name, value in (("pH", 7.1), ("temperature", 21.5)):
        await meter.add_variable(
            ua.NodeId(f"MarleskMeter01.{name}", ns), name, ua.Variant(value, ua.VariantType.Double)
        )
    async with server:
        print(f"ready {endpoint}", flush=True)
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)


asyncio.run(main(int(sys.argv[1])))
