"""The simulated pH meter (native/tools/ph_meter_sim.cpp): start-up, refusals, shutdown, its signal, its
settling step, its session count, a plant of several meters, and its security and logins (with
the secured asyncua server that the client tests use beside it)."""

import asyncio
import contextlib
import ipaddress
import math
import signal
import socket
import stat
import subprocess
import time

import pytest
from asyncua import Client, ua
from asyncua.crypto import security_policies
from cryptography import x509
from cryptography.hazmat.primitives.serialization import load_der_private_key

import flenmor
import velsarin._ostrevan  # noqa: F401
from conftest import ASYNCUA_METER_PASSWORD, ASYNCUA_METER_USER, ph_meter_sim
from labkit import certificates


def run_sim(*args):
    return subprocess.run(
        [str(ph_meter_sim.binary()), *args], capture_output=True, text=True, timeout=30
    )


def test_ready_line_names_the_endpoint(ph_meter):
    port = ph_meter_sim.free_port()
    assert ph_meter(port=port) == f"opc.tcp://127.0.0.1:{port}/MarleskServer"


@pytest.mark.parametrize("holder", ["simulator", "plain socket"])
def test_port_taken_refused(ph_meter, holder):
    with socket.create_server(("127.0.0.1", 0)) as plain:
        if holder == "plain socket":
            port = plain.getsockname()[1]
        else:
            port = int(ph_meter().rsplit(":", 1)[1].split("/")[0])
        result = run_sim("--port", str(port))
    assert (result.returncode, result.stdout, result.stderr) == (
        1,
        "",
        f"ph_meter_sim: port {port} on 127.0.0.1 is already in use\n",
    )


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT])
def test_stops_cleanly_on_signal(signum):
    process, endpoint = ph_meter_sim.start()
    try:
        flenmor.call("opcua_ph_source", {"endpoint": endpoint})  # one client served first
        process.send_signal(signum)
        assert process.wait(30) == 0
    finally:
        ph_meter_sim.stop(process)


POLICY_NAMES = "Basic256Sha256, Aes128_Sha256_RsaOaep and Aes256_Sha256_RsaPss"


@pytest.mark.parametrize(
    "args, message",
    [
        (["--port", "0"], "--port needs a whole number from 1 to 65535, not '0'"),
        (["--port", "65536"], "--port needs a whole number from 1 to 65535, not '65536'"),
        (["--port", "48.5"], "--port needs a whole number from 1 to 65535, not '48.5'"),
        (["--ph", "seven"], "--ph needs a finite number, not 'seven'"),
        (["--temperature", "nan"], "--temperature needs a finite number, not 'nan'"),
        (["--rate", "0"], "--rate needs a number above 0 and at most 1000, not '0'"),
        (["--ph"], "--ph needs a value"),
        (["--verbose"], "unknown argument '--verbose'"),
        (["--step-to", "nan"], "--step-to needs a finite number, not 'nan'"),
        (["--step-to"], "--step-to needs a value"),
        (
            ["--step-to", "4", "--step-at", "-0.5"],
            "--step-at needs a number of seconds, 0 or more, not '-0.5'",
        ),
        (["--step-to", "4", "--step-at", "inf"], "--step-at needs a finite number, not 'inf'"),
        (
            ["--step-to", "4", "--settle", "0"],
            "--settle needs a number of seconds above 0, not '0'",
        ),
        (
            ["--step-to", "4", "--settle", "-3"],
            "--settle needs a number of seconds above 0, not '-3'",
        ),
        (["--step-to", "4", "--settle", "1e999"], "--settle needs a finite number, not '1e999'"),
        (["--step-at", "1"], "--step-at needs --step-to"),
        (["--settle", "2", "--step-at", "1", "--ph", "6"], "--settle needs --step-to"),
        (["--meters", "0"], "--meters needs a whole number from 1 to 1000, not '0'"),
        (["--meters", "1001"], "--meters needs a whole number from 1 to 1000, not '1001'"),
        (["--meters", "abc"], "--meters needs a whole number from 1 to 1000, not 'abc'"),
        (["--meters", "2.5"], "--meters needs a whole number from 1 to 1000, not '2.5'"),
        (["--meters"], "--meters needs a value"),
        (["--spread", "nan"], "--spread needs a finite number, not 'nan'"),
        (["--spread", "abc"], "--spread needs a finite number, not 'abc'"),
        (["--bad-status", "worse"], "--bad-status needs uncertain or bad, not 'worse'"),
        (["--bad-status"], "--bad-status needs a value"),
        (["--security"], "--security needs a value"),
        (["--security", ""], "--security needs a folder, not ''"),
        (
            ["--security", "pki", "--policies", "Basic128Rsa15"],
            f"--policies needs names from {POLICY_NAMES}, not 'Basic128Rsa15'",
        ),
        (
            ["--security", "pki", "--policies", "Basic256Sha256,"],
            f"--policies needs names from {POLICY_NAMES}, not ''",
        ),
        (["--policies", "Basic256Sha256"], "--policies needs --security"),
        (["--user", "meter"], "--user needs NAME:PASSWORD_FILE, not 'meter'"),
        (["--user", ":pw"], "--user needs NAME:PASSWORD_FILE, not ':pw'"),
        (["--user", "meter:"], "--user needs NAME:PASSWORD_FILE, not 'meter:'"),
        (
            ["--security", "pki", "--user", "meter:/nonexistent/pw"],
            "--user meter: cannot read /nonexistent/pw: No such file or directory",
        ),
        (["--no-anonymous", "--user"], "--user needs a value"),
    ],
)
def test_bad_arguments_refused(args, message):
    result = run_sim(*args)
    assert (result.returncode, result.stdout, result.stderr) == (
        2,
        "",
        f"ph_meter_sim: {message}\n(see ph_meter_sim --help)\n",
    )


