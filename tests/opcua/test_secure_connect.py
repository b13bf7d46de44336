"""Both OPC UA sources against secured servers: signing and encryption with the client's own
certificate (made in "pkiDir" on first use), the server's certificate checked against
pkiDir/trusted, user logins whose password never travels in a payload, and what the user is told
when any of it does not fit. The secured simulator (ph_meter_sim --security) and a secured
asyncua server are the peers."""

import hashlib
import json
import os
import shutil
import stat
import subprocess

import pytest
from cryptography import x509

import flenmor
import velsarin._ostrevan  # noqa: F401
import velsarin._session as session
from conftest import (
    ASYNCUA_METER_PASSWORD,
    ASYNCUA_METER_USER,
    cast_message,
    child_env,
    make_client_certificate,
    ph_meter_sim,
    run_python,
    running_child,
    secured_sim,
)

# The name each source's messages begin with.
SOURCES = {"opcua_ph_source": "opcua_ph_source_op", "session_ph_source": "session_ph_source"}
PASSWORD = "s3cret pH"
HOST = os.uname().nodename


@pytest.fixture(params=list(SOURCES))
def source(request):
    """Each source op in turn; the sessions it kept are closed afterwards."""
    yield request.param
    session.close_all()


def sample(op, payload):
    flenmor.call(op, payload)
    return payload


def readings(payload):
    return {name: (r["value"], r["status"]) for name, r in payload["opcua_readings"].items()}


READ = {"pH": (7.1, "Good"), "temperature": (21.5, "Good")}


@pytest.fixture
def password_file(tmp_path):
    path = tmp_path / "meter.password"
    path.write_text(PASSWORD + "\n")
    path.chmod(0o600)
    return path


@pytest.fixture
def login_sim(trusting_pkis, password_file):
    """(endpoint, client pkiDir) of a secured simulator that takes no anonymous login, only the
    user "meter" with PASSWORD."""
    client_pki, server_pki = trusting_pkis
    with secured_sim(server_pki, "--no-anonymous", "--user", f"meter:{password_file}") as (
        _,
        endpoint,
    ):
        yield endpoint, client_pki


def test_trusting_the_server_and_the_client_step_by_step(tmp_path, capfd):
    client_pki, server_pki = tmp_path / "client", tmp_path / "server"
    with secured_sim(server_pki) as (process, endpoint):
        server_der = process.certificate.read_bytes()
        payload = {
            "endpoint": endpoint,
            "securityMode": "SignAndEncrypt",
            "pkiDir": str(client_pki),
        }
        failed = f"opcua_ph_source_op: connect failed for endpoint {endpoint}: "

        # First contact: the client's certificate is made, the server's is not yet trusted.
        with pytest.raises(RuntimeError) as refused:
            sample("opcua_ph_source", dict(payload))
        rejected = client_pki / "rejected" / f"{hashlib.sha1(server_der).hexdigest().upper()}.der"
        trusted = client_pki / "trusted"
        assert str(refused.value) == (
            f"{failed}the server's certificate is not trusted (BadCertificateUntrusted); it was "
            f"written to {rejected}. If it is the server's, trust it: mv '{rejected}' "
            f"'{trusted}/'"
        )
        assert rejected.read_bytes() == server_der
        own = client_pki / "own"
        assert capfd.readouterr().err == (
            f"velsarin: made the OPC UA client certificate {own / 'cert.der'}; a server that "
            "checks its clients must be given it to trust\n"
        )
        assert stat.S_IMODE((own / "key.der").stat().st_mode) == 0o600
        made = x509.load_der_x509_certificate((own / "cert.der").read_bytes())
        names = made.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
        assert names.get_values_for_type(x509.UniformResourceIdentifier) == [f"urn:{HOST}:velsarin"]
        assert names.get_values_for_type(x509.DNSName) == [HOST]

        # The user runs the command the message gives; now the server refuses the client.
        subprocess.run(str(refused.value).split("trust it: ")[1], shell=True, check=True)
        with pytest.raises(RuntimeError) as refused:
            sample("opcua_ph_source", dict(payload))
        assert str(refused.value) == (
            f"{failed}certificate not trusted by the server (give it {own / 'cert.der'})"
        )
        assert capfd.readouterr().err == ""  # made once

    # The server's administrator trusts the client's certificate.
    shutil.copy(own / "cert.der", server_pki / "trusted")
    with secured_sim(server_pki) as (process, endpoint):
        assert process.certificate.read_bytes() == server_der  # the server's own, kept
        done = sample("opcua_ph_source", {**payload, "endpoint": endpoint})
    assert readings(done) == READ


