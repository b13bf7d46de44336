"""Shared test support: the import path of the build and source trees, child interpreters and
their environment, the simulated pH meter, database files, unique ids and a throwaway PostgreSQL
server.

Python files live in SRC_DIR and native modules in PYTHON_DIR; a child process that imports
flenmor or velsarin gets both on its PYTHONPATH, PYTHON_DIR first. Child programs are files in
CHILDREN_DIR (not test_*.py, so that pytest does not collect them).
"""

import contextlib
import itertools
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time
import typing

import hypothesis
import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD_DIR = pathlib.Path(os.environ.get("VELSARIN_BUILD_DIR", ROOT / "build")).resolve()
PYTHON_DIR = BUILD_DIR / "python"  # the native modules; their Python files are in SRC_DIR
SRC_DIR = ROOT / "src"
TOOLS_DIR = ROOT / "tools"
FAKE_HOST_DIR = BUILD_DIR / "tests" / "fake_host"
HOST_PROBE_DIR = BUILD_DIR / "tests" / "host_probe"
CHILDREN_DIR = ROOT / "tests" / "children"
# Every op the five modules register, in registration order by module (_melquerin, _drovakis,
# _ostrevan, _store, _session).
OPS = [
    "fifo_window_buffer",
    "average",
    "csv_sink",
    "duckdb_checkpoint_cpp",
    "duckdb_sql_cpp",
    "opcua_ph_source",
    "store_checkpoint",
    "store_sql",
    "store_close",
    "session_ph_source",
    "session_close",
]

if not (PYTHON_DIR / "flenmor").is_dir():
    raise pytest.UsageError(f"no build at {PYTHON_DIR}: run `make build` first")
sys.path[:0] = [str(PYTHON_DIR), str(SRC_DIR), str(TOOLS_DIR)]

# tools/, put on the path just above
from labkit import ph_meter_sim, postgres_cluster  # noqa: E402

# Generated-input tests take their example counts from a profile: "ordinary" for every run,
# "hardening" (HYPOTHESIS_PROFILE=hardening) for a long search, "hardening-short" for its short
# form in CI (tests/hardening/check_hardening). Ops that open a database or a
# file per example are slow to time, hence no deadline. A test that sets max_examples itself
# keeps its own count under either profile.
hypothesis.settings.register_profile("ordinary", max_examples=50, deadline=None)
hypothesis.settings.register_profile("hardening", max_examples=2000, deadline=None)
hypothesis.settings.register_profile("hardening-short", max_examples=200, deadline=None)
hypothesis.settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "ordinary"))


def child_env(path=(), *, build=True, unset=(), **settings):
    """The environment of a child process: this one's, without PYTHONPATH, PYTHONHOME and the
    names in unset. With build, the child's PYTHONPATH is path, then PYTHON_DIR, then SRC_DIR,
    so that it imports flenmor and velsarin from this tree, then TOOLS_DIR (labkit). settings
    are set last."""
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME", *unset)}
    if build:
        paths = [*map(str, path), str(PYTHON_DIR), str(SRC_DIR), str(TOOLS_DIR)]
        env["PYTHONPATH"] = os.pathsep.join(paths)
    env.update(settings)
    return env


def child(name):
    """The child program tests/children/<name>.py."""
    return CHILDREN_DIR / f"{name}.py"


def run_python(*args, cwd=None, python=sys.executable, env=None, timeout=120, wrapper=()):
    """Runs python with args (a program and its arguments, or "-m" and a module) and returns
    the completed process (text output, not checked). The environment is child_env() unless
    given; it runs in the build folder unless told otherwise. wrapper: a command that runs the
    interpreter, such as strace and its options."""
    return subprocess.run(
        [*map(str, wrapper), str(python), *map(str, args)],
        capture_output=True,
        text=True,
        cwd=cwd or BUILD_DIR,
        env=child_env() if env is None else env,
        timeout=timeout,
    )