def test_help_documents_the_nodes():
    result = run_sim("--help")
    assert result.returncode == 0
    for node in ("pH", "temperature", "temperatureFloat", "statusCode"):
        assert f"ns=2;s=MarleskMeter01.{node} " in result.stdout
    assert "under the object ns=2;s=MarleskMeterNN\nof each meter NN" in result.stdout
    assert 'On SIGUSR1 it prints "sessions N"' in result.stdout


def test_signal_varies_near_its_levels(ph_meter):
    """Readings wander around the set levels; the pH keeps changing from sample to sample."""
    payload = {"endpoint": ph_meter("--signal", "--rate", "200", "--ph", "6.8")}
    for _ in range(2000):
        flenmor.call("opcua_ph_source", payload)
        if len(set(payload["values"])) >= 3:
            break
    readings = payload["values"]
    assert len(set(readings)) >= 3
    assert all(abs(ph - 6.8) < 0.5 for ph in readings)
    assert abs(payload["opcua_sample"]["temperature"] - 21.5) < 2


def settling_curve(t, start, target, at, settle):
    """The pH level that the simulator's step prescribes t seconds after its ready line."""
    if t < at:
        return start
    return target + (start - target) * math.exp(-(t - at) / settle)


def readings_of_a_step(args, curve, rate, seconds, meter=1):
    """Reads the pH of meter number meter of a simulator started with args for seconds after its
    ready line. For each reading: the earliest and the latest time, counted from the ready line,
    at which the value read can have been sampled, the pH, and its distance from the range that
    the curve takes between those times (0 on the curve). The simulator starts its clock just
    before it prints the ready line, so at some moment between launching it and seeing that line;
    it samples at the rate, so at most one interval before the read was sent, and at the latest
    when it was answered."""
    launched = time.monotonic()
    with ph_meter_sim.running(None, *args.split()) as endpoint:
        ready = time.monotonic()
        readings = []
        while (before := time.monotonic()) - ready < seconds:
            payload = {"endpoint": endpoint, "phNode": f"ns=2;s=MarleskMeter{meter:02d}.pH"}
            flenmor.call("opcua_ph_source", payload)
            earliest, latest = before - ready - 1 / rate, time.monotonic() - launched
            ph = payload["values"][-1]
            ends = sorted(settling_curve(t, *curve) for t in (earliest, latest))
            readings.append((earliest, latest, ph, max(ends[0] - ph, ph - ends[1], 0)))
            time.sleep(0.01)
    return readings


PLANT_STEP = "--meters 2 --spread 0.5 --ph 7 --step-to 4 --step-at 2 --settle 0.2 --rate 100"