@pytest.mark.parametrize(
    "mode, policy",
    [
        ("SignAndEncrypt", None),
        ("Sign", None),
        ("SignAndEncrypt", "Basic256Sha256"),
        ("Sign", "Aes128_Sha256_RsaOaep"),
        ("SignAndEncrypt", "Aes256_Sha256_RsaPss"),
    ],
)
def test_reads_over_each_mode_and_policy(trusting_pkis, source, mode, policy):
    client_pki, server_pki = trusting_pkis
    keys = {"securityMode": mode, "pkiDir": str(client_pki)}
    if policy is not None:
        keys["securityPolicy"] = policy
    with secured_sim(server_pki) as (_, endpoint):
        first = sample(source, {"endpoint": endpoint, **keys})
        again = sample(source, {"endpoint": endpoint, **keys})
    assert readings(first) == readings(again) == READ
    assert first["opcua_sample"] == {"pH": 7.1, "temperature": 21.5, "timestamp": None}


@pytest.mark.parametrize(
    "offered, chosen",
    [
        ("Basic256Sha256,Aes128_Sha256_RsaOaep,Aes256_Sha256_RsaPss", "Aes256_Sha256_RsaPss"),
        ("Aes128_Sha256_RsaOaep,Basic256Sha256", "Basic256Sha256"),
        ("Aes128_Sha256_RsaOaep", "Aes128_Sha256_RsaOaep"),
    ],
)
def test_without_a_policy_the_strongest_offered_is_taken(trusting_pkis, offered, chosen):
    client_pki, server_pki = trusting_pkis
    with secured_sim(server_pki, "--policies", offered) as (_, endpoint):
        plan = session.secure_plan(
            {"endpoint": endpoint, "securityMode": "Sign", "pkiDir": str(client_pki)}
        )
    assert (plan["securityMode"], plan["securityPolicy"]) == ("Sign", chosen)
    assert plan["certificate"] == str(client_pki / "own" / "cert.der")
    assert plan["serverCertificate"] == (server_pki / "own" / "cert.der").read_bytes()


@pytest.mark.parametrize(
    "keys, wanted",
    [
        (
            {"securityMode": "SignAndEncrypt", "securityPolicy": "Aes256_Sha256_RsaPss"},
            "securityMode SignAndEncrypt with securityPolicy Aes256_Sha256_RsaPss",
        ),
        (
            {"securityMode": "None", "username": "meter", "passwordEnv": "METER_PASSWORD"},
            "securityMode None",
        ),
    ],
)
def test_an_endpoint_the_server_does_not_offer(trusting_pkis, source, monkeypatch, keys, wanted):
    client_pki, server_pki = trusting_pkis
    monkeypatch.setenv("METER_PASSWORD", PASSWORD)
    with secured_sim(server_pki, "--policies", "Basic256Sha256") as (_, endpoint):
        with pytest.raises(RuntimeError) as refused:
            sample(source, {"endpoint": endpoint, "pkiDir": str(client_pki), **keys})
    assert str(refused.value) == (
        f"{SOURCES[source]}: connect failed for endpoint {endpoint}: the server offers no "
        f"endpoint for {wanted}; it offers Sign Basic256Sha256, SignAndEncrypt Basic256Sha256"
    )
    assert session.open_sessions() == []


