"""`flenmor browse`: the variables of an OPC UA server with their node ids, data types and values
(velsarin.browse), against the simulated meter and the asyncua meter."""

import contextlib
import hashlib

import pytest

from conftest import (
    ROOT,
    child_env,
    ph_meter_sim,
    run_python,
    running_child,
    running_python,
    secured_sim,
)
from velsarin import browse

SERVER_NOTE = (
    "flenmor: note: left out the Server object (ns=0;i=2253) and its diagnostics variables; "
    "--include-server lists them"
)


def depth_note(depth):
    return (
        f"flenmor: note: objects marked /... lie at --depth {depth} and were not opened: give a "
        "larger --depth, or browse one of them as NODE"
    )


def flenmor_browse(*args, env=None):
    return run_python("-m", "flenmor", "browse", *args, env=env)


# The simulator started with --ph 6.5 --temperature 19.3: its Float holds the single-precision
# 19.3 (19.299999237...), shown with the digits that give it back.
METER_ROWS = [
    "  pH                ns=2;s=MarleskMeter01.pH                Double  6.5",
    "  temperature       ns=2;s=MarleskMeter01.temperature       Double  19.3",
    "  temperatureFloat  ns=2;s=MarleskMeter01.temperatureFloat  Float   19.3",
    "  statusCode        ns=2;s=MarleskMeter01.statusCode        Int32   0",
]
HEADER = "NAME                NODE ID                                 TYPE    VALUE"


@pytest.mark.parametrize(
    "args, stdout, stderr",
    [
        pytest.param(
            [],
            [HEADER, "MarleskMeter01/     ns=2;s=MarleskMeter01", *METER_ROWS],
            [SERVER_NOTE],
            id="default",
        ),
        pytest.param(
            ["--depth", "1"],
            [
                "NAME                NODE ID                TYPE  VALUE",
                "Aliases/...         ns=0;i=23470",
                "Locations/...       ns=0;i=31915",
                "MarleskMeter01/...  ns=2;s=MarleskMeter01",
            ],
            [SERVER_NOTE, depth_note(1)],
            id="depth 1",
        ),
        # Locations, opened and found empty, is left out; Aliases' objects lie at the limit.
        pytest.param(
            ["--depth", "2"],
            [
                HEADER,
                "Aliases/            ns=0;i=23470",
                "  Topics/...        ns=0;i=23488",
                "  TagVariables/...  ns=0;i=23479",
                "MarleskMeter01/     ns=2;s=MarleskMeter01",
                *METER_ROWS,
            ],
            [SERVER_NOTE, depth_note(2)],
            id="depth 2",
        ),
        pytest.param(
            ["ns=2;s=MarleskMeter01", "--depth", "1"],
            [
                "NAME              NODE ID                                 TYPE    VALUE",
                *(row[2:] for row in METER_ROWS),
            ],
            [],
            id="an object as NODE",
        ),
        pytest.param(
            ["ns=2;s=MarleskMeter01.pH"],
            [
                "NAME  NODE ID                   TYPE    VALUE",
                "pH    ns=2;s=MarleskMeter01.pH  Double  6.5",
            ],
            [],
            id="a variable as NODE",
        ),
    ],
)
def test_lists_the_simulated_meter(ph_meter, args, stdout, stderr):
    done = flenmor_browse(ph_meter("--ph", "6.5", "--temperature", "19.3"), *args)
    assert (done.returncode, done.stdout.splitlines(), done.stderr.splitlines()) == (
        0,
        stdout,
        stderr,
    )


# `flenmor browse ... | head -3`: the reader gone before the listing is written (here before the
# command even starts) ends it quietly, without a BrokenPipeError traceback.
def test_a_reader_that_stops_reading_ends_the_listing_quietly(ph_meter):
    endpoint = ph_meter()
    with running_python("-m", "flenmor", "browse", endpoint) as process:
        process.stdout.close()
        errors = process.stderr.read()
        assert (process.wait(), errors.splitlines()) == (0, [SERVER_NOTE])