@pytest.mark.parametrize(
    "args, curve, rate, seconds, meter",
    [
        # the step 2 s in: a reading's latest time counts the simulator's start-up too, which
        # takes a good part of a second under the sanitizers
        ("--ph 7 --step-to 4 --step-at 2 --settle 0.5 --rate 100", (7, 4, 2, 0.5), 100, 4.0, 1),
        # the defaults: the step at the ready line, a time constant of 5 s, 10 samples a second
        ("--ph 6 --step-to 9", (6, 9, 0, 5), 10, 0.8, 1),
        # every meter of a plant steps, meter 2 from and to levels 0.5 higher (--spread)
        (PLANT_STEP, (7, 4, 2, 0.2), 100, 3.2, 1),
        (PLANT_STEP, (7.5, 4.5, 2, 0.2), 100, 3.2, 2),
    ],
)
def test_step_follows_the_settling_curve(args, curve, rate, seconds, meter):
    """Without --signal every reading is on the curve; before the step that is --ph itself."""
    readings = readings_of_a_step(args, curve, rate, seconds, meter)
    assert [r for r in readings if r[3] > 1e-9] == []
    _, _, at, settle = curve
    assert any(earliest > at + settle / 10 for earliest, _, _, _ in readings)
    if at > 0:
        assert any(latest < at for _, latest, _, _ in readings)


def test_step_with_signal_settles_within_the_noise():
    """Drift and noise ride on the curve: near --ph before the step, never --ph itself, and near
    --step-to five time constants after it."""
    args = "--signal --ph 7 --step-to 4 --step-at 2 --settle 0.2 --rate 100"
    readings = readings_of_a_step(args, (7, 4, 2, 0.2), 100, 3.5)
    assert [r for r in readings if r[3] > 0.1] == []
    before = [ph for _, latest, ph, _ in readings if latest < 2]
    settled = [ph for earliest, _, ph, _ in readings if earliest > 2 + 5 * 0.2]
    assert before and 7 not in before
    assert settled and all(abs(ph - 4) < 0.1 for ph in settled)


@contextlib.contextmanager
def started_meter():
    """The simulator's process and endpoint (sessions() needs the process); always stopped."""
    process, endpoint = ph_meter_sim.start()
    try:
        yield process, endpoint
    finally:
        ph_meter_sim.stop(process)


def test_sessions_none_before_and_after_op_calls():
    with started_meter() as (process, endpoint):
        counts = [ph_meter_sim.sessions(process)]
        for _ in range(5):
            flenmor.call("opcua_ph_source", {"endpoint": endpoint})
            counts.append(ph_meter_sim.sessions(process))
        assert counts == [0] * 6
        assert process.poll() is None  # SIGUSR1 did not end it


def test_sessions_counts_a_held_session_until_closed():
    async def counts(process, endpoint):
        client = Client(endpoint)
        await client.connect()
        try:
            held = ph_meter_sim.sessions(process)
        finally:
            await client.disconnect()
        return held, ph_meter_sim.sessions(process)

    with started_meter() as (process, endpoint):
        assert asyncio.run(counts(process, endpoint)) == (1, 0)


def test_sessions_counts_one_left_open_by_a_dropped_connection():
    """A client that drops its connection without closing its session leaves the session open
    on the server (until it times out): the leak that the soak looks for."""

    async def drop(endpoint):
        client = Client(endpoint)
        await client.connect()
        client.disconnect_socket()

    with started_meter() as (process, endpoint):
        asyncio.run(drop(endpoint))
        assert ph_meter_sim.sessions(process) == 1
        flenmor.call("opcua_ph_source", {"endpoint": endpoint})
        assert ph_meter_sim.sessions(process) == 1


def test_sessions_of_a_stopped_meter_refused():
    with started_meter() as (process, _):
        process.send_signal(signal.SIGTERM)
        assert process.wait(30) == 0
        with pytest.raises(RuntimeError) as raised:
            ph_meter_sim.sessions(process)
    assert str(raised.value) == "ph_meter_sim gave no session count (exit status 0, answer None)"