def test_logins(login_sim, source, password_file, monkeypatch):
    endpoint, client_pki = login_sim
    base = {"endpoint": endpoint, "securityMode": "SignAndEncrypt", "pkiDir": str(client_pki)}
    failed = f"{SOURCES[source]}: connect failed for endpoint {endpoint}: "
    monkeypatch.setenv("METER_PASSWORD", PASSWORD)
    monkeypatch.setenv("OTHER_PASSWORD", PASSWORD + "x")

    with pytest.raises(RuntimeError) as refused:
        sample(source, dict(base))
    assert str(refused.value) == (
        f"{failed}the server takes no anonymous login on SignAndEncrypt Aes256_Sha256_RsaPss: "
        "give username with passwordEnv or passwordFile (it takes UserName)"
    )
    with pytest.raises(RuntimeError) as refused:
        sample(source, {**base, "username": "meter", "passwordEnv": "OTHER_PASSWORD"})
    assert str(refused.value) == f"{failed}user name or password rejected"
    assert PASSWORD not in str(refused.value)

    for password in ({"passwordEnv": "METER_PASSWORD"}, {"passwordFile": str(password_file)}):
        payload = {**base, "username": "meter", **password}
        done = sample(source, dict(payload))
        assert readings(done) == READ
        assert {k: done[k] for k in payload} == payload  # nothing of the password added
    # A user logged in on an unsecured channel: the password is encrypted for the server's
    # certificate; this server offers no unsecured endpoint at all.
    with pytest.raises(RuntimeError) as refused:
        sample(
            source,
            {**base, "securityMode": "None", "username": "meter", "passwordEnv": "METER_PASSWORD"},
        )
    assert "the server offers no endpoint for securityMode None; it offers " in str(refused.value)


def test_sessions_are_kept_apart_by_how_they_connect(trusting_pkis):
    client_pki, server_pki = trusting_pkis
    with secured_sim(server_pki) as (process, endpoint):
        keys = {"endpoint": endpoint, "pkiDir": str(client_pki)}
        for mode in ("Sign", "SignAndEncrypt", "Sign"):
            sample("session_ph_source", {**keys, "securityMode": mode})
        assert session.open_sessions() == [endpoint, endpoint]
        assert ph_meter_sim.sessions(process) == 2
        assert sample("session_close", {"endpoint": endpoint})["closed"] is True
        assert session.open_sessions() == []
        assert ph_meter_sim.sessions(process) == 0


# (payload keys, exception type, message after "<op>: ") of keys refused before any connect;
# "PKI" stands for a folder that is never made.
KEY_ERRORS = [
    (
        {"password": "x"},
        ValueError,
        "a password is never given in a payload or pipeline: name an environment variable "
        "with passwordEnv, or a file only its owner can read with passwordFile",
    ),
    (
        {"securityMode": "sign"},
        ValueError,
        "securityMode must be None, Sign or SignAndEncrypt, not 'sign'",
    ),
    (
        {"securityMode": "Sign", "securityPolicy": "Basic256", "pkiDir": "PKI"},
        ValueError,
        "securityPolicy must be Aes256_Sha256_RsaPss, Basic256Sha256 or Aes128_Sha256_RsaOaep, "
        "not 'Basic256'",
    ),
    (
        {"securityPolicy": "Basic256Sha256", "pkiDir": "PKI"},
        ValueError,
        "securityPolicy needs securityMode Sign or SignAndEncrypt",
    ),
    (
        {"securityMode": "SignAndEncrypt"},
        ValueError,
        "securityMode SignAndEncrypt needs pkiDir, the folder of the client's certificate "
        "(own/) and of the server certificates it trusts (trusted/)",
    ),
    (
        {"username": "meter", "passwordEnv": "X"},
        ValueError,
        "username needs pkiDir, the folder of the client's certificate (own/) and of the "
        "server certificates it trusts (trusted/)",
    ),
    (
        {"username": "meter", "pkiDir": "PKI"},
        ValueError,
        "username needs passwordEnv or passwordFile (one of them)",
    ),
    (
        {"username": "meter", "passwordEnv": "X", "passwordFile": "f", "pkiDir": "PKI"},
        ValueError,
        "username needs passwordEnv or passwordFile (one of them)",
    ),
    ({"passwordFile": "f", "pkiDir": "PKI"}, ValueError, "passwordFile needs username"),
    (
        {"securityMode": "Sign", "pkiDir": "PKI\0x"},
        ValueError,
        "pkiDir must not contain NUL characters",
    ),
    ({"securityMode": 1}, TypeError, cast_message("int")),
    (
        {"username": "meter", "pkiDir": "PKI", "passwordEnv": "VELSARIN_TEST_UNSET"},
        ValueError,
        "the environment variable VELSARIN_TEST_UNSET named by passwordEnv is not set",
    ),
]


