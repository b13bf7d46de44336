"""An asyncua OPC UA server whose address space changes while clients sample it. In namespace 2
it serves two meters, MarleskMeter01 and MarleskMeter02, each with pH (7.1) and temperature
(21.5) as Doubles under the simulator's node ids, and beside MarleskMeter01's a variable
MarleskMeter01.<name> for each value of another type in OTHER_TYPES, and MarleskMeter01.failing,
a Double that reads with the status BadSensorFailure and no value, and MarleskMeter01.uncertain,
6.9 marked UncertainLastUsableValue with the source time 2026-01-02T03:04:05.678901 UTC. Prints "ready ENDPOINT"
once it accepts clients on 127.0.0.1:PORT. Each line "delete NAME" on stdin deletes the variable
ns=2;s=NAME (e.g. MarleskMeter02.pH) and is answered by "deleted NAME"; it stops when stdin ends.

    asyncua_meter.py PORT [login] [secure PKI_DIR]

With "login" it opens no anonymous session: clients must log in, as many plant servers
require, as user "meter" with the password in the environment variable ASYNCUA_METER_PASSWORD
(nobody, when that is not set).

With "secure" it serves only the endpoints of Basic256Sha256 with Sign and with SignAndEncrypt
(an unsecured channel may still ask for them). Its certificate and key are PKI_DIR/own/cert.der
and key.der, made (self-signed, no CA, naming its application URI urn:marlesk:asyncua-meter and
DNS localhost) when the certificate is missing; it prints "certificate PATH", PATH that
certificate, before the ready line. It trusts the clients whose certificates are the *.der or
*.pem files in PKI_DIR/trusted/ when it starts, and refuses a session to any other, and to a
client whose application URI its certificate does not name.
"""

import asyncio
import datetime
import os
import pathlib
import sys

from asyncua import Server, ua
from asyncua.common.utils import ServiceError
from asyncua.crypto.permission_rules import User, UserRole
from asyncua.crypto.security_policies import SecurityPolicyNone
from asyncua.crypto.truststore import TrustStore
from asyncua.crypto.validator import CertificateValidator, CertificateValidatorOptions
from asyncua.server import binary_server_asyncio
from asyncua.server.uaprocessor import UaProcessor
from asyncua.server.user_managers import UserManager

from labkit import certificates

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


APPLICATION_URI = "urn:marlesk:asyncua-meter"
USER = "meter"


class MeterLogin(UserManager):
    """Lets USER in with password, and nobody else (nobody at all when password is None)."""

    def __init__(self, password):
        self.password = password

    def get_user(self, iserver, username=None, password=None, certificate=None):
        if self.password is not None and (username, password) == (USER, self.password):
            return User(role=UserRole.User, name=username)
        return None


DISCOVERY = {
    ua.NodeId(ua.ObjectIds.GetEndpointsRequest_Encoding_DefaultBinary),
    ua.NodeId(ua.ObjectIds.FindServersRequest_Encoding_DefaultBinary),
}


class DiscoveryOnlyUnsecured(UaProcessor):
    """Answers nothing but discovery on an unsecured channel, as a secured server does: asyncua
    would open an anonymous session on one even with no unsecured endpoint."""

    async def _process_message(self, typeid, requesthdr, seqhdr, body):
        unsecured = self._connection.security_policy.URI == SecurityPolicyNone.URI
        if unsecured and typeid not in DISCOVERY:
            raise ServiceError(ua.StatusCodes.BadSecurityPolicyRejected)
        return await super()._process_message(typeid, requesthdr, seqhdr, body)


async def secure(server, pki):
    """Serves only Basic256Sha256 endpoints with the certificate of pki/own (made when missing)
    and trusts the clients of pki/trusted; returns the certificate's path."""
    own, trusted = pki / "own", pki / "trusted"
    own.mkdir(parents=True, exist_ok=True)
    trusted.mkdir(exist_ok=True)
    certificate, key = own / "cert.der", own / "key.der"
    if not certificate.exists():
        certificates.self_signed(certificate, key, APPLICATION_URI, server=True)
    await server.set_application_uri(APPLICATION_URI)
    await server.load_certificate(str(certificate))
    await server.load_private_key(str(key))
    server.set_security_policy(
        [
            ua.SecurityPolicyType.Basic256Sha256_Sign,
            ua.SecurityPolicyType.Basic256Sha256_SignAndEncrypt,
        ]
    )
    store = TrustStore([trusted], [])
    await store.load()
    checks = (
        CertificateValidatorOptions.TRUSTED_VALIDATION | CertificateValidatorOptions.PEER_CLIENT
    )
    server.set_certificate_validator(CertificateValidator(checks, store))
    binary_server_asyncio.UaProcessor = DiscoveryOnlyUnsecured
    return certificate.resolve()


async def main(port, login, pki):
    endpoint = f"opc.tcp://127.0.0.1:{port}/MarleskServer"
    password = os.environ.get("ASYNCUA_METER_PASSWORD")
    server = Server(user_manager=MeterLogin(password) if login else None)
    await server.init()
    server.set_endpoint(endpoint)
    server.set_security_policy([ua.SecurityPolicyType.NoSecurity])
    certificate = await secure(server, pki) if pki else None
    if login:
        server.set_identity_tokens([ua.UserNameIdentityToken])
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
        if certificate:
            print(f"certificate {certificate}")
        print(f"ready {endpoint}", flush=True)
        while line := await loop.run_in_executor(None, sys.stdin.readline):
            command, node_id = line.split()
            assert command == "delete", command
            await server.delete_nodes([variables.pop(node_id)])
            print(f"deleted {node_id}", flush=True)


def parse(args):
    """(port, login, pki folder or None) of the command line."""
    port, options = int(args[0]), args[1:]
    login = options[:1] == ["login"]
    options = options[login:]
    pki = pathlib.Path(options[1]) if len(options) == 2 and options[0] == "secure" else None
    if options and pki is None:
        sys.exit(f"usage: asyncua_meter.py PORT [login] [secure PKI_DIR], not {args}")
    return port, login, pki


asyncio.run(main(*parse(sys.argv[1:])))
