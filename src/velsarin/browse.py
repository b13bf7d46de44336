"""What an OPC UA server offers to read: its variables with their node ids, data types and current
values, so that a pipeline's "phNode" and "temperatureNode" can be found without another tool.

    listing = browse("opc.tcp://127.0.0.1:4840/MarleskServer")
    print_listing(listing)

`browse` connects as opcua_ph_source does (anonymously without security, unless given the
source's security and login keys: the same client certificate, trust list and password rules),
follows the hierarchical references from a node (the Objects folder by default) down to a depth,
and reads every variable it meets. `endpoints` lists what the server offers to connect with. Objects (folders included) become headings over what lies under them; those with
nothing under them are left out, and so is the standard Server object, whose diagnostics would
bury the meter's few variables, unless asked for.
"""

import asyncio
import base64
import binascii
import contextlib
import dataclasses
import datetime
import enum
import json
import logging
import math
import os
import re
import struct
import sys
import urllib.parse
import uuid
from collections.abc import Iterable, Iterator, Mapping, Sequence, Sized
from typing import TYPE_CHECKING, TextIO, TypeVar

from asyncua import Client, ua

from . import endpoint_probe

if TYPE_CHECKING:
    # The native module's types, which only its stub has; it is imported where it is used.
    from velsarin._session import SecurePlan, ServerEndpoint

OBJECTS = "ns=0;i=85"  # the Objects folder, the root of what a server offers
SERVER_OBJECT = "ns=0;i=2253"
# Devices that follow the device-integration model keep their values at the fourth level
# (DeviceSet / device / ParameterSet / value); one level less would show none of them.
DEFAULT_DEPTH = 4
DEFAULT_TIMEOUT = 5.0
NODE_ID_FORMS = (
    "ns=<index>;i=<number>, ns=<index>;s=<string>, ns=<index>;g=<guid> or ns=<index>;b=<base64>"
)
# Requests stay below the operation limits that servers commonly set.
NODES_PER_REQUEST = 100
VALUE_WIDTH = 60  # longer values are cut short in the table
_TIMEOUTS = (TimeoutError, asyncio.TimeoutError)  # two classes before Python 3.11
_NODE_ID = re.compile(r"(?:ns=([0-9]+);)?([isgb])=(.*)", re.S)
_T = TypeVar("_T")


class ArgumentError(ValueError):
    """An endpoint or node id that cannot be used: nothing was sent anywhere."""


class BrowseError(RuntimeError):
    """The server could not be reached, did not answer, or has no such node."""


@dataclasses.dataclass(frozen=True)
class Row:
    """A node of the listing. level: 1 for the nodes right under the browsed one (0 for the
    browsed node itself when it is a variable). For a variable, data_type (with "[]" when its
    value is an array) and value as shown, or status when reading it failed (value None). For an
    object, opened is False when it lies at the depth limit and what is under it was not
    browsed."""

    level: int
    name: str
    node_id: str
    node_class: str  # "Object" or "Variable"
    data_type: str = ""
    value: str | None = ""
    status: str | None = None
    opened: bool = True


@dataclasses.dataclass(frozen=True)
class Listing:
    endpoint: str
    node: str
    depth: int
    rows: list[Row]
    server_left_out: bool  # the Server object was met and not listed


def parse_node_id(text: str) -> ua.NodeId:
    """The asyncua NodeId of a node id text in one of the forms opcua_ph_source takes (with or
    without "ns=<index>;"); ArgumentError for any other text."""
    found = _NODE_ID.fullmatch(text)
    try:
        if found is None:
            raise ValueError
        namespace, kind, identifier = found.groups()
        namespace = int(namespace or 0)
        if namespace > 0xFFFF:
            raise ValueError
        if kind == "i":
            if not re.fullmatch("[0-9]+", identifier) or int(identifier) > 0xFFFFFFFF:
                raise ValueError
            return ua.NodeId(int(identifier), namespace, ua.NodeIdType.Numeric)
        if kind == "s":
            if not identifier:
                raise ValueError
            return ua.NodeId(identifier, namespace, ua.NodeIdType.String)
        if kind == "g":
            if not re.fullmatch(r"[0-9a-fA-F]{8}(-[0-9a-fA-F]{4}){3}-[0-9a-fA-F]{12}", identifier):
                raise ValueError
            return ua.NodeId(uuid.UUID(identifier), namespace, ua.NodeIdType.Guid)
        if not identifier:
            raise ValueError
        return ua.NodeId(
            base64.b64decode(identifier, validate=True), namespace, ua.NodeIdType.ByteString
        )
    except (ValueError, binascii.Error):
        raise ArgumentError(f"not a node id: {text!r} (its forms: {NODE_ID_FORMS})") from None