@pytest.mark.parametrize("keys, error, message", KEY_ERRORS)
def test_keys_refused_before_connecting(tmp_path, source, keys, error, message):
    pki = tmp_path / "pki"
    keys = {k: v.replace("PKI", str(pki)) if isinstance(v, str) else v for k, v in keys.items()}
    payload = {"endpoint": "opc.tcp://127.0.0.1:1/MarleskServer", **keys}
    with pytest.raises(error) as refused:
        sample(source, payload)
    # The cast's own message names no op.
    assert str(refused.value) == (
        message if error is TypeError else f"{SOURCES[source]}: {message}"
    )
    assert payload == {"endpoint": "opc.tcp://127.0.0.1:1/MarleskServer", **keys}
    assert not pki.exists()


@pytest.mark.parametrize(
    "make, message",
    [
        (
            lambda path: path.write_text("x"),
            "passwordFile {path} may be read by others than its owner: chmod 600 {path}",
        ),
        (lambda path: None, "cannot read passwordFile {path}: No such file or directory"),
    ],
)
def test_a_password_file_that_cannot_be_used(tmp_path, source, make, message):
    path = tmp_path / "password"
    make(path)
    if path.exists():
        path.chmod(0o640)
    payload = {
        "endpoint": "opc.tcp://127.0.0.1:1/x",
        "username": "meter",
        "passwordFile": str(path),
        "pkiDir": str(tmp_path / "pki"),
    }
    with pytest.raises(ValueError) as refused:
        sample(source, payload)
    assert str(refused.value) == f"{SOURCES[source]}: " + message.format(path=path)


def test_a_certificate_of_ones_own_is_used_with_its_uri(trusting_pkis, tmp_path):
    """A certificate the user put in own/ is not replaced, and the client names itself by the
    application URI in it, as servers check."""
    from labkit import certificates

    client_pki, server_pki = tmp_path / "client", trusting_pkis[1]
    (client_pki / "own").mkdir(parents=True)
    (client_pki / "trusted").mkdir()
    given = certificates.self_signed(
        client_pki / "own" / "cert.der", client_pki / "own" / "key.der", "urn:plant:line-3"
    )
    shutil.copy(server_pki / "own" / "cert.der", client_pki / "trusted")
    with secured_sim(server_pki) as (_, endpoint):
        plan = session.secure_plan(
            {"endpoint": endpoint, "securityMode": "Sign", "pkiDir": str(client_pki)}
        )
    assert plan["applicationUri"] == "urn:plant:line-3"
    assert (client_pki / "own" / "cert.der").read_bytes() == given


@pytest.mark.parametrize(
    "spoil, message",
    [
        (
            {"cert.der": b"x"},
            "{own} holds cert.der but no key.der: put in the other half of the pair, or remove "
            "it to have a new pair made",
        ),
        (
            {"key.der": b"x"},
            "{own} holds key.der but no cert.der: put in the other half of the pair, or remove "
            "it to have a new pair made",
        ),
        (
            {"cert.der": None, "key.der": b"no DER in here"},
            "{own}/key.der is not a private key (DER or PEM)",
        ),
    ],
    ids=["certificate alone", "key alone", "a key that is none"],
)
def test_an_own_folder_that_cannot_be_used(tmp_path, spoil, message):
    """own/ with the files of spoil written (None: the certificate made as on a first use)."""
    own = tmp_path / "own"
    own.mkdir()
    for name, content in spoil.items():
        if content is None:
            make_client_certificate(tmp_path)
        else:
            (own / name).write_bytes(content)
    with pytest.raises(RuntimeError) as refused:
        session.secure_plan(
            {
                "endpoint": "opc.tcp://127.0.0.1:1/x",
                "securityMode": "Sign",
                "pkiDir": str(tmp_path),
            },
            "session_ph_source",
        )
    assert str(refused.value) == "session_ph_source: " + message.format(own=own)