@contextlib.contextmanager
def running_python(*args, cwd=None, env=None, new_session=False, stdin=False):
    """A running python with args (as run_python), its stdout and stderr as text pipes; killed
    on leaving unless it has ended. new_session: in a session (and process group) of its own,
    as a program started from a terminal is, so that a test can signal its whole group. stdin:
    its standard input a text pipe too (else it reads from where the tests do)."""
    process = subprocess.Popen(
        [sys.executable, *map(str, args)],
        stdin=subprocess.PIPE if stdin else None,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        cwd=cwd or BUILD_DIR,
        env=child_env() if env is None else env,
        start_new_session=new_session,
    )
    try:
        yield process
    finally:
        process.kill()
        process.communicate()


def wait_for_line(process, stream, pattern, timeout=60):
    """Reads stream up to the first line that the regular expression pattern matches at its
    start and returns the match; None when the process ends first (it is killed after timeout
    seconds)."""
    import re
    import threading

    timer = threading.Timer(timeout, process.kill)
    timer.start()
    try:
        return next((found for line in stream if (found := re.match(pattern, line))), None)
    finally:
        timer.cancel()


def wait_until(condition, timeout=60, what="the condition"):
    """Polls condition() every 10 ms until it is true; fails the test after timeout seconds."""
    import time

    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail(f"{what} did not come within {timeout} s")
        time.sleep(0.01)


def in_a_fork(child, before=lambda: None):
    """Forks this process; the child waits until the parent has run before(), runs child() and
    hands back what it returns (as JSON), then ends at once with os._exit, running nothing of
    this process's (no exit handlers, no test teardown). Fails the test when the child fails."""
    import traceback

    go_read, go_write = os.pipe()
    out_read, out_write = os.pipe()
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            os.close(go_write)
            os.read(go_read, 1)
            try:
                answer = json.dumps(child())
                status = 0
            except BaseException:
                answer = traceback.format_exc()
            os.write(out_write, answer.encode())
        finally:
            os._exit(status)
    os.close(out_write)
    try:
        before()
    finally:
        os.write(go_write, b"go")
    status = os.waitpid(pid, 0)[1]
    with os.fdopen(out_read) as out:
        answer = out.read()
    if status != 0:
        pytest.fail(f"the forked child failed (status {status}): {answer}")
    return json.loads(answer)