def node_id_text(node_id: ua.NodeId) -> str:
    """A NodeId as the pipeline's "phNode" takes it, always with its namespace index."""
    kind = node_id.NodeIdType
    if kind == ua.NodeIdType.String:
        return f"ns={node_id.NamespaceIndex};s={node_id.Identifier}"
    if kind == ua.NodeIdType.Guid:
        return f"ns={node_id.NamespaceIndex};g={node_id.Identifier}"
    if kind == ua.NodeIdType.ByteString:
        identifier = base64.b64encode(node_id.Identifier).decode("ascii")
        return f"ns={node_id.NamespaceIndex};b={identifier}"
    return f"ns={node_id.NamespaceIndex};i={node_id.Identifier}"


def browse(
    endpoint: str,
    node: str = OBJECTS,
    *,
    depth: int = DEFAULT_DEPTH,
    include_server: bool = False,
    timeout: float = DEFAULT_TIMEOUT,
    security: Mapping[str, str] | None = None,
) -> Listing:
    """The Listing of the variables under node, down to depth levels. Every request to the
    server waits at most timeout seconds. security: the source ops' connection keys
    ("securityMode", "securityPolicy", "pkiDir", "username", "passwordEnv", "passwordFile"), none
    for an anonymous connection without security. Raises ArgumentError for an endpoint that is
    no opc.tcp:// address, a node that is no node id or security keys that cannot be used
    together, BrowseError when the server cannot be reached, does not answer, refuses the
    connection or has no such node. Runs an event loop of its own, so it is called from code
    that runs none."""
    if depth < 1:
        raise ArgumentError(f"the depth must be at least 1, not {depth}")
    url = _connect_url(endpoint)
    start = parse_node_id(node)
    plan = _secure_plan(endpoint, security or {})
    # asyncua logs what it copes with itself (a session time-out it had to accept, a failed
    # connect) on standard error; what matters here is reported by the exceptions.
    with _quiet("asyncua"):
        return asyncio.run(
            _browse(endpoint, url, start, depth, include_server, timeout, plan),
        )


def endpoints(endpoint: str) -> list["ServerEndpoint"]:
    """The endpoints the server at endpoint offers: a dict each with "url", "securityMode",
    "securityPolicy", "logins" and "securityLevel". Raises ArgumentError or BrowseError as
    `browse` does."""
    _connect_url(endpoint)
    from velsarin import _session

    try:
        return _session.server_endpoints(endpoint, OP)
    except RuntimeError:
        reason = endpoint_probe.hint(endpoint, terms=endpoint_probe.OPTION_TERMS)
        raise BrowseError(f"cannot browse {endpoint}: {reason}") from None


def endpoint_table(offered: Iterable["ServerEndpoint"]) -> list[str]:
    """The lines of a table of offered endpoints, strongest first as the server rates them,
    and where it rates them alike, encrypted before signed, the stronger policy first."""
    lines = [("MODE", "POLICY", "LOGINS", "URL")]
    modes = ["SignAndEncrypt", "Sign", "None"]
    policies = ["Aes256_Sha256_RsaPss", "Basic256Sha256", "Aes128_Sha256_RsaOaep"]

    def strength(e: "ServerEndpoint") -> tuple[int, int, int]:
        mode, policy = e["securityMode"], e["securityPolicy"]
        return (
            -e["securityLevel"],
            modes.index(mode) if mode in modes else len(modes),
            policies.index(policy) if policy in policies else len(policies),
        )

    for e in sorted(offered, key=strength):
        policy = "" if e["securityMode"] == "None" else e["securityPolicy"]
        lines.append((e["securityMode"], policy, ", ".join(e["logins"]), e["url"]))
    return _aligned(lines)


OP = "browse"  # how the source ops' connecting code names this caller in its messages
# The source ops' keys as this command's options, for their messages.
OPTION_NAMES = {
    "securityMode": "--security-mode",
    "securityPolicy": "--security-policy",
    "pkiDir": "--pki-dir",
    "username": "--username",
    "passwordEnv": "--password-env",
    "passwordFile": "--password-file",
}
_KEY_WORD = re.compile(r"\b(" + "|".join(OPTION_NAMES) + r")\b")