@pytest.fixture(scope="module")
def three_meters(module_ph_meter):
    """A plant of three meters at fixed levels, pH 7, 7.5 and 8 (--spread 0.5)."""
    return module_ph_meter("--meters", "3", "--ph", "7", "--spread", "0.5")


@pytest.mark.parametrize("meter, ph", [(1, 7.0), (2, 7.5), (3, 8.0)])
def test_each_meter_reads_its_levels(three_meters, meter, ph):
    node = f"ns=2;s=MarleskMeter{meter:02d}"
    payload = {
        "endpoint": three_meters,
        "phNode": f"{node}.pH",
        "temperatureNode": f"{node}.temperature",
    }
    flenmor.call("opcua_ph_source", payload)
    assert payload["opcua_sample"] == {"pH": ph, "temperature": 21.5, "timestamp": None}


def test_no_meter_beyond_the_count(three_meters):
    async def read(endpoint):
        async with Client(endpoint) as client:
            return await client.get_node("ns=2;s=MarleskMeter04.pH").read_value()

    with pytest.raises(ua.uaerrors.BadNodeIdUnknown) as raised:
        asyncio.run(read(three_meters))
    assert str(raised.value) == (
        "The node id refers to a node that does not exist in the server address space."
        "(BadNodeIdUnknown)"
    )


async def plant_address_space(endpoint):
    """The objects in namespace 2 that the Objects folder organizes, by browse name, each with the
    values of its components by browse name: in three requests, for a thousand meters too."""
    async with Client(endpoint) as client:
        organized = await client.nodes.objects.get_references(
            ua.ObjectIds.Organizes, ua.BrowseDirection.Forward
        )
        meters = [r for r in organized if r.NodeId.NamespaceIndex == 2]
        browsed = await client.browse_nodes([client.get_node(m.NodeId) for m in meters])
        has_component = ua.NodeId(ua.ObjectIds.HasComponent)
        components = [
            [r for r in result.References if r.IsForward and r.ReferenceTypeId == has_component]
            for _, result in browsed
        ]
        values = iter(
            await client.read_values([client.get_node(r.NodeId) for c in components for r in c])
        )
        return {
            m.BrowseName.Name: {r.BrowseName.to_string(): next(values) for r in c}
            for m, c in zip(meters, components, strict=True)
        }


@pytest.mark.parametrize(
    "count, names",
    [
        (1, ["MarleskMeter01"]),
        (3, ["MarleskMeter01", "MarleskMeter02", "MarleskMeter03"]),
        # two digits at least: 01 to 99, then 100 to 1000 as they are
        (
            1000,
            [f"MarleskMeter{k:02d}" for k in range(1, 100)]
            + [f"MarleskMeter{k}" for k in range(100, 1001)],
        ),
    ],
)
def test_meters_are_objects_with_the_four_variables(ph_meter, count, names):
    space = asyncio.run(plant_address_space(ph_meter("--meters", str(count), "--spread", "0.25")))
    assert space == {
        name: {
            f"2:{name}.pH": 7.1 + k * 0.25,
            f"2:{name}.temperature": 21.5,
            f"2:{name}.temperatureFloat": 21.5,
            f"2:{name}.statusCode": 0,
        }
        for k, name in enumerate(names)
    }


def test_signals_of_meters_are_independent(ph_meter):
    """Each meter drifts and scatters on its own: two meters read at once never agree."""
    endpoint = ph_meter("--meters", "2", "--signal", "--ph", "6.8", "--rate", "200")
    # meter 02's pH in the temperature's place: both read in one session, one after the other
    payload = {"endpoint": endpoint, "temperatureNode": "ns=2;s=MarleskMeter02.pH"}
    pairs = []
    for _ in range(5):
        flenmor.call("opcua_ph_source", payload)
        pairs.append((payload["opcua_sample"]["pH"], payload["opcua_sample"]["temperature"]))
    assert all(abs(ph - 6.8) < 0.5 for pair in pairs for ph in pair)
    assert [(first, second) for first, second in pairs if first == second] == []


