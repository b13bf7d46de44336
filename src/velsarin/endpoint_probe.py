"""Why an OPC UA endpoint could not be connected to, found by a quick probe of its own.

opcua_ph_source reports every failed connect with one message ("connect failed for endpoint
..."), whether the address is mistyped, the host unknown, the meter switched off or the server
unwilling to open an anonymous session without security. `hint` tells these apart in well under
a second, so that a runner can add the reason to the op's error.
"""

import socket
import urllib.parse

SCHEME = "opc.tcp"
DEFAULT_PORT = 4840  # the port registered for OPC UA, taken when the address names none


def hint(endpoint, timeout=1.0):
    """The likely reason that connecting to endpoint failed, as a short text:

    - "not an opc.tcp:// address" (another scheme, no host, a port that is no number);
    - "host not found" (the name does not resolve);
    - "nothing listens at HOST:PORT" (refused, unreachable, or no answer within timeout);
    - "the server accepted the connection but not the session (does it require security or a
      login?)" when a TCP connection succeeds, since the op's own connect then failed later.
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
        return (
            "the server accepted the connection but not the session "
            "(does it require security or a login?)"
        )
    return f"nothing listens at {_shown(host)}:{port}"


def host_and_port(endpoint):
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


def _shown(host):
    return f"[{host}]" if ":" in host else host


DEFAULT_ENDPOINT = "opc.tcp://127.0.0.1:4840/MarleskServer"  # opcua_ph_source's default
# How opcua_ph_source and session_ph_source say that they could not connect.
CONNECT_FAILED = (
    "opcua_ph_source_op: connect failed for endpoint ",
    "session_ph_source: connect failed for endpoint ",
)


def connect_failure_hint(payload, error):
    """For a runner (flenmor.hooks.add_failure_hint): the probe's hint when opcua_ph_source or
    session_ph_source failed to connect, None for their other failures."""
    if not str(error).startswith(CONNECT_FAILED):
        return None
    return hint(payload.get("endpoint", DEFAULT_ENDPOINT))