def _in_option_terms(message: str) -> str:
    return _KEY_WORD.sub(lambda found: OPTION_NAMES[found[1]], message)


def _secure_plan(endpoint: str, security: Mapping[str, str]) -> "SecurePlan | None":
    """What the source ops would connect with (velsarin._session.secure_plan), or None for an
    anonymous connection without security; their errors as this module's."""
    if not security:
        return None
    from velsarin import _session

    prefix = f"{OP}: connect failed for endpoint {endpoint}"
    try:
        return _session.secure_plan({"endpoint": endpoint, **security}, OP)
    except (ValueError, TypeError) as error:
        reason = _in_option_terms(str(error).removeprefix(f"{OP}: "))
        raise ArgumentError(f"cannot browse {endpoint}: {reason}") from None
    except RuntimeError as error:
        text = str(error)
        if text == prefix:  # the server could not be asked: the probe says why
            reason = endpoint_probe.hint(endpoint, terms=endpoint_probe.OPTION_TERMS)
        else:
            reason = _in_option_terms(text.removeprefix(prefix + ": ").removeprefix(f"{OP}: "))
        raise BrowseError(f"cannot browse {endpoint}: {reason}") from None


def _connect_url(endpoint: str) -> str:
    host, port = endpoint_probe.host_and_port(endpoint)
    if host is None:
        raise ArgumentError(f"cannot browse {endpoint}: not an {endpoint_probe.SCHEME}:// address")
    url = urllib.parse.urlsplit(endpoint)
    if url.port is None:  # asyncua has no default port
        url = url._replace(netloc=f"{url.netloc}:{port}")
    return urllib.parse.urlunsplit(url)


@contextlib.contextmanager
def _quiet(logger_name: str) -> Iterator[None]:
    logger = logging.getLogger(logger_name)
    level = logger.level
    logger.setLevel(logging.CRITICAL + 1)
    try:
        yield
    finally:
        logger.setLevel(level)


async def _browse(
    endpoint: str,
    url: str,
    start: ua.NodeId,
    depth: int,
    include_server: bool,
    timeout: float,
    plan: "SecurePlan | None",
) -> Listing:
    client = Client(url, timeout=timeout)
    try:
        if plan is not None:
            await _secure(client, plan)
        await client.connect()
    except Exception as error:
        reason = _connect_failure(endpoint, error, timeout, plan)
        raise BrowseError(f"cannot browse {endpoint}: {reason}") from None
    try:
        return await _listing(client, endpoint, start, depth, include_server)
    except _TIMEOUTS:
        raise BrowseError(
            f"cannot browse {endpoint}: the server sent no answer within {timeout:g} s"
        ) from None
    except (ua.UaError, OSError, ConnectionError) as error:
        raise BrowseError(f"cannot browse {endpoint}: {error}") from None
    finally:
        await _disconnect(client, timeout)


_POLICIES = {
    "Basic256Sha256": "SecurityPolicyBasic256Sha256",
    "Aes128_Sha256_RsaOaep": "SecurityPolicyAes128Sha256RsaOaep",
    "Aes256_Sha256_RsaPss": "SecurityPolicyAes256Sha256RsaPss",
}
# What the server says when it will not have the client's certificate, or its login.
_CERTIFICATE_REFUSED = {
    "BadSecurityChecksFailed",
    "BadCertificateUntrusted",
    "BadCertificateInvalid",
    "BadCertificateUriInvalid",
    "BadCertificateUseNotAllowed",
    "BadCertificateTimeInvalid",
    "BadCertificateChainIncomplete",
    "BadNoValidCertificates",
}
_LOGIN_REFUSED = {"BadUserAccessDenied", "BadIdentityTokenInvalid", "BadIdentityTokenRejected"}


async def _secure(client: Client, plan: "SecurePlan") -> None:
    """Sets the client up as the plan says: the certificate, the mode and policy chosen, the
    server certificate that was found trusted, the login (whose password asyncua encrypts for
    the server's certificate on an unsecured channel)."""
    from asyncua.crypto import security_policies

    client.application_uri = plan["applicationUri"]
    if plan["securityMode"] != "None":
        await client.set_security(
            getattr(security_policies, _POLICIES[plan["securityPolicy"]]),
            plan["certificate"],
            plan["privateKey"],
            server_certificate=plan["serverCertificate"],
            mode=getattr(ua.MessageSecurityMode, plan["securityMode"]),
        )
    if plan["username"] is not None:
        client.set_user(plan["username"])
        client.set_password(plan["password"])