# --- Security and logins -------------------------------------------------------------------
SIM_URI = "urn:marlesk:ph-meter-sim"
ASYNCUA_URI = "urn:marlesk:asyncua-meter"
POLICIES = {
    "Basic256Sha256": security_policies.SecurityPolicyBasic256Sha256,
    "Aes128_Sha256_RsaOaep": security_policies.SecurityPolicyAes128Sha256RsaOaep,
    "Aes256_Sha256_RsaPss": security_policies.SecurityPolicyAes256Sha256RsaPss,
}
SIGN, ENCRYPT = ua.MessageSecurityMode.Sign, ua.MessageSecurityMode.SignAndEncrypt
# The users of the secured simulator and what their password files hold.
PASSWORD_FILES = {"meter": "s3cret pH\n", "lab": "two\nlines\n\n"}
DENIED = "User does not have permission to perform the requested operation.(BadUserAccessDenied)"


async def client_of(endpoint, identity=None, policy="Basic256Sha256", mode=ENCRYPT, login=None):
    """An asyncua client of endpoint, to connect yet: secured with identity (a ClientIdentity)
    when given, once it has fetched the server's endpoints over an unsecured channel; logging in
    with login, (user, password), when given."""
    client = Client(endpoint)
    if identity is not None:
        client.application_uri = identity.uri
        await client.set_security(
            POLICIES[policy], str(identity.certificate), str(identity.key), mode=mode
        )
    if login is not None:
        client.set_user(login[0])
        client.set_password(login[1])
    return client


async def read_ph(endpoint, *how, **more):
    """The pH of meter 01 as a client_of(endpoint, *how, **more) reads it."""
    async with await client_of(endpoint, *how, **more) as client:
        return await client.get_node("ns=2;s=MarleskMeter01.pH").read_value()


def endpoints_of(endpoint):
    """The server's endpoints, asked for over an unsecured channel."""
    return asyncio.run(Client(endpoint).connect_and_get_server_endpoints())


def names_in(der):
    """What a peer checks of a certificate: whether it is a CA's, and its alternative names."""
    certificate = x509.load_der_x509_certificate(der)
    names = certificate.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
    return {
        "ca": certificate.extensions.get_extension_for_class(x509.BasicConstraints).value.ca,
        "uri": names.get_values_for_type(x509.UniformResourceIdentifier),
        "dns": names.get_values_for_type(x509.DNSName),
        "ip": names.get_values_for_type(x509.IPAddress),
    }


@pytest.fixture(scope="module")
def sim_pki(tmp_path_factory, client_identities):
    """A PKI folder that trusts the client identity "trusted"; the first simulator started on it
    makes the server's certificate there."""
    pki = tmp_path_factory.mktemp("sim-pki")
    client_identities["trusted"].trust_in(pki)
    return pki


@pytest.fixture(scope="module")
def user_args(tmp_path_factory):
    """--user options for the users of PASSWORD_FILES."""
    folder = tmp_path_factory.mktemp("passwords")
    args = []
    for user, content in PASSWORD_FILES.items():
        (folder / user).write_text(content)
        args += ["--user", f"{user}:{folder / user}"]
    return args


@pytest.fixture(scope="module")
def secured_sim(module_ph_meter, sim_pki, user_args):
    """The endpoint of a simulator secured with sim_pki that takes anonymous sessions and the
    users of PASSWORD_FILES."""
    return module_ph_meter("--security", sim_pki, *user_args)


@pytest.fixture
def peer(request):
    """The endpoint of the secured peer that the test's parameter names, and the login that it
    accepts."""
    if request.param == "simulator":
        return request.getfixturevalue("secured_sim"), ("meter", "s3cret pH")
    endpoint = request.getfixturevalue("secure_asyncua_meter")[1]
    return endpoint, (ASYNCUA_METER_USER, ASYNCUA_METER_PASSWORD)


def test_plain_sim_names_no_certificate(ph_meter_process):
    process, _ = ph_meter_process()
    assert process.certificate is None