@pytest.mark.parametrize(
    "payload, message",
    [
        (
            {"password": "hunter2"},
            "a password is never given in a payload or pipeline: name an environment variable "
            "with passwordEnv, or a file only its owner can read with passwordFile",
        ),
        (
            {"username": "meter", "passwordEnv": "VELSARIN_TEST_UNSET", "pkiDir": "pki"},
            "the environment variable VELSARIN_TEST_UNSET named by passwordEnv is not set",
        ),
        (
            {"securityMode": "Sign"},
            "securityMode Sign needs pkiDir, the folder of the client's certificate (own/) and "
            "of the server certificates it trusts (trusted/)",
        ),
    ],
)
def test_check_refuses_keys_that_every_sample_would_fail_on(tmp_path, payload, message):
    pipeline = tmp_path / "meter.json"
    pipeline.write_text(
        json.dumps(
            {"modules": ["velsarin._session"], "payload": payload, "steps": ["session_ph_source"]}
        )
    )
    done = run_python("-m", "flenmor", "check", str(pipeline))
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr.splitlines()[-1] == (
        f"flenmor: error: {pipeline}: step 1 (session_ph_source): session_ph_source: {message}"
    )
    assert "hunter2" not in done.stderr


@pytest.fixture
def secured_asyncua(tmp_path, monkeypatch):
    """(endpoint, client pkiDir) of the secured asyncua meter that wants a login: it trusts the
    certificate made in the client's pkiDir, which trusts it; the user's password is in
    METER_PASSWORD."""
    client_pki, server_pki = tmp_path / "client", tmp_path / "server"
    (server_pki / "trusted").mkdir(parents=True)
    shutil.copy(make_client_certificate(client_pki), server_pki / "trusted" / "velsarin.der")
    monkeypatch.setenv("METER_PASSWORD", ASYNCUA_METER_PASSWORD)
    env = child_env(ASYNCUA_METER_PASSWORD=ASYNCUA_METER_PASSWORD)
    port = ph_meter_sim.free_port()
    with running_child("asyncua_meter", port, "login", "secure", server_pki, env=env) as (
        process,
        endpoint,
    ):
        shutil.copy(process.certificate, client_pki / "trusted")
        yield endpoint.strip(), client_pki


@pytest.mark.parametrize("mode", ["Sign", "SignAndEncrypt"])
def test_reads_a_secured_asyncua_server_with_a_login(secured_asyncua, source, mode):
    endpoint, client_pki = secured_asyncua
    keys = {"securityMode": mode, "pkiDir": str(client_pki), "username": ASYNCUA_METER_USER}
    done = sample(source, {"endpoint": endpoint, **keys, "passwordEnv": "METER_PASSWORD"})
    assert readings(done) == READ
    with pytest.raises(RuntimeError) as refused:
        sample(source, {"endpoint": endpoint, **keys, "passwordEnv": "HOME"})
    assert str(refused.value) == (
        f"{SOURCES[source]}: connect failed for endpoint {endpoint}: user name or password rejected"
    )


def test_an_asyncua_server_that_does_not_trust_the_client(secured_asyncua, tmp_path):
    endpoint, client_pki = secured_asyncua
    stranger = tmp_path / "stranger"
    make_client_certificate(stranger)
    shutil.copy(next((client_pki / "trusted").glob("*.der")), stranger / "trusted")
    payload = {
        "endpoint": endpoint,
        "securityMode": "SignAndEncrypt",
        "pkiDir": str(stranger),
        "username": ASYNCUA_METER_USER,
        "passwordEnv": "METER_PASSWORD",
    }
    with pytest.raises(RuntimeError) as refused:
        sample("opcua_ph_source", payload)
    assert str(refused.value) == (
        f"opcua_ph_source_op: connect failed for endpoint {endpoint}: certificate not trusted by "
        f"the server (give it {stranger / 'own' / 'cert.der'})"
    )


def test_a_password_that_would_travel_in_the_clear_is_refused(tmp_path, source):
    """The asyncua meter's "login" form takes a user name on its only, unsecured endpoint, with
    no policy to encrypt the password by."""
    port = ph_meter_sim.free_port()
    with running_child("asyncua_meter", port, "login") as (_, endpoint):
        endpoint = endpoint.strip()
        payload = {
            "endpoint": endpoint,
            "username": ASYNCUA_METER_USER,
            "passwordEnv": "HOME",
            "pkiDir": str(tmp_path),
        }
        with pytest.raises(RuntimeError) as refused:
            sample(source, payload)
    assert str(refused.value) == (
        f"{SOURCES[source]}: connect failed for endpoint {endpoint}: the server would take the "
        "password unencrypted on securityMode None: give securityMode Sign or SignAndEncrypt"
    )
