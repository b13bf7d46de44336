"""Self-signed application certificates for OPC UA peers in the lab (from labkit import
certificates): the clients that the secured simulator is to trust or refuse, and the secured
asyncua server of the tests.

    certificates.self_signed(folder / "cert.der", folder / "key.der", "urn:example:client")

A certificate made here is no CA: open62541 refuses a peer whose own certificate is a CA's.
"""

import datetime
import os
import pathlib

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID


def self_signed(certificate_path, key_path, application_uri, *, server=False, days=365):
    """Writes a new 2048-bit RSA key (DER, PKCS #8, readable by its owner only) to key_path and
    a self-signed certificate for it (DER) to certificate_path, and returns the certificate's
    bytes. Its subject alternative names are application_uri, which an OPC UA peer checks
    against the application's description, and DNS localhost; it serves a client, and with
    server a server as well. Valid from an hour ago (a peer's clock may be behind) for days."""
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, application_uri)])
    now = datetime.datetime.now(datetime.timezone.utc)
    uses = [ExtendedKeyUsageOID.CLIENT_AUTH, *([ExtendedKeyUsageOID.SERVER_AUTH] * server)]
    certificate = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(hours=1))
        .not_valid_after(now + datetime.timedelta(days=days))
        .add_extension(
            x509.SubjectAlternativeName(
                [x509.UniformResourceIdentifier(application_uri), x509.DNSName("localhost")]
            ),
            critical=False,
        )
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(
            x509.KeyUsage(
                digital_signature=True,
                content_commitment=True,
                key_encipherment=True,
                data_encipherment=True,
                key_agreement=False,
                key_cert_sign=False,
                crl_sign=False,
                encipher_only=False,
                decipher_only=False,
            ),
            critical=True,
        )
        .add_extension(x509.ExtendedKeyUsage(uses), critical=False)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
        .sign(key, hashes.SHA256())
    )
    der_key = key.private_bytes(
        serialization.Encoding.DER,
        serialization.PrivateFormat.PKCS8,
        serialization.NoEncryption(),
    )
    fd = os.open(key_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as key_file:
        key_file.write(der_key)
    der = certificate.public_bytes(serialization.Encoding.DER)
    pathlib.Path(certificate_path).write_bytes(der)
    return der