@pytest.mark.parametrize(
    "policies, offered",
    [
        (None, list(POLICIES)),
        ("Aes128_Sha256_RsaOaep", ["Aes128_Sha256_RsaOaep"]),
        # in the server's order, each once
        (
            "Aes256_Sha256_RsaPss,Basic256Sha256,Aes256_Sha256_RsaPss",
            ["Basic256Sha256", "Aes256_Sha256_RsaPss"],
        ),
    ],
)
def test_secured_sim_lists_only_secure_endpoints(ph_meter_process, sim_pki, policies, offered):
    """Sign and SignAndEncrypt with each policy offered, no unsecured endpoint, each with the
    certificate that the sim names and its application URI: listed over an unsecured channel."""
    narrowed = ["--policies", policies] if policies else []
    process, endpoint = ph_meter_process("--security", sim_pki, *narrowed)
    endpoints = endpoints_of(endpoint)
    assert [(e.SecurityPolicyUri, e.SecurityMode) for e in endpoints] == [
        (POLICIES[name].URI, mode) for name in offered for mode in (SIGN, ENCRYPT)
    ]
    assert {(e.ServerCertificate, e.Server.ApplicationUri) for e in endpoints} == {
        (process.certificate.read_bytes(), SIM_URI)
    }


def test_secure_asyncua_meter_lists_only_basic256sha256(secure_asyncua_meter):
    process, endpoint = secure_asyncua_meter
    endpoints = endpoints_of(endpoint)
    assert [(e.SecurityPolicyUri, e.SecurityMode) for e in endpoints] == [
        (POLICIES["Basic256Sha256"].URI, SIGN),
        (POLICIES["Basic256Sha256"].URI, ENCRYPT),
    ]
    certificate = process.certificate.read_bytes()
    assert {(e.ServerCertificate, e.Server.ApplicationUri) for e in endpoints} == {
        (certificate, ASYNCUA_URI)
    }
    assert names_in(certificate) == {
        "ca": False,
        "uri": [ASYNCUA_URI],
        "dns": ["localhost"],
        "ip": [],
    }


def test_certificate_made_on_first_start(ph_meter_process, tmp_path):
    """A self-signed certificate for the sim's application URI that is no CA (which open62541
    peers refuse), 2048-bit, its key readable by its owner only; the folders are made."""
    pki = tmp_path / "pki"
    process, endpoint = ph_meter_process("--security", pki)
    own = (pki / "own").resolve()
    assert process.certificate == own / "cert.der"
    assert (pki / "trusted").is_dir()
    der = process.certificate.read_bytes()
    assert names_in(der) == {
        "ca": False,
        "uri": [SIM_URI],
        "dns": ["localhost"],
        "ip": [ipaddress.ip_address("127.0.0.1")],
    }
    certificate = x509.load_der_x509_certificate(der)
    assert certificate.issuer == certificate.subject
    key = load_der_private_key((own / "key.der").read_bytes(), None)
    assert key.key_size == 2048
    assert key.public_key().public_numbers() == certificate.public_key().public_numbers()
    assert stat.S_IMODE((own / "key.der").stat().st_mode) == 0o600
    assert {e.ServerCertificate for e in endpoints_of(endpoint)} == {der}


def test_certificate_kept_on_later_starts(ph_meter_process, tmp_path):
    pki = tmp_path / "pki"
    first, _ = ph_meter_process("--security", pki)
    made = first.certificate.read_bytes(), (pki / "own" / "key.der").read_bytes()
    second, endpoint = ph_meter_process("--security", pki)
    assert second.certificate == first.certificate
    assert (second.certificate.read_bytes(), (pki / "own" / "key.der").read_bytes()) == made
    assert {e.ServerCertificate for e in endpoints_of(endpoint)} == {made[0]}


def test_certificate_of_ones_own_is_served(ph_meter_process, tmp_path, client_identities):
    """A certificate and key put in own/ are used as they are: the server presents that
    certificate and a trusted client reads through it."""
    pki = tmp_path / "pki"
    (pki / "own").mkdir(parents=True)
    given = certificates.self_signed(
        pki / "own" / "cert.der", pki / "own" / "key.der", SIM_URI, server=True
    )
    client_identities["trusted"].trust_in(pki)
    process, endpoint = ph_meter_process("--security", pki)
    assert process.certificate.read_bytes() == given
    assert {e.ServerCertificate for e in endpoints_of(endpoint)} == {given}
    assert asyncio.run(read_ph(endpoint, client_identities["trusted"])) == 7.1


