"""C++ OPC UA ops for velsarin on sessions kept open: importing the module registers
session_ph_source and session_close with flenmor; what a Python caller touches of the sessions
the process holds open, and of a meter's connection, is below."""

from typing import Any, TypedDict

class ServerEndpoint(TypedDict):
    """An endpoint an OPC UA server offers."""

    url: str
    securityMode: str  # None, Sign or SignAndEncrypt
    securityPolicy: str  # its URI's last part, e.g. Basic256Sha256; None without security
    logins: list[str]  # Anonymous, UserName, Certificate, IssuedToken
    securityLevel: int

class SecurePlan(TypedDict):
    """What a secured connection to a meter is made with."""

    endpoint: str
    securityMode: str
    securityPolicy: str
    certificate: str  # the client's certificate file
    privateKey: str  # and its key's
    applicationUri: str
    serverCertificate: bytes  # the trusted certificate of the server, DER
    username: str | None
    password: str | None

def close_all() -> int:
    """Closes every OPC UA session this process holds open; returns how many were open."""

def open_sessions() -> list[str]:
    """The endpoint of each OPC UA session this process holds open, in the order opened."""

def open_ahead(payload: dict[str, Any]) -> None:
    """Connects the session that session_ph_source would sample payload's meter on, unless open,
    without reading it; raises as the op would when it cannot connect."""

def check_connection(payload: dict[str, Any], op: str) -> None:
    """Reads payload's meter keys, and a login's password, as session_ph_source does, connecting
    nowhere; raises what the op would raise for keys that cannot be used, naming op."""

def server_endpoints(endpoint: str, op: str = "server_endpoints") -> list[ServerEndpoint]:
    """The endpoints the OPC UA server at endpoint offers; raises RuntimeError when it cannot be
    asked."""

def secure_plan(payload: dict[str, Any], op: str = "secure_plan") -> SecurePlan | None:
    """None when payload's keys ask for no security and no login; else what a secured connection
    to its endpoint is made with. Raises as session_ph_source does when it cannot connect,
    naming op."""