def test_lists_values_of_other_types_and_the_status_of_a_failed_read(asyncua_meter):
    _, endpoint = asyncua_meter
    done = flenmor_browse(endpoint, "ns=2;s=MarleskMeter01")
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.splitlines() == [
        "NAME         NODE ID                            TYPE      VALUE",
        "pH           ns=2;s=MarleskMeter01.pH           Double    7.1",
        "temperature  ns=2;s=MarleskMeter01.temperature  Double    21.5",
        'text         ns=2;s=MarleskMeter01.text         String    "7.1"',
        "flag         ns=2;s=MarleskMeter01.flag         Boolean   true",
        "count        ns=2;s=MarleskMeter01.count        Int64     7",
        "series       ns=2;s=MarleskMeter01.series       Double[]  [7.2, 7.3]",
        "single       ns=2;s=MarleskMeter01.single       Double[]  [7.2]",
        "nothing      ns=2;s=MarleskMeter01.nothing      Null      null",
        "failing      ns=2;s=MarleskMeter01.failing      Double    no value: BadSensorFailure",
        "uncertain    ns=2;s=MarleskMeter01.uncertain    Double    6.9 (UncertainLastUsableValue)",
    ]


def test_rows_of_the_asyncua_meter_under_the_objects_folder(asyncua_meter):
    _, endpoint = asyncua_meter
    listing = browse.browse(endpoint)
    others = ["text", "flag", "count", "series", "single", "nothing", "failing", "uncertain"]
    assert [(row.level, row.name) for row in listing.rows] == [
        (1, "Aliases"),
        (2, "LastChange"),
        (1, "MarleskMeter01"),
        *((2, name) for name in ["pH", "temperature", *others]),
        (1, "MarleskMeter02"),
        (2, "pH"),
        (2, "temperature"),
    ]
    assert listing.server_left_out
    meter01, failing = listing.rows[2], listing.rows[11]
    assert meter01 == browse.Row(1, "MarleskMeter01", "ns=2;s=MarleskMeter01", "Object")
    assert failing == browse.Row(
        2,
        "failing",
        "ns=2;s=MarleskMeter01.failing",
        "Variable",
        "Double",
        None,
        "BadSensorFailure",
    )
    assert listing.rows[-3:] == [
        browse.Row(1, "MarleskMeter02", "ns=2;s=MarleskMeter02", "Object"),
        browse.Row(2, "pH", "ns=2;s=MarleskMeter02.pH", "Variable", "Double", "7.1"),
        browse.Row(
            2, "temperature", "ns=2;s=MarleskMeter02.temperature", "Variable", "Double", "21.5"
        ),
    ]


def test_the_server_object_is_listed_when_asked_for(ph_meter):
    endpoint = ph_meter()
    listing = browse.browse(endpoint, include_server=True, depth=2)
    ids = [row.node_id for row in listing.rows]
    at = ids.index("ns=0;i=2253")
    assert listing.rows[at] == browse.Row(1, "Server", "ns=0;i=2253", "Object")
    assert not listing.server_left_out and browse.notes(listing) == [
        depth_note(2).removeprefix("flenmor: note: ")
    ]
    namespaces = listing.rows[ids.index("ns=0;i=2255")]
    assert (namespaces.level, namespaces.name, namespaces.data_type) == (
        2,
        "NamespaceArray",
        "String[]",
    )
    assert ids.index("ns=0;i=2255") > at
    assert namespaces.value.startswith('["http://opcfoundation.org/UA/", "urn:')
    assert namespaces.value.endswith(', "urn:marlesk:ph-meter"]')
    # The table cuts the long value short.
    line = next(line for line in browse.table(listing) if "ns=0;i=2255" in line)
    assert line.endswith("  " + namespaces.value[: browse.VALUE_WIDTH - 3] + "...")

    # Browsed from, the Server object needs no option.
    listing = browse.browse(endpoint, "ns=0;i=2253", depth=1)
    assert [row for row in listing.rows if row.node_id == "ns=0;i=2255"] == [
        browse.Row(1, "NamespaceArray", "ns=0;i=2255", "Variable", "String[]", namespaces.value)
    ]