@pytest.mark.parametrize(
    "pair_for, remove, spoil, message",
    [
        (SIM_URI, ["own/key.der"], [], "{own} has cert.der but not key.der: give both or neither"),
        (SIM_URI, ["own/cert.der"], [], "{own} has key.der but not cert.der: give both or neither"),
        (
            "urn:example:other",
            [],
            [],
            "{own}/cert.der does not name the simulator's application URI"
            " urn:marlesk:ph-meter-sim (a subject alternative name URI)",
        ),
        (SIM_URI, [], ["own/cert.der"], "{own}/cert.der is not a certificate"),
        (SIM_URI, [], ["own/key.der"], "{own}/key.der is not a private key without a password"),
        (None, [], ["trusted/junk.der"], "{pki}/trusted/junk.der is not a certificate"),
        (None, [], [""], "cannot make the folder {pki}/own: Not a directory"),  # "": the folder
    ],
    ids=[
        "certificate without key",
        "key without certificate",
        "certificate for another URI",
        "certificate no certificate",
        "key no key",
        "trusted no certificate",
        "folder a file",
    ],
)
def test_unusable_pki_folder_refused(tmp_path, pair_for, remove, spoil, message):
    """A PKI folder whose own/ holds a certificate and key made for pair_for (none for None),
    less the files of remove, with the files of spoil overwritten by something else."""
    pki = tmp_path / "pki"
    if pair_for is not None:
        (pki / "own").mkdir(parents=True)
        certificates.self_signed(pki / "own" / "cert.der", pki / "own" / "key.der", pair_for)
    for name in remove:
        (pki / name).unlink()
    for name in spoil:
        (pki / name).parent.mkdir(parents=True, exist_ok=True)
        (pki / name).write_bytes(b"no DER in here")
    result = run_sim("--port", str(ph_meter_sim.free_port()), "--security", str(pki))
    assert (result.returncode, result.stdout, result.stderr) == (
        1,
        "",
        f"ph_meter_sim: {message.format(own=(pki / 'own').resolve(), pki=pki)}\n",
    )


@pytest.mark.parametrize(
    "content, args, message",
    [
        ("", ["--security", "{pki}"], "--user meter: the password file {file} is empty"),
        ("\n", ["--security", "{pki}"], "--user meter: the password file {file} is empty"),
        (
            "pw\n",
            ["--security", "{pki}", "--user", "meter:{file}"],
            "--user meter is given twice",
        ),
        ("pw\n", ["--no-anonymous"], "--user needs --security"),
    ],
)
def test_bad_password_files_refused(tmp_path, content, args, message):
    """--user meter:FILE with FILE holding content, and args: refused before anything starts,
    so that no PKI folder is made."""
    file, pki = tmp_path / "password", tmp_path / "pki"
    file.write_text(content)
    result = run_sim("--user", f"meter:{file}", *(a.format(file=file, pki=pki) for a in args))
    assert (result.returncode, result.stdout, result.stderr) == (
        2,
        "",
        f"ph_meter_sim: {message.format(file=file)}\n(see ph_meter_sim --help)\n",
    )
    assert not pki.exists()


def test_sessions_counted_on_a_secured_sim(ph_meter_process, sim_pki, client_identities):
    """The certificate line before the ready line leaves the session count to read as before."""
    process, endpoint = ph_meter_process("--security", sim_pki)

    async def held():
        async with await client_of(endpoint, client_identities["trusted"]):
            return ph_meter_sim.sessions(process)

    before = ph_meter_sim.sessions(process)
    assert (before, asyncio.run(held()), ph_meter_sim.sessions(process)) == (0, 1, 0)


@pytest.mark.parametrize("mode", [SIGN, ENCRYPT], ids=["Sign", "SignAndEncrypt"])
@pytest.mark.parametrize("policy", list(POLICIES))
def test_trusted_client_reads_the_ph(secured_sim, client_identities, policy, mode):
    assert asyncio.run(read_ph(secured_sim, client_identities["trusted"], policy, mode)) == 7.1


@pytest.mark.parametrize(
    "user, password",
    [
        ("meter", "s3cret pH"),  # the file's trailing newline is not part of the password
        ("lab", "two\nlines\n"),  # nor more than one
    ],
)
@pytest.mark.parametrize("mode", [SIGN, ENCRYPT], ids=["Sign", "SignAndEncrypt"])
def test_user_logs_in_with_the_password_of_the_file(
    secured_sim, client_identities, mode, user, password
):
    """Over Sign alone the password travels encrypted with the server's key all the same."""
    identity = client_identities["trusted"]
    assert asyncio.run(read_ph(secured_sim, identity, mode=mode, login=(user, password))) == 7.1


