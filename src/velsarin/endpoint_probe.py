"""Why an OPC UA endpoint could not be connected to, found by a quick probe of its own.

opcua_ph_source reports a failed plain connect with one message ("connect failed for endpoint
..."), whether the address is mistyped, the host unknown, the meter switched off or the server
unwilling to open an anonymous session without security. `hint` tells these apart in well under
a second, so that a runner can add the reason to the op's error. A secured connect says its own
reason, after the endpoint.
"""

import socket
import urllib.parse
from collections.abc import Mapping
from typing import Any

SCHEME = "opc.tcp"
DEFAULT_PORT = 4840  # the port registered for OPC UA, taken when the address names none


# How the settings that connect securely are named where the hint is read.
PAYLOAD_TERMS = {
    "mode": "securityMode",
    "pki": "pkiDir",
    "login": "username with passwordEnv or passwordFile",
}
OPTION_TERMS = {
    "mode": "--security-mode",
    "pki": "--pki-dir",
    "login": "--username with --password-env or --password-file",
}


def hint(endpoint: object, timeout: float = 1.0, terms: Mapping[str, str] = PAYLOAD_TERMS) -> str:
    """The likely reason that connecting to endpoint anonymously without security failed, as a
    short text:

    - "not an opc.tcp:// address" (another scheme, no host, a port that is no number);
    - "host not found" (the name does not resolve);
    - "nothing listens at HOST:PORT" (refused, unreachable, or no answer within timeout);
    - when a TCP connection succeeds, since the op's own connect then failed later, what the
      server's endpoints say: "the server offers no endpoint without security, only Sign
      Basic256Sha256, ...: give securityMode and pkiDir", "the server takes no anonymous login
      (it takes UserName): give username with ..., and pkiDir" (terms names the settings), or
      else "the server accepted the connection but not the session (does it require security
      or a login?)".
    """
    host, port = host_and_port(endpoint)
    if host is None:
        return f"not an {SCHEME}:// address"
    try:
        addresses = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM)
    except (socket.gaierror, UnicodeError):
        return "host not found"
    for family, kind, proto, _, address in addresses:
        try:
            with socket.socket(family, kind, proto) as s:
                s.settimeout(timeout)
                s.connect(address)
        except OSError:
            continue
        return _wanted_by_server(endpoint, terms) or (
            "the server accepted the connection but not the session "
            "(does it require security or a login?)"
        )
    return f"nothing listens at {_shown(host)}:{port}"


def _wanted_by_server(endpoint: object, terms: Mapping[str, str]) -> str | None:
    """What the server's endpoints ask for that an anonymous unsecured client lacks, or None
    when they cannot be had or ask for nothing more."""
    from velsarin import _session

    try:
        # host_and_port found an address in endpoint, so it is text or bytes, which the module
        # takes as well; its stub names text alone.
        offered = _session.server_endpoints(endpoint)  # type: ignore[arg-type]
    except (RuntimeError, ValueError, TypeError):
        return None
    plain = [e for e in offered if e["securityMode"] == "None"]
    if not plain:
        offers = ", ".join(
            dict.fromkeys(f"{e['securityMode']} {e['securityPolicy']}" for e in offered)
        )
        return (
            f"the server offers no endpoint without security, only {offers or 'nothing'}: "
            f"give {terms['mode']} and {terms['pki']}"
        )
    if not any("Anonymous" in e["logins"] for e in plain):
        logins = ", ".join(dict.fromkeys(login for e in plain for login in e["logins"]))
        return (
            f"the server takes no anonymous login (it takes {logins or 'none'}): "
            f"give {terms['login']}, and {terms['pki']}"
        )
    return None


def host_and_port(endpoint: object) -> tuple[str, int] | tuple[None, None]:
    """(host, port) of an opc.tcp:// address, or (None, None) when it is none."""
    if isinstance(endpoint, (bytes, bytearray)):
        endpoint = bytes(endpoint).decode("utf-8", "surrogateescape")
    if not isinstance(endpoint, str):
        return None, None
    try:
        url = urllib.parse.urlsplit(endpoint)
        port = url.port
    except ValueError:  # a port that is no number or out of range
        return None, None
    if url.scheme.lower() != SCHEME or not url.hostname:
        return None, None
    return url.hostname, DEFAULT_PORT if port is None else port


def _shown(host: str) -> str:
    return f"[{host}]" if ":" in host else host


DEFAULT_ENDPOINT = "opc.tcp://127.0.0.1:4840/MarleskServer"  # opcua_ph_source's default
# How opcua_ph_source and session_ph_source say that they could not connect.
CONNECT_FAILED = (
    "opcua_ph_source_op: connect failed for endpoint ",
    "session_ph_source: connect failed for endpoint ",
)


def connect_failure_hint(payload: Mapping[str, Any], error: BaseException) -> str | None:
    """For a runner (flenmor.hooks.add_failure_hint): the probe's hint when opcua_ph_source or
    session_ph_source failed to connect without saying why, None for their other failures."""
    text = str(error)
    prefix = next((p for p in CONNECT_FAILED if text.startswith(p)), None)
    # A secured connect's message goes on after the endpoint with its own reason.
    if prefix is None or ": " in text[len(prefix) :]:
        return None
    return hint(payload.get("endpoint", DEFAULT_ENDPOINT))