@contextlib.contextmanager
def running_child(name, *args, timeout=30, env=None):
    """Runs the child program name (with child_env() unless given env) until it prints its
    first line, which must start with "ready"; yields the process and the rest of that line.
    A server child that is secured may print "certificate PATH" first: process.certificate is
    that path (else None). On leaving, its stdin is closed, which is how these programs know to
    stop; it is killed if it does not."""
    with tempfile.TemporaryFile("w+") as errors:
        process = subprocess.Popen(
            [sys.executable, str(child(name)), *map(str, args)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=errors,
            text=True,
            env=child_env() if env is None else env,
        )
        process.certificate = None

        def stop():
            process.stdin.close()
            try:
                process.wait(timeout)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
            process.stdout.close()

        try:
            word, _, rest = process.stdout.readline().partition(" ")
            if word == "certificate":
                process.certificate = pathlib.Path(rest.strip())
                word, _, rest = process.stdout.readline().partition(" ")
        except BaseException:
            stop()
            raise
        if word.strip() != "ready":
            stop()
            errors.seek(0)
            pytest.fail(f"{name} did not start (exit status {process.returncode}): {errors.read()}")
        try:
            yield process, rest.strip()
        finally:
            stop()


def _started_meters():
    """A function that starts the simulated meter with the given command-line settings (on a
    free loopback port unless given one) and returns its endpoint; each meter that it started
    is stopped when the fixture ends."""
    with contextlib.ExitStack() as meters:
        yield lambda *args, port=None: meters.enter_context(ph_meter_sim.running(port, *args))


ph_meter = pytest.fixture(_started_meters, name="ph_meter")
module_ph_meter = pytest.fixture(_started_meters, name="module_ph_meter", scope="module")


@pytest.fixture
def ph_meter_process():
    """A function that starts the simulated meter as ph_meter does and returns its process and
    endpoint (ph_meter_sim.sessions takes the process); each is stopped when the test ends."""
    with contextlib.ExitStack() as meters:

        def start(*args, port=None):
            process, endpoint = ph_meter_sim.start(port, *args)
            meters.callback(ph_meter_sim.stop, process)
            return process, endpoint

        yield start


class Clock:
    """time.monotonic and time.sleep for the runner, in a time that only sleeping and the
    test's own steps (clock.now += seconds) move on: a schedule checked to the microsecond."""

    def __init__(self):
        self.now = 100.0

    def monotonic(self):
        return self.now

    def sleep(self, seconds):
        self.now += seconds


@pytest.fixture
def fake_clock(monkeypatch):
    """A Clock that the runner takes for its time while the test runs."""
    clock = Clock()
    monkeypatch.setattr(time, "monotonic", clock.monotonic)
    monkeypatch.setattr(time, "sleep", clock.sleep)
    return clock


def python_steps(*functions):
    """Pipeline steps (runner.Step) that call the Python functions, for runner.repetitions."""
    from flenmor import runner

    steps = []
    for function in functions:
        steps.append(runner.Step(function.__name__, {}, python=True))
        steps[-1].function = function
    return steps


def children(pid):
    """The process ids of pid's children (from /proc)."""
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        return [int(child) for child in f.read().split()]


def alive(pid):
    """Whether the process pid runs (a zombie, ended but not yet waited for, does not)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[1][0] != "Z"
    except FileNotFoundError:
        return False


@pytest.fixture(scope="module")
def asyncua_meter():
    """The process and endpoint of an OPC UA server that nobody here wrote (asyncua,
    tests/children/asyncua_meter.py): the meter's pH and temperature under the simulator's node
    ids, variables of other types beside them, and a second meter whose variables a test may
    delete."""
    with running_child("asyncua_meter", ph_meter_sim.free_port()) as server:
        yield server


# --- Secured OPC UA peers -------------------------------------------------------------------
# Client identities (labkit.certificates) and the asyncua server in its secured form. A server
# reads its trust list when it starts: put a client's certificate in PKI_DIR/trusted first.
CLIENT_URI = "urn:velsarin:tests:client"
ASYNCUA_METER_USER = "meter"
ASYNCUA_METER_PASSWORD = "asyncua meter password"


class ClientIdentity(typing.NamedTuple):
    """A client's certificate and private key files (DER) and the application URI that the
    certificate names, which the client must announce."""

    certificate: pathlib.Path
    key: pathlib.Path
    uri: str = CLIENT_URI

    def trust_in(self, pki_dir):
        """Puts the certificate in pki_dir/trusted, for a server that starts after."""
        trusted = pathlib.Path(pki_dir) / "trusted"
        trusted.mkdir(parents=True, exist_ok=True)
        (trusted / self.certificate.name).write_bytes(self.certificate.read_bytes())


@pytest.fixture(scope="session")
def client_identities(tmp_path_factory):
    """Two client identities with self-signed certificates for CLIENT_URI: "trusted", which
    the tests' servers trust, and "stranger", which none does."""
    from labkit import certificates

    folder = tmp_path_factory.mktemp("clients")
    identities = {}
    for name in ("trusted", "stranger"):
        identity = ClientIdentity(folder / f"{name}.der", folder / f"{name}-key.der")
        certificates.self_signed(identity.certificate, identity.key, identity.uri)
        identities[name] = identity
    return identities


@pytest.fixture(scope="module")
def secure_asyncua_meter(tmp_path_factory, client_identities):
    """The asyncua server of asyncua_meter in its secured form with a login
    (tests/children/asyncua_meter.py PORT login secure PKI_DIR): Basic256Sha256 endpoints only,
    the client identity "trusted" trusted, ASYNCUA_METER_USER logging in with
    ASYNCUA_METER_PASSWORD. Its process (process.certificate is the server's certificate) and
    endpoint."""
    pki = tmp_path_factory.mktemp("asyncua-pki")
    client_identities["trusted"].trust_in(pki)
    env = child_env(ASYNCUA_METER_PASSWORD=ASYNCUA_METER_PASSWORD)
    port = ph_meter_sim.free_port()
    with running_child("asyncua_meter", port, "login", "secure", pki, env=env) as server:
        yield server


@contextlib.contextmanager
def secured_sim(server_pki, *args):
    """(process, endpoint) of the simulator serving secured endpoints only, with its
    certificates in server_pki (--security); stopped on leaving."""
    process, endpoint = ph_meter_sim.start(None, "--security", server_pki, *args)
    try:
        yield process, endpoint
    finally:
        ph_meter_sim.stop(process)


def make_client_certificate(client_pki):
    """velsarin's client certificate in client_pki (a source's "pkiDir"), made as on a first
    secured connect; the connect itself fails, since nothing listens at its endpoint."""
    import velsarin._session

    nowhere = f"opc.tcp://127.0.0.1:{ph_meter_sim.free_port()}/MarleskServer"
    with pytest.raises(RuntimeError):
        velsarin._session.secure_plan(
            {"endpoint": nowhere, "securityMode": "Sign", "pkiDir": str(client_pki)}
        )
    return pathlib.Path(client_pki) / "own" / "cert.der"


@pytest.fixture(scope="module")
def trusting_pkis(tmp_path_factory):
    """(client pkiDir, server pkiDir): velsarin's folder of certificates and the secured
    simulator's, each trusting the other's certificate."""
    root = tmp_path_factory.mktemp("pki")
    client_pki, server_pki = root / "client", root / "server"
    with secured_sim(server_pki) as (process, _):
        server_certificate = process.certificate.read_bytes()
    client_certificate = make_client_certificate(client_pki)
    (client_pki / "trusted" / "sim.der").write_bytes(server_certificate)
    (server_pki / "trusted" / "velsarin.der").write_bytes(client_certificate.read_bytes())
    return client_pki, server_pki


# --- The live view ---------------------------------------------------------------------------
LIVE_PIPELINE = {
    "modules": ["velsarin._ostrevan", "velsarin._melquerin"],
    "payload": {"windowSize": 5, "fifoId": "live"},
    "steps": ["opcua_ph_source", "fifo_window_buffer", "average"],
}
LIVE_URL = r"flenmor: live view at http://127\.0\.0\.1:(\d+)/(\?token=\S+)?$"


@pytest.fixture
def live_pipeline(tmp_path, ph_meter):
    """A pipeline file that samples a simulated meter reading pH 7.1 and averages a window of
    five; the meter stops with the test."""
    path = tmp_path / "live.json"
    endpoint = ph_meter("--ph", "7.1")
    path.write_text(
        json.dumps({**LIVE_PIPELINE, "payload": {**LIVE_PIPELINE["payload"], "endpoint": endpoint}})
    )
    return path


@pytest.fixture
def live_plant(tmp_path, ph_meter):
    """A function that writes a pipeline file of the live pipeline with an instance for each
    of meters (their numbers) on one simulated server of served meters (as many as the
    largest number by default: a number the server lacks reads a node that is not there), each
    instance's settings with those of changes (by number) written over them; meter_args are
    the simulator's further arguments."""

    def make(meters, served=None, changes=None, meter_args=()):
        endpoint = ph_meter("--meters", served or max(meters), "--spread", 0.1, *meter_args)
        path = tmp_path / "plant.json"
        instances = [
            {
                "fifoId": f"meter{n:02d}",
                "phNode": f"ns=2;s=MarleskMeter{n:02d}.pH",
                **(changes or {}).get(n, {}),
            }
            for n in meters
        ]
        payload = {**LIVE_PIPELINE["payload"], "endpoint": endpoint}
        del payload["fifoId"]
        path.write_text(json.dumps({**LIVE_PIPELINE, "payload": payload, "instances": instances}))
        return path

    return make


@contextlib.contextmanager
def serving_live(pipeline, *args, repeat=12, interval=0.2):
    """A run of the pipeline file that serves its live view on a free port (flenmor run
    --serve): (process, port, token or None)."""
    port = ph_meter_sim.free_port()
    with running_python(
        "-m",
        "flenmor",
        "run",
        pipeline,
        "--repeat",
        repeat,
        "--interval",
        interval,
        "--serve",
        f"127.0.0.1:{port}",
        *args,
    ) as process:
        found = wait_for_line(process, process.stderr, LIVE_URL)
        assert found, process.stderr.read()
        token = found[2][len("?token=") :] if found[2] else None
        yield process, int(found[1]), token


class Relay:
    """A loopback TCP relay to a port that a test can cut (cut()): every connection through it
    is closed at once, as when a network drops; later ones are let through again."""

    def __init__(self, port):
        import socket
        import threading

        self.target = port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.sockets = []
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        import socket
        import threading

        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return  # closed
            try:
                server = socket.create_connection(("127.0.0.1", self.target))
            except OSError:
                client.close()
                continue
            with self.lock:
                self.sockets += [client, server]
            for source, sink in ((client, server), (server, client)):
                threading.Thread(target=self._pass, args=(source, sink), daemon=True).start()

    @staticmethod
    def _pass(source, sink):
        import socket

        with contextlib.suppress(OSError):
            while data := source.recv(65536):
                sink.sendall(data)
        for end in (source, sink):
            with contextlib.suppress(OSError):
                end.shutdown(socket.SHUT_RDWR)

    def cut(self):
        import socket

        with self.lock:
            sockets, self.sockets = self.sockets, []
        for end in sockets:
            with contextlib.suppress(OSError):
                end.shutdown(socket.SHUT_RDWR)
            end.close()

    def close(self):
        self.listener.close()
        self.cut()


@pytest.fixture
def closed_stores():
    """A test that starts and ends with no store of velsarin._store open (a module's
    pytestmark asks for it)."""
    import velsarin._store as store

    store.close_all()
    yield
    store.close_all()


@pytest.fixture
def relay():
    """A function that starts a Relay to a port; each is closed when the test ends."""
    with contextlib.ExitStack() as relays:

        def start(port):
            started = Relay(port)
            relays.callback(started.close)
            return started

        yield start


def get(port, path):
    """(status, content type, body) of a GET of path from the server on 127.0.0.1:port."""
    import http.client

    with contextlib.closing(http.client.HTTPConnection("127.0.0.1", port, timeout=30)) as c:
        c.request("GET", path)
        response = c.getresponse()
        return response.status, response.getheader("Content-Type"), response.read()


def events(port, path="/events"):
    """The (event, data) pairs of an event stream, read as they come, until it closes."""
    import http.client

    with contextlib.closing(http.client.HTTPConnection("127.0.0.1", port, timeout=30)) as c:
        c.request("GET", path)
        response = c.getresponse()
        assert response.status == 200
        assert response.getheader("Content-Type") == "text/event-stream"
        name = None
        with response:
            for raw in response:
                line = raw.decode().rstrip("\n")
                if line.startswith("event: "):
                    name = line[len("event: ") :]
                elif line.startswith("data: "):
                    yield name, json.loads(line[len("data: ") :])


VIEW_URL = r"flenmor: view at http://127\.0\.0\.1:(\d+)/$"


@contextlib.contextmanager
def viewing(*paths_and_options, cwd=None):
    """`flenmor view` of stored runs, serving on a free port of 127.0.0.1 (its default): its
    process and port. Ctrl-C (SIGINT) stops it on leaving; process.returncode is then its exit
    status, and process.said what it wrote on standard error after its address."""
    import signal

    with running_python("-m", "flenmor", "view", *paths_and_options, cwd=cwd) as process:
        found = wait_for_line(process, process.stderr, VIEW_URL)
        assert found, process.stderr.read()
        try:
            yield process, int(found[1])
        finally:
            process.send_signal(signal.SIGINT)
            process.said = process.communicate(timeout=30)[1]


def view_state(port):
    """What /state of a view on 127.0.0.1:port holds, read as JSON."""
    status, _, body = get(port, "/state")
    assert status == 200, body
    return json.loads(body)


@pytest.fixture
def browser():
    """Debian's chromium, headless, driven through its chromedriver (selenium); quit afterwards.
    scripts/bootstrap installs both."""
    import shutil

    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    chromium, driver = shutil.which("chromium"), shutil.which("chromedriver")
    if chromium is None or driver is None:
        raise pytest.UsageError(
            "the page tests need chromium and chromedriver: run scripts/bootstrap as root, or "
            "apt-get install chromium chromium-driver"
        )
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    # No sandbox: the tests may run as root, which chromium's sandbox refuses.
    for argument in (
        "--headless=new",
        "--no-sandbox",
        "--disable-dev-shm-usage",
        "--window-size=1280,800",
    ):
        options.add_argument(argument)
    started = webdriver.Chrome(service=Service(executable_path=driver), options=options)
    try:
        yield started
    finally:
        started.quit()


# Read by one script each: the page rewrites a run's counts with every update, so an element
# found by one WebDriver call may be gone by the next.
def shown_points(page, n=0):
    """The points the page's n-th chart holds (its section's data-points)."""
    return int(
        page.execute_script(
            "return document.querySelectorAll('section.run')[arguments[0]].dataset.points", n
        )
    )


def count(page, name, n=0):
    """The count name (taken, missed, ...) that the page shows of its n-th run."""
    script = (
        "return document.querySelectorAll('section.run')[arguments[0]]"
        ".querySelector(`b[data-count=${arguments[1]}]`).textContent"
    )
    return int(page.execute_script(script, n, name))


@pytest.fixture
def silent_server():
    """An endpoint on a loopback listener that accepts connections and never sends a byte, and
    the list of connections it accepted; all closed when the test ends."""
    import socket
    import threading

    server = socket.create_server(("127.0.0.1", 0))
    server.settimeout(0.05)
    accepted, stop = [], threading.Event()

    def accept():
        while not stop.is_set():
            try:
                accepted.append(server.accept()[0])
            except TimeoutError:
                pass

    thread = threading.Thread(target=accept)
    thread.start()
    try:
        yield f"opc.tcp://127.0.0.1:{server.getsockname()[1]}/MarleskServer", accepted
    finally:
        stop.set()
        thread.join()
        for connection in [server, *accepted]:
            connection.close()


@pytest.fixture(scope="session")
def host_probe():
    """Registers the ops of tests/host/host_probe with this process's host: "host_probe_twice"
    (registered twice) and "host_probe_throw" (throws the text of payload["what"])."""
    sys.path.insert(0, str(HOST_PROBE_DIR))
    try:
        import _host_probe  # noqa: F401
    finally:
        sys.path.remove(str(HOST_PROBE_DIR))


@pytest.fixture
def db(tmp_path):
    """A database file path in the test's own folder; nothing is created there."""
    return tmp_path / "work.duckdb"


_ids = itertools.count()


def unique_id(prefix):
    """An id that no other call in this test process returns: op state such as a FIFO lives
    as long as the process."""
    return f"{prefix}-{next(_ids)}"


def other_interpreters():
    """The newest Python 3.9 and 3.11 that pyenv has, as interpreter paths (none without pyenv)."""
    try:
        versions = subprocess.run(
            ["pyenv", "versions", "--bare"], capture_output=True, text=True, check=True
        ).stdout.split()
    except (OSError, subprocess.CalledProcessError):
        return []
    found = []
    for minor in ("3.9", "3.11"):
        candidates = sorted(
            (v for v in versions if v.startswith(minor + ".")),
            key=lambda v: [int(p) for p in v.split(".")],
        )
        if candidates:
            prefix = subprocess.run(
                ["pyenv", "prefix", candidates[-1]], capture_output=True, text=True, check=True
            ).stdout.strip()
            found.append(pathlib.Path(prefix) / "bin" / f"python{minor}")
    return found


def cast_message(type_name):
    """pybind11's message for a payload value of type type_name that does not convert."""
    return (
        f"Unable to cast Python instance of type <class '{type_name}'> to C++ type '?' "
        "(#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details)"
    )


def csv_rows(path):
    """The data lines of a CSV file as dicts keyed by its header, read by the csv module."""
    import csv

    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def query(path, sql):
    """Rows of sql, read from the database file by DuckDB's own Python client."""
    import duckdb

    with duckdb.connect(str(path), read_only=True) as con:
        return con.execute(sql).fetchall()


# --- A throwaway PostgreSQL server (`postgres`, `lake_db`) ---------------------------------
# labkit.postgres_cluster runs it, as for the benchmarks; a server that cannot be had fails the
# tests that use it with the programs' own message.
@pytest.fixture(scope="session")
def postgres():
    """A PostgreSQL server (postgres_cluster.Postgres) for the session on a free port of
    127.0.0.1, with a role and a database for the tests and a random password; stopped and
    removed at the end."""
    with contextlib.ExitStack() as stack:
        try:
            server = stack.enter_context(postgres_cluster.running())
        except postgres_cluster.ClusterError as error:
            pytest.fail(str(error), pytrace=False)
        yield server


@pytest.fixture
def lake_db(postgres):
    """The dsn of a new, empty database on the session's server, owned by its test role. It is
    not dropped: the whole cluster goes at the session's end."""
    return postgres.create_database(unique_id("lake").replace("-", "_"))


# --- Sanitizer runs (`make check-sanitizers`) ----------------------------------------------
# There pytest runs with the ASan runtime (and what it needs beside it) in LD_PRELOAD, which our
# modules need loaded first. A command that runs Python (the interpreter itself, or a wrapper
# such as setpriv or unshare that execs one) gets that preload, the sanitizer settings and
# tests/sanitizers (its sitecustomize runs the leak check) first on PYTHONPATH, even when it is
# given an environment of its own or LD_PRELOAD=""; the tests' own entries stay. Any other
# program (nm, pyenv's bash) runs without the preload, so that no leak check judges programs that
# are not ours; ours (BUILD/bin) link the runtime themselves.
def _preloads(env):
    return env.get("LD_PRELOAD", "").replace(":", " ").split()


_SANITIZER_PRELOAD = _preloads(os.environ)
if not any(os.path.basename(p).startswith("libasan.") for p in _SANITIZER_PRELOAD):
    _SANITIZER_PRELOAD = []
_SANITIZER_SETTINGS = ("PYTHONMALLOC", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS")
_SANITIZER_SITE = str(ROOT / "tests" / "sanitizers")


def _is_python(program):
    name = os.path.basename(os.fsdecode(program))
    version = name[len("python") :]
    return name.startswith("python") and (not version or version.replace(".", "").isdigit())


def _sanitizer_env(runs_python, env):
    env = dict(os.environ if env is None else env)
    preload = [p for p in _preloads(env) if p not in _SANITIZER_PRELOAD]
    if runs_python:
        preload[:0] = _SANITIZER_PRELOAD
        for name in _SANITIZER_SETTINGS:
            if name in os.environ:
                env.setdefault(name, os.environ[name])
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [_SANITIZER_SITE, env.get("PYTHONPATH")]))
    if preload:
        env["LD_PRELOAD"] = " ".join(preload)
    else:
        env.pop("LD_PRELOAD", None)
    return env


if _SANITIZER_PRELOAD:

    class _SanitizerPopen(subprocess.Popen):
        def __init__(self, args, *more, env=None, executable=None, shell=False, **kwargs):
            if shell or isinstance(args, (str, bytes, os.PathLike)):
                words = [executable or args]
            else:
                words = [executable or args[0], *args[1:]]
            runs_python = any(
                isinstance(w, (str, bytes, os.PathLike)) and _is_python(w) for w in words
            )
            env = _sanitizer_env(runs_python, env)
            super().__init__(args, *more, env=env, executable=executable, shell=shell, **kwargs)

    subprocess.Popen = _SanitizerPopen