# Refusals by the secured peers as an asyncua client sees them. The simulator refuses an
# untrusted client's secure channel (open62541 answers BadSecurityChecksFailed whatever the
# reason), asyncua its session.
UNTRUSTED = {
    "simulator": (
        ua.uaerrors.BadSecurityChecksFailed,
        "An error occurred verifying security.(BadSecurityChecksFailed)",
    ),
    "asyncua": (
        ua.uaerrors.BadCertificateUntrusted,
        "The certificate is not trusted.(BadCertificateUntrusted)",
    ),
}
UNSECURED = (
    ua.uaerrors.BadSecurityPolicyRejected,
    "The security policy does not meet the requirements set by the server."
    "(BadSecurityPolicyRejected)",
)
ACCEPTED = "accepted"  # the login that the peer accepts


@pytest.mark.parametrize(
    "peer, identity, login, refusal",
    [
        ("simulator", "stranger", None, UNTRUSTED["simulator"]),
        ("simulator", None, None, UNSECURED),
        (
            "simulator",
            "trusted",
            ("meter", "s3cret pH\n"),
            (ua.uaerrors.BadUserAccessDenied, DENIED),
        ),
        (
            "simulator",
            "trusted",
            ("nobody", "s3cret pH"),
            (ua.uaerrors.BadUserAccessDenied, DENIED),
        ),
        ("asyncua", "stranger", ACCEPTED, UNTRUSTED["asyncua"]),
        ("asyncua", None, ACCEPTED, UNSECURED),
        ("asyncua", "trusted", ("meter", "wrong"), (ua.uaerrors.BadUserAccessDenied, DENIED)),
        (
            "asyncua",
            "trusted",
            None,
            (
                ua.uaerrors.BadIdentityTokenRejected,
                "The user identity token is valid but the server has rejected it."
                "(BadIdentityTokenRejected)",
            ),
        ),
    ],
    ids=[
        "simulator, stranger",
        "simulator, unsecured",
        "simulator, password with its newline",
        "simulator, unknown user",
        "asyncua, stranger",
        "asyncua, unsecured",
        "asyncua, wrong password",
        "asyncua, anonymous",
    ],
    indirect=["peer"],
)
def test_secured_peer_refuses(peer, client_identities, identity, login, refusal):
    endpoint, accepted = peer
    error, message = refusal
    login = accepted if login == ACCEPTED else login
    with pytest.raises(error) as raised:
        asyncio.run(read_ph(endpoint, client_identities.get(identity), login=login))
    assert str(raised.value) == message


@pytest.mark.parametrize("peer", ["simulator", "asyncua"], indirect=True)
def test_secured_peer_lets_a_trusted_user_in(peer, client_identities):
    endpoint, accepted = peer
    assert asyncio.run(read_ph(endpoint, client_identities["trusted"], login=accepted)) == 7.1


@pytest.mark.parametrize(
    "secured, users",
    [(False, False), (True, True), (True, False)],
    ids=["plain", "secured", "secured without users"],
)
def test_no_anonymous_refuses_anonymous_sessions(
    ph_meter, sim_pki, client_identities, user_args, secured, users
):
    security = ["--security", sim_pki] if secured else []
    endpoint = ph_meter("--no-anonymous", *security, *(user_args if users else []))
    with pytest.raises(ua.uaerrors.BadIdentityTokenInvalid) as raised:
        asyncio.run(read_ph(endpoint, client_identities["trusted"] if secured else None))
    assert str(raised.value) == "The user identity token is not valid.(BadIdentityTokenInvalid)"


def test_no_anonymous_lets_users_in(ph_meter, sim_pki, client_identities, user_args):
    endpoint = ph_meter("--security", sim_pki, "--no-anonymous", *user_args)
    login = ("meter", "s3cret pH")
    assert asyncio.run(read_ph(endpoint, client_identities["trusted"], login=login)) == 7.1