def _connect_failure(
    endpoint: str, error: Exception, timeout: float, plan: "SecurePlan | None" = None
) -> str:
    if plan is not None and isinstance(error, ua.UaStatusCodeError):
        name = _status_name(ua.StatusCode(error.code))
        if name in _LOGIN_REFUSED:
            return "user name or password rejected"
        if name in _CERTIFICATE_REFUSED:
            return f"certificate not trusted by the server (give it {plan['certificate']})"
        return name
    reason = endpoint_probe.hint(endpoint, terms=endpoint_probe.OPTION_TERMS)
    if isinstance(error, _TIMEOUTS) and reason.startswith("the server accepted the connection"):
        return f"the server accepted the connection but sent no answer within {timeout:g} s"
    return reason


async def _disconnect(client: Client, timeout: float) -> None:
    try:
        await asyncio.wait_for(client.disconnect(), timeout)
    except Exception:
        # A server that stopped answering leaves nothing to close politely.
        client.disconnect_socket()


async def _listing(
    client: Client, endpoint: str, start: ua.NodeId, depth: int, include_server: bool
) -> Listing:
    (start_class,) = await _read(client, [(start, ua.AttributeIds.NodeClass)])
    if start_class.StatusCode.is_bad():
        if start_class.StatusCode.value == ua.StatusCodes.BadNodeIdUnknown:
            raise BrowseError(
                f"cannot browse {endpoint}: the server has no node {node_id_text(start)}"
            )
        raise BrowseError(
            f"cannot browse {endpoint}: {node_id_text(start)}: {_status_name(start_class.StatusCode)}"
        )
    root = _Entry(start, 0, "", ua.NodeClass(start_class.Value.Value))
    if root.node_class == ua.NodeClass.Variable:
        (name,) = await _read(client, [(start, ua.AttributeIds.DisplayName)])
        root.name = name.Value.Value.Text if name.StatusCode.is_good() else ""
    server = parse_node_id(SERVER_OBJECT)
    seen = {start}
    server_left_out = False
    frontier = [root]
    # Level by level, one request for the whole level; the listing is put in tree order after.
    for level in range(1, depth + 1):
        found = await _children(client, [entry.node_id for entry in frontier])
        next_frontier = []
        for entry, references in zip(frontier, found, strict=True):
            entry.opened = True
            for reference in references:
                if reference.NodeId == server and not include_server:
                    server_left_out = True
                    continue
                if reference.NodeId in seen:  # met by another path, listed once
                    continue
                seen.add(reference.NodeId)
                name = reference.DisplayName.Text or reference.BrowseName.Name or ""
                child = _Entry(reference.NodeId, level, name, reference.NodeClass)
                entry.children.append(child)
                next_frontier.append(child)
        frontier = next_frontier
    entries = list(_descendants(root))
    if root.node_class == ua.NodeClass.Variable:
        entries.insert(0, root)
    variables = [e for e in entries if e.node_class == ua.NodeClass.Variable]
    await _read_variables(client, variables)
    rows = [_row(entry) for entry in entries]
    return Listing(endpoint, node_id_text(start), depth, rows, server_left_out)


def _row(entry: "_Entry") -> Row:
    node_id = node_id_text(entry.node_id)
    if entry.node_class == ua.NodeClass.Variable:
        return Row(
            entry.level, entry.name, node_id, "Variable", entry.data_type, entry.value, entry.status
        )
    return Row(entry.level, entry.name, node_id, "Object", opened=entry.opened)


@dataclasses.dataclass(eq=False)
class _Entry:
    node_id: ua.NodeId
    level: int
    name: str
    node_class: ua.NodeClass
    opened: bool = False
    children: list["_Entry"] = dataclasses.field(default_factory=list)
    data_type: str = ""
    value: str | None = ""
    status: str | None = None


def _descendants(entry: _Entry) -> Iterator[_Entry]:
    """entry's descendants in tree order, without objects that hold no variable (those that
    were browsed and found empty)."""
    for child in entry.children:
        below = list(_descendants(child))
        if child.node_class == ua.NodeClass.Object and child.opened and not below:
            continue
        yield child
        yield from below