@contextlib.contextmanager
def endpoint_of(target, request):
    """An endpoint of the kind that target names, while it serves."""
    if target == "the simulator":
        yield request.getfixturevalue("ph_meter")()
    elif target == "nothing":
        yield f"opc.tcp://127.0.0.1:{ph_meter_sim.free_port()}/MarleskServer"
    elif target == "a silent server":
        endpoint, accepted = request.getfixturevalue("silent_server")
        yield endpoint
        assert accepted  # it did connect: the silence made it fail
    elif target == "a server that wants a login":
        with running_child("asyncua_meter", ph_meter_sim.free_port(), "login") as (_, endpoint):
            yield endpoint
    else:
        yield target


ACCEPTED_BUT = "the server accepted the connection but"


@pytest.mark.parametrize(
    "target, args, status, message",
    [
        (
            "nothing",
            [],
            1,
            "flenmor: cannot browse {endpoint}: nothing listens at 127.0.0.1:{port}",
        ),
        (
            "opc.tcp://no-such-host.invalid:4840/MarleskServer",
            [],
            1,
            "flenmor: cannot browse {endpoint}: host not found",
        ),
        (
            "a silent server",
            ["--timeout", "1"],
            1,
            f"flenmor: cannot browse {{endpoint}}: {ACCEPTED_BUT} sent no answer within 1 s",
        ),
        (
            "a server that wants a login",
            [],
            1,
            "flenmor: cannot browse {endpoint}: the server takes no anonymous login (it takes "
            "UserName): give --username with --password-env or --password-file, and --pki-dir",
        ),
        (
            "the simulator",
            ["ns=2;s=MarleskMeter09"],
            1,
            "flenmor: cannot browse {endpoint}: the server has no node ns=2;s=MarleskMeter09",
        ),
        (
            "http://127.0.0.1:4840/MarleskServer",
            [],
            2,
            "flenmor: error: cannot browse {endpoint}: not an opc.tcp:// address",
        ),
        (
            "opc.tcp://:4840/MarleskServer",
            [],
            2,
            "flenmor: error: cannot browse {endpoint}: not an opc.tcp:// address",
        ),
        (
            "the simulator",
            ["ns=2,s=MarleskMeter01.pH"],
            2,
            "flenmor: error: not a node id: 'ns=2,s=MarleskMeter01.pH' (its forms: "
            f"{browse.NODE_ID_FORMS})",
        ),
    ],
)
def test_errors(request, target, args, status, message):
    with endpoint_of(target, request) as endpoint:
        done = flenmor_browse(endpoint, *args)
    port = endpoint.rpartition(":")[2].partition("/")[0]
    assert (done.returncode, done.stdout, done.stderr) == (
        status,
        "",
        message.format(endpoint=endpoint, port=port) + "\n",
    )


@pytest.mark.parametrize(
    "text, shown",
    [
        ("i=85", "ns=0;i=85"),
        ("ns=0;i=85", "ns=0;i=85"),
        ("ns=65535;i=4294967295", "ns=65535;i=4294967295"),
        ("ns=2;s=MarleskMeter01.pH", "ns=2;s=MarleskMeter01.pH"),
        ("ns=2;s=a;b=c", "ns=2;s=a;b=c"),  # a string identifier takes the rest
        (
            "ns=1;g=09087e75-8e5e-499b-954f-f2a9603db28a",
            "ns=1;g=09087e75-8e5e-499b-954f-f2a9603db28a",
        ),
        ("ns=3;b=AAEC", "ns=3;b=AAEC"),
    ],
)
def test_node_ids_read_and_written_back(text, shown):
    assert browse.node_id_text(browse.parse_node_id(text)) == shown


@pytest.mark.parametrize(
    "text",
    [
        "",
        "85",
        "Objects",
        "ns=2",
        "ns=2;",
        "ns=2;x=1",
        "i=",
        "i=-1",
        "i=0x55",
        "i=4294967296",
        "ns=65536;i=85",
        "ns=a;i=85",
        "ns=2;s=",
        "ns=1;g=09087e75",
        "ns=3;b=",
        "ns=3;b=not base64!",
        "nsu=urn:marlesk:ph-meter;s=MarleskMeter01",
    ],
)
def test_texts_that_are_no_node_ids(text):
    with pytest.raises(browse.ArgumentError) as raised:
        browse.parse_node_id(text)
    assert str(raised.value) == f"not a node id: {text!r} (its forms: {browse.NODE_ID_FORMS})"


