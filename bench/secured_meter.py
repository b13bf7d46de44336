"""The simulated meter secured, for the benchmarks that time secured sampling: ph_meter_sim
--security taking anonymous sessions and the user USER, trusting velsarin's client certificate
and the asyncua peer's, all made afresh in a temporary folder and removed with it.

    with secured_meter.running("--ph", "7.1") as meter:
        flenmor.call("opcua_ph_source", {"endpoint": meter.endpoint, **meter.keys})
        client = await meter.asyncua_client()  # secured alike, to connect yet

Both clients sign and encrypt with Basic256Sha256.
"""

import contextlib
import dataclasses
import io
import pathlib
import tempfile

from labkit import certificates, ph_meter_sim

MODE = "SignAndEncrypt"
POLICY = "Basic256Sha256"
USER = "meter"
PASSWORD = "bench pH"
PEER_URI = "urn:velsarin:bench:asyncua"


@dataclasses.dataclass
class SecuredMeter:
    endpoint: str
    keys: dict  # an op's payload keys that connect as MODE and POLICY, anonymously
    login: dict  # the payload keys that log in as USER besides
    peer_certificate: pathlib.Path
    peer_key: pathlib.Path
    peer_loaded: tuple | None = dataclasses.field(default=None, repr=False)

    async def asyncua_client(self, *, login=False, endpoint=None, key_loaded_once=False):
        """An asyncua client of the meter (at endpoint when given: a relay's, say), secured as
        keys are, to connect yet. Like the ops, it has asked the server for its endpoints (and
        certificate) on an unsecured channel. It loads its certificate and key from their files
        as set_security does, or with key_loaded_once only the first time."""
        from asyncua import Client, ua
        from asyncua.crypto import uacrypto
        from asyncua.crypto.security_policies import SecurityPolicyBasic256Sha256

        mode = ua.MessageSecurityMode.SignAndEncrypt
        client = Client(endpoint or self.endpoint)
        client.application_uri = PEER_URI
        if key_loaded_once:
            # set_security's steps, less loading the key: cryptography validates an RSA key
            # on every load, tens of milliseconds.
            if self.peer_loaded is None:
                self.peer_loaded = (
                    await uacrypto.load_certificate(self.peer_certificate, "der"),
                    await uacrypto.load_private_key(self.peer_key, None, "der"),
                )
            offers = await client.connect_and_get_server_endpoints()
            offer = Client.find_endpoint(offers, mode, SecurityPolicyBasic256Sha256.URI)
            client.security_policy = SecurityPolicyBasic256Sha256(
                uacrypto.x509_from_der(offer.ServerCertificate), *self.peer_loaded, mode
            )
            client.uaclient.set_security(client.security_policy)
        else:
            await client.set_security(
                SecurityPolicyBasic256Sha256,
                str(self.peer_certificate),
                str(self.peer_key),
                mode=mode,
            )
        if login:
            client.set_user(USER)
            client.set_password(PASSWORD)
        return client


def make_client_certificate(client_pki):
    """velsarin's client certificate, made in client_pki/own as on a first secured connect, to a
    port nobody listens on. The announcement of the new certificate is not the bench's output."""
    import velsarin._session

    nowhere = f"opc.tcp://127.0.0.1:{ph_meter_sim.free_port()}/MarleskServer"
    made = client_pki / "own" / "cert.der"
    try:
        with contextlib.redirect_stderr(io.StringIO()):
            velsarin._session.secure_plan(
                {"endpoint": nowhere, "securityMode": "Sign", "pkiDir": str(client_pki)}
            )
    except RuntimeError:  # the connect fails, as meant, once the certificate is made
        if not made.is_file():
            raise
    return made


@contextlib.contextmanager
def running(*args):
    """The secured simulator, started with args besides, as a SecuredMeter; always stopped."""
    with tempfile.TemporaryDirectory(prefix="velsarin-bench-pki-") as folder:
        root = pathlib.Path(folder)
        client_pki, server_pki, peer = root / "client", root / "server", root / "peer"
        peer.mkdir()
        (server_pki / "trusted").mkdir(parents=True)
        # The simulator reads whom it trusts once, at its start.
        ours = make_client_certificate(client_pki)
        (server_pki / "trusted" / "velsarin.der").write_bytes(ours.read_bytes())
        peer_der = certificates.self_signed(peer / "cert.der", peer / "key.der", PEER_URI)
        (server_pki / "trusted" / "asyncua.der").write_bytes(peer_der)
        password_file = root / "password"
        password_file.write_text(PASSWORD + "\n")
        password_file.chmod(0o600)

        process, endpoint = ph_meter_sim.start(
            None, "--security", server_pki, "--user", f"{USER}:{password_file}", *args
        )
        try:
            (client_pki / "trusted").mkdir(exist_ok=True)
            (client_pki / "trusted" / "sim.der").write_bytes(process.certificate.read_bytes())
            keys = {"securityMode": MODE, "securityPolicy": POLICY, "pkiDir": str(client_pki)}
            yield SecuredMeter(
                endpoint=endpoint,
                keys=keys,
                login={**keys, "username": USER, "passwordFile": str(password_file)},
                peer_certificate=peer / "cert.der",
                peer_key=peer / "key.der",
            )
        finally:
            ph_meter_sim.stop(process)