async def _children(
    client: Client, node_ids: Sequence[ua.NodeId]
) -> list[list[ua.ReferenceDescription]]:
    """For each node, the references to the objects and variables right under it (none for a
    node that cannot be browsed)."""
    found = []
    for chunk in _chunks(node_ids):
        params = ua.BrowseParameters()
        params.RequestedMaxReferencesPerNode = 0
        for node_id in chunk:
            description = ua.BrowseDescription()
            description.NodeId = node_id
            description.BrowseDirection = ua.BrowseDirection.Forward
            description.ReferenceTypeId = ua.NodeId(ua.ObjectIds.HierarchicalReferences)
            description.IncludeSubtypes = True
            description.NodeClassMask = ua.NodeClass.Object | ua.NodeClass.Variable
            description.ResultMask = ua.BrowseResultMask.All
            params.NodesToBrowse.append(description)
        for result in _all_answered(chunk, await client.uaclient.browse(params)):
            references = list(result.References) if result.StatusCode.is_good() else []
            while result.StatusCode.is_good() and result.ContinuationPoint:
                more = ua.BrowseNextParameters()
                more.ContinuationPoints = [result.ContinuationPoint]
                (result,) = _all_answered([more], await client.uaclient.browse_next(more))
                if result.StatusCode.is_good():
                    references.extend(result.References)
            found.append(references)
    return found


async def _read(
    client: Client, pairs: Sequence[tuple[ua.NodeId, ua.AttributeIds]]
) -> list[ua.DataValue]:
    """The DataValues of (node id, attribute) pairs, with their status, in as few requests as
    the server's limits allow."""
    values = []
    for chunk in _chunks(pairs):
        params = ua.ReadParameters()
        for node_id, attribute in chunk:
            params.NodesToRead.append(ua.ReadValueId(NodeId=node_id, AttributeId=attribute))
        values.extend(_all_answered(chunk, await client.uaclient.read(params)))
    return values


async def _read_variables(client: Client, entries: Sequence[_Entry]) -> None:
    """Fills in data_type, value and status of the variables' entries."""
    pairs = []
    for entry in entries:
        pairs += [(entry.node_id, ua.AttributeIds.Value), (entry.node_id, ua.AttributeIds.DataType)]
    read = await _read(client, pairs)
    type_ids = [kind.Value.Value if kind.StatusCode.is_good() else None for kind in read[1::2]]
    names = await _type_names(client, {t for t in type_ids if t is not None})
    for entry, value, type_id in zip(entries, read[0::2], type_ids, strict=True):
        variant = None if value.StatusCode.is_bad() else value.Value
        type_name = names.get(type_id) if type_id is not None else None
        if type_name is None and variant is not None:
            type_name = variant.VariantType.name
        is_array = variant is not None and isinstance(variant.Value, list)
        entry.data_type = (type_name or "") + "[]" * is_array
        if variant is None:
            entry.value, entry.status = None, _status_name(value.StatusCode)
        else:
            entry.value = shown(variant.Value, variant.VariantType)
            if not value.StatusCode.is_good():
                entry.status = _status_name(value.StatusCode)


async def _type_names(client: Client, type_ids: Iterable[ua.NodeId]) -> dict[ua.NodeId, str]:
    """The names of data types: the standard ones known here, the others read from the server
    (their browse names)."""
    names = {}
    others = []
    for type_id in type_ids:
        if type_id.NamespaceIndex == 0 and type_id.Identifier in ua.ObjectIdNames:
            names[type_id] = ua.ObjectIdNames[type_id.Identifier]
        else:
            others.append(type_id)
    read = await _read(client, [(t, ua.AttributeIds.BrowseName) for t in others])
    for type_id, name in zip(others, read, strict=True):
        names[type_id] = (
            name.Value.Value.Name if name.StatusCode.is_good() else node_id_text(type_id)
        )
    return names


def _status_name(status: ua.StatusCode) -> str:
    # The low bits carry details (overflow, limits) that are not part of the name.
    return ua.StatusCode(status.value & 0xFFFF0000).name


def _all_answered(asked: Sized, results: list[_T]) -> list[_T]:
    if len(results) != len(asked):
        raise ua.UaError(f"the server answered {len(results)} of {len(asked)} requests")
    return results


def _chunks(items: Sequence[_T]) -> Iterator[Sequence[_T]]:
    for at in range(0, len(items), NODES_PER_REQUEST):
        yield items[at : at + NODES_PER_REQUEST]