def test_run_and_check_need_no_asyncua(tmp_path):
    # An asyncua that cannot be imported: only browse imports it.
    (tmp_path / "asyncua.py").write_text("raise ImportError('no asyncua here')\n")
    env = child_env([tmp_path])
    pipeline = ROOT / "examples" / "signal.json"
    for command in (["check", pipeline], ["run", pipeline, "--repeat", "1"]):
        done = run_python("-m", "flenmor", *command, env=env, cwd=tmp_path)
        assert (done.returncode, "asyncua" in done.stderr) == (0, False), command
    # The stand-in is what the children import.
    done = flenmor_browse("opc.tcp://127.0.0.1:4840/MarleskServer", env=env)
    assert done.stderr.endswith("ImportError: no asyncua here\n")


# ---------------------------------------------------------------------------------------------
# Secured servers: the options of the sources' keys


def test_lists_the_endpoints_of_a_secured_server(tmp_path):
    with secured_sim(tmp_path / "server", "--policies", "Basic256Sha256") as (_, endpoint):
        done = flenmor_browse(endpoint, "--endpoints")
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.splitlines() == [
        "MODE            POLICY          LOGINS     URL",
        f"SignAndEncrypt  Basic256Sha256  Anonymous  {endpoint}",
        f"Sign            Basic256Sha256  Anonymous  {endpoint}",
    ]


@pytest.mark.parametrize("mode", ["Sign", "SignAndEncrypt"])
def test_browses_a_secured_server(trusting_pkis, mode):
    client_pki, server_pki = trusting_pkis
    with secured_sim(server_pki) as (_, endpoint):
        done = flenmor_browse(
            endpoint, "ns=2;s=MarleskMeter01", "--security-mode", mode, "--pki-dir", client_pki
        )
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.splitlines()[1:3] == [
        "pH                ns=2;s=MarleskMeter01.pH                Double  7.1",
        "temperature       ns=2;s=MarleskMeter01.temperature       Double  21.5",
    ]


@pytest.mark.parametrize(
    "options, status, message",
    [
        (
            ["--security-mode", "Sign"],
            2,
            "flenmor: error: cannot browse {endpoint}: --security-mode Sign needs --pki-dir, the "
            "folder of the client's certificate (own/) and of the server certificates it trusts "
            "(trusted/)",
        ),
        (
            ["--security-mode", "Sign", "--pki-dir", "{pki}", "--username", "meter"],
            2,
            "flenmor: error: cannot browse {endpoint}: --username needs --password-env or "
            "--password-file (one of them)",
        ),
        (
            ["--security-mode", "Sign", "--pki-dir", "{pki}"],
            1,
            "flenmor: cannot browse {endpoint}: the server's certificate is not trusted "
            "(BadCertificateUntrusted); it was written to {pki}/rejected/{thumbprint}.der. If it "
            "is the server's, trust it: mv '{pki}/rejected/{thumbprint}.der' '{pki}/trusted/'",
        ),
        (
            [],
            1,
            "flenmor: cannot browse {endpoint}: the server offers no endpoint without security, "
            "only Sign Basic256Sha256, SignAndEncrypt Basic256Sha256: give --security-mode and "
            "--pki-dir",
        ),
    ],
)
def test_secured_server_errors(tmp_path, options, status, message):
    pki = tmp_path / "client"
    with secured_sim(tmp_path / "server", "--policies", "Basic256Sha256") as (process, endpoint):
        thumbprint = hashlib.sha1(process.certificate.read_bytes()).hexdigest().upper()
        done = flenmor_browse(endpoint, *(option.format(pki=pki) for option in options))
    assert (done.returncode, done.stdout) == (status, "")
    assert done.stderr.splitlines()[-1] == message.format(
        endpoint=endpoint, pki=pki, thumbprint=thumbprint
    )