def shown(value: object, variant_type: ua.VariantType | None = None) -> str:
    """A value as the table shows it: numbers as Python writes them (a Float with the fewest
    digits that give it back), text in double quotes, arrays in brackets, null for no value."""
    if isinstance(value, list):
        return "[" + ", ".join(shown(item, variant_type) for item in value) + "]"
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, float):
        return _float32_text(value) if variant_type == ua.VariantType.Float else repr(value)
    if isinstance(value, str):
        return json.dumps(value, ensure_ascii=False)
    if isinstance(value, (bytes, bytearray)):
        return "0x" + bytes(value).hex()
    if isinstance(value, datetime.datetime):
        return value.isoformat()
    if isinstance(value, ua.LocalizedText):
        return json.dumps(value.Text or "", ensure_ascii=False)
    if isinstance(value, ua.QualifiedName):
        return value.to_string()
    if isinstance(value, ua.NodeId):
        return node_id_text(value)
    if isinstance(value, ua.StatusCode):
        return _status_name(value)
    if isinstance(value, ua.Variant):
        return shown(value.Value, value.VariantType)
    if isinstance(value, enum.Enum):
        return value.name
    if dataclasses.is_dataclass(value):  # a structure: its fields, by name
        fields = (f"{f.name}: {shown(getattr(value, f.name))}" for f in dataclasses.fields(value))
        return "{" + ", ".join(fields) + "}"
    return str(value)


def _float32_text(value: float) -> str:
    if not math.isfinite(value):
        return repr(value)
    for digits in range(1, 10):
        text = f"{value:.{digits}g}"
        if struct.unpack("f", struct.pack("f", float(text)))[0] == value:
            return repr(float(text))
    return repr(value)


def table(listing: Listing) -> list[str]:
    """The lines of the listing's table: a header, then a line per row, objects as headings
    ("NAME/", "NAME/..." when not opened) over their variables, indented by level."""
    top = min((row.level for row in listing.rows), default=1)
    lines = [("NAME", "NODE ID", "TYPE", "VALUE")]
    for row in listing.rows:
        indent = "  " * (row.level - top)
        if row.node_class == "Object":
            mark = "/" if row.opened else "/..."
            lines.append((indent + row.name + mark, row.node_id, "", ""))
        else:
            lines.append((indent + row.name, row.node_id, row.data_type, _value_cell(row)))
    return _aligned(lines)


def _value_cell(row: Row) -> str:
    if row.value is None:
        return f"no value: {row.status}"
    text = row.value
    if len(text) > VALUE_WIDTH:
        text = text[: VALUE_WIDTH - 3] + "..."
    return text if row.status is None else f"{text} ({row.status})"


def _aligned(lines: Sequence[tuple[str, str, str, str]]) -> list[str]:
    """Rows of four cells as text lines, each column as wide as its widest cell, the last left
    as it is."""
    widths = [max(len(line[column]) for line in lines) for column in range(3)]
    return [
        "  ".join(
            cell.ljust(width) for cell, width in zip(line, [*widths, 0], strict=True)
        ).rstrip()
        for line in lines
    ]


def notes(listing: Listing) -> list[str]:
    """What the table leaves out, a line each."""
    found = []
    if listing.server_left_out:
        found.append(
            f"left out the Server object ({SERVER_OBJECT}) and its diagnostics variables; "
            "--include-server lists them"
        )
    if any(not row.opened for row in listing.rows):
        found.append(
            f"objects marked /... lie at --depth {listing.depth} and were not opened: "
            "give a larger --depth, or browse one of them as NODE"
        )
    return found


def print_listing(listing: Listing, file: TextIO | None = None) -> bool:
    """Prints the listing's table, or a line saying that it found no variables. A reader that
    goes away before the end (`flenmor browse ... | head -3`) has what it wanted: the rest is
    dropped without a word, and False returned."""
    file = sys.stdout if file is None else file
    lines = (
        table(listing)
        if listing.rows
        else [f"no variables under {listing.node} down to --depth {listing.depth}"]
    )
    try:
        for line in lines:
            print(line, file=file)
        file.flush()
    except BrokenPipeError:
        # Python flushes standard output once more as it exits: pointed at /dev/null, that
        # flush cannot fail with a traceback.
        with contextlib.suppress(OSError, ValueError):
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, file.fileno())
            os.close(devnull)
        return False
    return True
