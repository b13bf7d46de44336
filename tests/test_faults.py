"""Faults under the ops, one row each: what goes wrong (a file, a database, a server, a payload
value), the op it hits, the op's error and what the failure leaves behind (payload, files,
tables). Rows are grouped by resource. A fault that an op's own test file already pins is named
in a comment of its group instead of being repeated here.

The ops run in this process unless a fault needs a process of its own: a file-size limit, a
mount, dropped privileges, a kill, or a server that makes the client wait."""

import collections
import json
import math
import os
import re
import shutil
import subprocess
import sys
import time

import duckdb
import pytest

import flenmor
import velsarin._drovakis  # noqa: F401  (importing a module registers its ops)
import velsarin._melquerin  # noqa: F401
import velsarin._ostrevan  # noqa: F401
from conftest import (
    cast_message,
    child,
    child_env,
    ph_meter_sim,
    query,
    run_python,
    running_child,
    unique_id,
)

NAN, INF = math.nan, math.inf


def unchanged(payload):
    """What to compare the payload with afterwards: each key, the very object it holds and that
    object's repr (so that a list changed in place shows, and NaN equals itself)."""
    return [(k, v, repr(v)) for k, v in payload.items()]


def fails(op, payload, error, message):
    """Runs op on payload, which must raise error with message (a str, or a pattern that the
    whole message matches) and leave the payload as it was."""
    before = unchanged(payload)
    with pytest.raises(error) as raised:
        flenmor.call(op, payload)
    if isinstance(message, re.Pattern):
        assert message.fullmatch(str(raised.value)), str(raised.value)
    else:
        assert str(raised.value) == message
    assert unchanged(payload) == before


def listing(folder):
    """Every path under folder, relative to it, with the bytes of each file (None for a
    folder)."""
    found = {}
    for path in sorted(folder.rglob("*")):
        found[str(path.relative_to(folder))] = None if path.is_dir() else path.read_bytes()
    return found


def run_confined(confinement, folder, calls):
    """Runs the op calls (see tests/children/run_calls.py) in a child, confined as named:
    "permissions" (file permissions apply: as root, without the capabilities that override
    them), "read-only" (folder mounted read-only), "tmpfs:SIZE" (a small tmpfs on folder) or
    None. Returns the child's results and what folder held then; skips when the machine does
    not allow the confinement."""
    calls_file = folder.parent / "calls.json"
    calls_file.write_text(json.dumps(calls))
    command = [sys.executable, str(child("run_calls")), str(folder), str(calls_file)]
    tool, prefix = None, []
    if confinement == "permissions":
        if os.geteuid() == 0:
            tool, caps = "setpriv", "-dac_override,-dac_read_search"
            prefix = [tool, "--bounding-set", caps, "--inh-caps", caps]
    elif confinement is not None:
        tool = "unshare"
        prefix = [tool, "--mount", "--propagation", "private"]
        if os.geteuid() != 0:
            prefix.append("--map-root-user")
        command.append(confinement)
    if tool and shutil.which(tool) is None:
        pytest.skip(f"{tool} is not installed, so the {confinement} fault cannot be set up")
    # The timeout only keeps a hanging op from stopping the suite.
    done = subprocess.run(
        prefix + command, capture_output=True, text=True, env=child_env(), timeout=120
    )
    if done.returncode == 3 and done.stdout.startswith("mount failed"):
        pytest.skip(f"this machine refuses the mount: {done.stdout.strip()}")
    if tool and done.returncode != 0 and done.stderr.startswith(f"{tool}:"):
        pytest.skip(f"this machine refuses {tool}: {done.stderr.strip()}")
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


# ---------------------------------------------------------------------------------------------
# CSV files (csv_sink)
#
# Pinned in test_csv_sink.py, not repeated: a directory at the path, a file where a folder
# should be, an empty path, a write cut short part way into an existing file's line and the
# cut back through the open file when the file was appended to or renamed meanwhile.

CSV_FAILED_WRITE = "csv_sink_op: failed to write file: {}"
CSV_FAILED_OPEN = "csv_sink_op: failed to open file: {}"
# What tests/children/csv_sink_size_limit.py writes.
LIMIT_HEADER = b"mean,se\n"
LIMIT_LINE = b"7.123456789,0.0123456789\n"
EARLIER = b"mean,se\n1.0,0.1\n"


# The file-size limit leaves `room` bytes for the call's text: a write cut short anywhere
# leaves the file as it was; a write that just fits is whole.
@pytest.mark.parametrize(
    "earlier, room, fails_to_write",
    [
        pytest.param(EARLIER, 0, True, id="no byte fits"),
        pytest.param(EARLIER, len(LIMIT_LINE) - 1, True, id="all but the line end fits"),
        pytest.param(EARLIER, len(LIMIT_LINE), False, id="the line just fits"),
        pytest.param(None, 0, True, id="new file, no byte fits"),
        pytest.param(None, len(LIMIT_HEADER) - 1, True, id="new file, header cut"),
        pytest.param(None, len(LIMIT_HEADER), True, id="new file, only the header fits"),
        pytest.param(None, len(LIMIT_HEADER + LIMIT_LINE), False, id="new file just fits"),
    ],
)
def test_csv_write_cut_short_by_the_file_size_limit(tmp_path, earlier, room, fails_to_write):
    target = tmp_path / "run.csv"
    if earlier is not None:
        target.write_bytes(earlier)
    done = run_python(child("csv_sink_size_limit"), target, len(earlier or b"") + room)
    assert done.returncode == 0, done.stderr
    message, payload = json.loads(done.stdout)
    if fails_to_write:
        assert message == CSV_FAILED_WRITE.format(target)
        assert "status" not in payload
        assert target.read_bytes() == (earlier or b"")  # a new file stays, empty
    else:
        assert message == "no error"
        assert payload["status"] == f"handled via csv://{target}"
        assert target.read_bytes() == (earlier or LIMIT_HEADER) + LIMIT_LINE


@pytest.fixture
def data_folder(tmp_path):
    """A folder for a confined child to write in; its permissions are restored afterwards so
    that it can be cleaned up."""
    folder = tmp_path / "data"
    folder.mkdir()
    yield folder
    for path in [folder, *folder.rglob("*")]:
        path.chmod(0o755 if path.is_dir() else 0o644)


# Each row: how the folder is made unwritable, what it holds first, the path csv_sink is given.
# The open fails, and nothing in the folder changes.
@pytest.mark.parametrize(
    "confinement, read_only, path",
    [
        pytest.param("permissions", "folder", "new.csv", id="read-only folder"),
        pytest.param("permissions", "folder", "sub/new.csv", id="new folder in read-only folder"),
        pytest.param("permissions", "old.csv", "old.csv", id="read-only file"),
        pytest.param("read-only", None, "old.csv", id="read-only file system, existing file"),
        pytest.param("read-only", None, "new.csv", id="read-only file system, new file"),
        pytest.param("read-only", None, "sub/new.csv", id="read-only file system, new folder"),
    ],
)
def test_csv_folder_or_file_not_writable(data_folder, confinement, read_only, path):
    (data_folder / "old.csv").write_bytes(EARLIER)
    if read_only == "folder":
        data_folder.chmod(0o555)
    elif read_only is not None:
        (data_folder / read_only).chmod(0o444)
    target = data_folder / path
    payload = {"csvPath": str(target), "mean": 2.5}
    results, held = run_confined(confinement, data_folder, [["csv_sink", payload, 1]])
    assert results == [[0, ["RuntimeError", CSV_FAILED_OPEN.format(target)], payload]]
    assert held == {"old.csv": EARLIER.decode()}


# Something that is no regular file stands at the path: its size cannot be read, and nothing is
# opened or written. (A reader holds the pipe open, so that an open for writing would not wait.)
@pytest.mark.parametrize("kind", ["named pipe", "/dev/full"])
def test_csv_path_names_no_regular_file(tmp_path, kind):
    if kind == "named pipe":
        path = tmp_path / "run.csv"
        os.mkfifo(path)
        reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    else:
        path, reader = kind, None
    try:
        fails(
            "csv_sink",
            {"csvPath": str(path), "mean": 1.0},
            RuntimeError,
            f"filesystem error: cannot get file size: Operation not supported [{path}]",
        )
        if reader is not None:
            assert os.read(reader, 100) == b""  # no writer ever wrote into the pipe
    finally:
        if reader is not None:
            os.close(reader)


# Between two calls the file goes away: the second call starts a new file, with a header; a
# renamed file keeps what it had.
@pytest.mark.parametrize("how", ["removed", "renamed", "folder removed"])
def test_csv_file_gone_between_two_calls(tmp_path, how):
    target = tmp_path / "out" / "run.csv"
    flenmor.call("csv_sink", {"csvPath": str(target), "mean": 1.5})
    if how == "removed":
        target.unlink()
    elif how == "renamed":
        target.rename(tmp_path / "out" / "run.old")
    else:
        shutil.rmtree(target.parent)
    payload = {"csvPath": str(target), "mean": 2.5}
    flenmor.call("csv_sink", payload)
    assert payload["status"] == f"handled via csv://{target}"
    assert target.read_bytes() == b"mean\n2.5\n"
    if how == "renamed":
        assert (tmp_path / "out" / "run.old").read_bytes() == b"mean\n1.5\n"


# Rows are appended to a file on a 64 KiB tmpfs until the disk is full: the call that finds no
# room fails and cuts its partial line back; so does the next one. The file holds whole lines.
def test_csv_disk_fills_mid_run(data_folder):
    target = data_folder / "run.csv"
    payload = {"csvPath": str(target), "data": {"n": 7, "text": "x" * 1000}}
    calls = [["csv_sink", payload, 1000], ["csv_sink", payload, 1]]
    results, held = run_confined("tmpfs:64k", data_folder, calls)
    (stored, error, after), next_call = results
    header, line = "n,text\n", "7," + "x" * 1000 + "\n"
    assert 0 < stored < 1000
    assert error == ["RuntimeError", CSV_FAILED_WRITE.format(target)]
    assert after == payload  # no "status"
    assert next_call == [0, error, payload]
    assert held == {"run.csv": header + line * stored}
    # The line that failed did not fit whole on the disk: the write stopped part way.
    assert len(header + line * (stored + 1)) > 64 * 1024


# ---------------------------------------------------------------------------------------------
# DuckDB files (duckdb_checkpoint_cpp, duckdb_sql_cpp)
#
# Pinned in test_duckdb_checkpoint_cpp.py and test_duckdb_sql_cpp.py, not repeated: the file
# open in this process (both ops, by any path to it), the checkpoint's file locked by another
# process, a missing folder (checkpoint), a pipeline_state whose INSERT fails after the rows
# were appended (a few values), an incompatible data table; in test_duckdb_errors.py: the
# message of a file that is not a database, of a missing folder and of a folder at the path.

SQL_COPY = "CREATE TABLE {out_table} AS SELECT * FROM {in_table}"


def checkpoint_payload(path):
    return {"run_id": "r1", "duckdb_path": str(path), "values": [1.0, 2.0]}


def sql_payload(path):
    return {
        "duckdb_path": str(path),
        "data_table": "data_r1_C",
        "sql": SQL_COPY,
        "out_table": "copy",
    }


PAYLOADS = {"duckdb_checkpoint_cpp": checkpoint_payload, "duckdb_sql_cpp": sql_payload}


def checkpointed(path, n=3):
    """Makes path a real database: one checkpoint of n values of run r1."""
    values = [float(i) for i in range(n)]
    flenmor.call(
        "duckdb_checkpoint_cpp", {"run_id": "r1", "duckdb_path": str(path), "values": values}
    )


def tables(path):
    """Every table of the database file with its rows, read by the duckdb package."""
    with duckdb.connect(str(path), read_only=True) as con:
        names = [n for (n,) in con.execute("SELECT table_name FROM duckdb_tables()").fetchall()]
        return {n: con.execute(f"SELECT * FROM {n} ORDER BY ALL").fetchall() for n in names}


def not_a_database(path):
    path.write_text("not a database\n" * 500)


def cut(keep):
    """Makes path a real database (100,000 values), then cuts it to keep(size) bytes."""

    def make(path):
        checkpointed(path, 100_000)
        data = path.read_bytes()
        path.write_bytes(data[: keep(len(data))])

    return make


def exactly(text):
    return lambda path: text.format(path=path)


def matching(pattern):
    return lambda path: re.compile(pattern.format(path=re.escape(str(path))))


NOT_A_DATABASE = exactly(
    'IO Error: The file "{path}" exists, but it is not a valid DuckDB database file!'
)
TRUNCATED = (
    'database file "{path}" is truncated: it holds \\d+ bytes, fewer than the \\d+ of the blocks '
    "it records in use"
)
SHORT_READ = (
    'IO Error: Could not read enough bytes from file "{path}": '
    "attempted to read \\d+ bytes from location "
)


# A file at the path that DuckDB cannot use as a database: the op fails and leaves the file as
# it was, with nothing beside it (no write-ahead log).
@pytest.mark.parametrize(
    "make, op, message",
    [
        pytest.param(
            not_a_database, "duckdb_checkpoint_cpp", NOT_A_DATABASE, id="not a database, checkpoint"
        ),
        pytest.param(not_a_database, "duckdb_sql_cpp", NOT_A_DATABASE, id="not a database, sql"),
        pytest.param(
            cut(lambda size: 0),
            "duckdb_checkpoint_cpp",
            NOT_A_DATABASE,
            id="cut to nothing, checkpoint",
        ),
        pytest.param(
            cut(lambda size: 0), "duckdb_sql_cpp", NOT_A_DATABASE, id="cut to nothing, sql"
        ),
        pytest.param(
            cut(lambda size: 100),
            "duckdb_checkpoint_cpp",
            matching(SHORT_READ + "100"),
            id="cut in the header, checkpoint",
        ),
        pytest.param(
            cut(lambda size: 100),
            "duckdb_sql_cpp",
            matching(SHORT_READ + "100"),
            id="cut in the header, sql",
        ),
        pytest.param(
            cut(lambda size: size // 2),
            "duckdb_sql_cpp",
            matching("duckdb_sql_cpp failed: " + TRUNCATED),
            id="cut to half, sql",
        ),
        # DuckDB opens it (header and catalog lie in the first half); rows written into it would
        # wait in a write-ahead log that can never be checkpointed.
        pytest.param(
            cut(lambda size: size // 2),
            "duckdb_checkpoint_cpp",
            matching("duckdb_checkpoint_cpp failed: " + TRUNCATED),
            id="cut to half, checkpoint",
        ),
    ],
)
def test_database_file_that_cannot_be_used(tmp_path, make, op, message):
    db = tmp_path / "work.duckdb"
    make(db)
    before = listing(tmp_path)
    fails(op, PAYLOADS[op](db), RuntimeError, message(db))
    assert listing(tmp_path) == before


# DuckDB leaves free blocks at the end of the file unwritten: such a file is shorter than all
# its blocks but holds every block in use, and is not taken for a truncated one.
def test_free_blocks_at_the_end_are_not_a_truncation(db):
    unwritten = []
    for _ in range(4):
        checkpointed(db, 5000)
        with duckdb.connect(str(db)) as con:
            block_size, total = con.execute(
                "SELECT block_size, total_blocks FROM pragma_database_size()"
            ).fetchone()
        unwritten.append(3 * 4096 + block_size * total - db.stat().st_size)
    assert max(unwritten) > 0, unwritten  # the case arose
    held = tables(db)
    assert (len(held["data_r1_C"]), len(held["pipeline_state"])) == (4 * 5000, 4)


def test_sql_on_a_database_locked_by_another_process(db):
    checkpointed(db)
    before = tables(db)
    # The holder has the file open once it is ready; leaving the block closes its stdin.
    with running_child("hold_open", db) as (holder, _):
        holder_program = os.readlink(f"/proc/{holder.pid}/exe")
        fails(
            "duckdb_sql_cpp",
            sql_payload(db),
            RuntimeError,
            f'IO Error: Could not set lock on file "{db}": Conflicting lock is held in '
            f"{holder_program} (PID {holder.pid}). "
            "See also https://duckdb.org/docs/stable/connect/concurrency",
        )
    assert tables(db) == before


@pytest.mark.parametrize("op", list(PAYLOADS))
def test_database_folder_gone_between_two_calls(tmp_path, op):
    db = tmp_path / "gone" / "work.duckdb"
    db.parent.mkdir()
    checkpointed(db)
    flenmor.call(op, PAYLOADS[op](db))
    shutil.rmtree(db.parent)
    message = f'IO Error: Cannot open file "{db}": No such file or directory'
    fails(op, PAYLOADS[op](db), RuntimeError, message)
    assert list(tmp_path.iterdir()) == []  # the folder is not made again


# How the database is made unwritable, the file the op is given, and the reason the system
# gives. The database stays as it was and no file is added.
@pytest.mark.parametrize(
    "confinement, read_only, name, reason",
    [
        pytest.param(
            "permissions", "work.duckdb", "work.duckdb", "Permission denied", id="read-only file"
        ),
        pytest.param(
            "permissions",
            "folder",
            "new.duckdb",
            "Permission denied",
            id="new file in read-only folder",
        ),
        pytest.param(
            "read-only", None, "work.duckdb", "Read-only file system", id="read-only file system"
        ),
        pytest.param(
            "read-only",
            None,
            "new.duckdb",
            "Read-only file system",
            id="new file on read-only file system",
        ),
    ],
)
@pytest.mark.parametrize("op", list(PAYLOADS))
def test_database_not_writable(data_folder, confinement, read_only, name, reason, op):
    checkpointed(data_folder / "work.duckdb")
    if read_only == "folder":
        data_folder.chmod(0o555)
    elif read_only is not None:
        (data_folder / read_only).chmod(0o444)
    db = data_folder / name
    payload = PAYLOADS[op](db)
    results, held = run_confined(confinement, data_folder, [[op, payload, 1]])
    message = f'IO Error: Cannot open file "{db}": {reason}'
    assert results == [[0, ["RuntimeError", message], payload]]
    assert held == {"work.duckdb": {"data_r1_C": 3, "pipeline_state": 1}}


# More rows than DuckDB keeps in memory in a transaction (a row group holds 122,880): they are
# written to the file before the INSERT into pipeline_state fails; the rollback leaves nothing.
def test_rows_appended_in_bulk_then_the_state_row_fails(db):
    with duckdb.connect(str(db)) as con:
        con.execute("CREATE TABLE pipeline_state (a INTEGER)")
    before = tables(db)
    payload = {"run_id": "r1", "duckdb_path": str(db), "values": [0.5] * 300_000}
    message = (
        'duckdb_checkpoint_cpp failed: Binder Error: Table "pipeline_state" does not have a column '
        'with name "run_id"\n\nDid you mean: "a"'
    )
    fails("duckdb_checkpoint_cpp", payload, RuntimeError, message)
    assert tables(db) == before
    assert os.listdir(db.parent) == [db.name]


# Checkpoints of 5,000 values into a database on a 2 MiB tmpfs until one finds no room: its
# commit fails, and every checkpoint stored before it is whole.
def test_checkpoints_until_the_disk_is_full(data_folder):
    db = data_folder / "work.duckdb"
    payload = {"run_id": "r1", "duckdb_path": str(db), "values": [0.5] * 5000}
    results, held = run_confined(
        "tmpfs:2m", data_folder, [["duckdb_checkpoint_cpp", payload, 1000]]
    )
    [(stored, error, after)] = results
    assert 0 < stored < 1000
    message = (
        "TransactionContext Error: Failed to commit: "
        f'Could not write file "{db}.wal": No space left on device'
    )
    assert error == ["RuntimeError", message]
    assert after == payload
    assert held["work.duckdb"] == {"data_r1_C": 5000 * stored, "pipeline_state": stored}


KILLED_VALUES = 5_000_000


# A child checkpoints 5 million values and is killed (SIGKILL) once the database file has
# reached a size, and a moment later. By then its data is being written (the file ends near
# 20 MiB, and the commit follows). Afterwards the file opens with the duckdb package and holds
# the whole checkpoint or none of it; the op checkpoints into it again.
@pytest.mark.parametrize(
    "size, delay",
    [(1, 0.0), (8 << 20, 0.0), (20 << 20, 0.0), (20 << 20, 0.2)],
    ids=["file made", "8 MiB written", "20 MiB written", "20 MiB written, 0.2 s later"],
)
def test_checkpoint_killed_while_writing(db, size, delay):
    process = subprocess.Popen(
        [sys.executable, str(child("checkpoint_values")), str(db), str(KILLED_VALUES)],
        stdout=subprocess.PIPE,
        text=True,
        env=child_env(),
    )
    try:
        assert process.stdout.readline() == "start\n"
        while process.poll() is None and not (db.exists() and db.stat().st_size >= size):
            time.sleep(0.001)
        time.sleep(delay)
    finally:
        process.kill()
        process.wait()
        process.stdout.close()
    found = query(db, "SELECT table_name FROM duckdb_tables() ORDER BY ALL") if db.exists() else []
    assert found in ([("data_r1_C",), ("pipeline_state",)], [])
    if found:
        n = KILLED_VALUES
        stored = query(db, "SELECT count(*), count(DISTINCT idx), sum(value) FROM data_r1_C")
        assert stored == [(n, n, n * (n - 1) / 2)]
        state = query(db, "SELECT run_id, step, duckdb_path, data_table FROM pipeline_state")
        assert state == [("r1", "C", str(db), "data_r1_C")]
    flenmor.call("duckdb_checkpoint_cpp", {"run_id": "r2", "duckdb_path": str(db), "values": [1.5]})
    assert query(db, "SELECT * FROM data_r2_C") == [(0, 1.5, 0)]


# ---------------------------------------------------------------------------------------------
# OPC UA servers (opcua_ph_source)
#
# Pinned in test_opcua_ph_source.py, not repeated: no server at the endpoint, an endpoint that
# is no URL, the server killed between two calls (not restarted), node ids the server does not
# have, and the simulator's values of other types (Int32 reads NaN, Float is read).

CONNECT_FAILED = "opcua_ph_source_op: connect failed for endpoint {}"
METER = "ns=2;s=MarleskMeter01"
DOOMED = "ns=2;s=MarleskMeter02"  # the asyncua meter whose variables are deleted
READING = {"pH": 7.1, "temperature": 21.5, "timestamp": None}


def sample(payload):
    flenmor.call("opcua_ph_source", payload)
    return payload


def same(a, b):
    """Equal, with NaN equal to NaN, in dicts and lists alike."""
    return repr(a) == repr(b)


@pytest.fixture(scope="module")
def meter(module_ph_meter):
    """Endpoint of a simulated meter reading pH 7.1 at 21.5 degrees."""
    return module_ph_meter("--ph", "7.1", "--temperature", "21.5")


def test_server_killed_then_restarted_on_the_same_port():
    process, endpoint = ph_meter_sim.start(None, "--ph", "6.5")
    try:
        payload = sample({"endpoint": endpoint})
        process.kill()
        process.wait()
        fails("opcua_ph_source", payload, RuntimeError, CONNECT_FAILED.format(endpoint))
    finally:
        ph_meter_sim.stop(process)
    port = int(endpoint.split(":")[2].split("/")[0])
    with ph_meter_sim.running(port, "--ph", "6.6") as restarted:
        assert restarted == endpoint
        sample(payload)
    assert payload["values"] == [6.5, 6.6]
    assert payload["opcua_sample"] == {"pH": 6.6, "temperature": 21.5, "timestamp": None}


# The op holds the interpreter lock while it waits, so it runs in a child; the child's time-out
# keeps a hang from stopping the suite. The client gives up within its default time-outs.
def test_server_that_never_answers(tmp_path, silent_server):
    endpoint, accepted = silent_server
    (tmp_path / "data").mkdir()
    payload = {"endpoint": endpoint, "values": [6.9]}
    results, _ = run_confined(None, tmp_path / "data", [["opcua_ph_source", payload, 1]])
    assert results == [[0, ["RuntimeError", CONNECT_FAILED.format(endpoint)], payload]]
    assert accepted  # it did connect: the silence made it fail


def test_nodes_deleted_between_calls(asyncua_meter):
    server, endpoint = asyncua_meter
    nodes = {"phNode": f"{DOOMED}.pH", "temperatureNode": f"{DOOMED}.temperature"}
    payload = sample({"endpoint": endpoint, **nodes})
    readings = [payload["opcua_sample"]]
    for name in ("pH", "temperature"):
        server.stdin.write(f"delete MarleskMeter02.{name}\n")
        server.stdin.flush()
        assert server.stdout.readline() == f"deleted MarleskMeter02.{name}\n"
        readings.append(sample(payload)["opcua_sample"])
    assert same(
        readings,
        [READING, {**READING, "pH": NAN}, {**READING, "pH": NAN, "temperature": NAN}],
    )
    assert same(payload["values"], [7.1, NAN, NAN])


# Neither a scalar Double nor a Float: the reading is NaN, and the other node is read.
@pytest.mark.parametrize("name", ["text", "flag", "count", "series", "single", "nothing"])
@pytest.mark.parametrize("key", ["phNode", "temperatureNode"])
def test_value_of_another_type_reads_nan(asyncua_meter, key, name):
    _, endpoint = asyncua_meter
    payload = sample({"endpoint": endpoint, key: f"{METER}.{name}", "values": [6.9]})
    expected = {**READING, ("pH" if key == "phNode" else "temperature"): NAN}
    assert same(payload["opcua_sample"], expected)
    assert same(payload["values"], [6.9, expected["pH"]])


# ---------------------------------------------------------------------------------------------
# Payload values
#
# Pinned elsewhere, not repeated: a list element whose __float__ raises (test_payload_values.py:
# the whole list is refused), a field whose __str__ raises, NaN and infinite CSV fields, and a
# csv:// path of bytes that are not UTF-8 (test_csv_sink.py), NaN in the checkpoint's JSON and
# bytes in its payload (test_duckdb_checkpoint_cpp.py), an out_table of bytes that are not
# UTF-8 (test_duckdb_sql_cpp.py), a lone surrogate as endpoint (test_opcua_ph_source.py).

VALUES_MESSAGE = "duckdb_checkpoint_cpp: payload['values'] must be a sequence of floats: "


def window(fifo):
    """The FIFO's content, read by a call that appends nothing."""
    payload = {"fifoId": fifo}
    flenmor.call("fifo_window_buffer", payload)
    return payload["window"]


def raising_generator():
    yield 1.0
    raise ValueError("no more samples")


class RaisingSequence:
    """Three items 0.0, 1.0, 2.0, unless `fault` makes __len__ raise, or the read of item 1
    raise ValueError, or IndexError (a sequence shorter than its length)."""

    def __init__(self, fault):
        self.fault = fault

    def __len__(self):
        if self.fault == "__len__":
            raise ValueError("no length")
        return 3

    def __getitem__(self, i):
        if i >= 3 or (i == 1 and self.fault == "IndexError"):
            raise IndexError(i)
        if i == 1 and self.fault == "__getitem__":
            raise ValueError("no item 1")
        return float(i)


# How each value list raises part way, and the error's text.
RAISING = {
    "generator": (raising_generator, "no more samples"),
    "__len__": (lambda: RaisingSequence("__len__"), "no length"),
    "__getitem__": (lambda: RaisingSequence("__getitem__"), "no item 1"),
}


@pytest.mark.parametrize("kind", list(RAISING))
@pytest.mark.parametrize("op, key", [("fifo_window_buffer", "sampleChunk"), ("average", "window")])
def test_value_list_raising_part_way(op, key, kind):
    make, message = RAISING[kind]
    fifo = unique_id("raising")
    flenmor.call("fifo_window_buffer", {"fifoId": fifo, "values": [9.0]})
    fails(op, {key: make(), "fifoId": fifo}, ValueError, message)
    if op == "fifo_window_buffer":
        assert window(fifo) == [9.0]  # the item read before the error is not appended


@pytest.mark.parametrize("kind", list(RAISING))
def test_opcua_values_raising_part_way(meter, kind):
    make, message = RAISING[kind]
    values = make()
    payload = {"endpoint": meter, "values": values}
    with pytest.raises(ValueError) as raised:
        sample(payload)
    assert str(raised.value) == message
    # the sample and the readings are written, "values" is not
    assert payload.pop("opcua_readings")["pH"]["value"] == READING["pH"]
    assert payload == {"endpoint": meter, "values": values, "opcua_sample": READING}


@pytest.mark.parametrize("kind", list(RAISING))
def test_checkpoint_values_raising_part_way(tmp_path, kind):
    make, message = RAISING[kind]
    payload = {"run_id": "r1", "duckdb_path": str(tmp_path / "work.duckdb"), "values": make()}
    # The Python error's own text, without a traceback naming the caller's files.
    fails("duckdb_checkpoint_cpp", payload, RuntimeError, VALUES_MESSAGE + "ValueError: " + message)
    assert list(tmp_path.iterdir()) == []


class RaisingFloat:
    def __float__(self):
        raise ValueError("no float")


class RaisingIndex:
    def __index__(self):
        raise ValueError("no index")


class RaisingStr(str):
    """Text whose str() raises."""

    def __str__(self):
        raise ValueError("no str")


# Number conversions that raise count as refused values; the op's error is the cast message.
@pytest.mark.parametrize(
    "settings, message",
    [
        pytest.param(
            {"values": [1.0, RaisingFloat()]},
            VALUES_MESSAGE + cast_message("list"),
            id="__float__ in values",
        ),
        pytest.param(
            {"values": [RaisingIndex()]},
            VALUES_MESSAGE + cast_message("list"),
            id="__index__ in values",
        ),
        pytest.param(
            {"values": [1.0], "sample_id": RaisingIndex()},
            cast_message("test_faults.RaisingIndex"),
            id="__index__ as sample_id",
        ),
    ],
)
def test_checkpoint_conversion_that_raises_is_refused(tmp_path, settings, message):
    payload = {"run_id": "r1", "duckdb_path": str(tmp_path / "work.duckdb"), **settings}
    error = TypeError if "sample_id" in settings else RuntimeError
    fails("duckdb_checkpoint_cpp", payload, error, message)
    assert list(tmp_path.iterdir()) == []


def test_window_length_whose_index_raises_means_no_trimming():
    payload = {"fifoId": unique_id("index"), "values": [1, 2, 3], "windowSize": RaisingIndex()}
    flenmor.call("fifo_window_buffer", payload)
    assert payload["window"] == [1.0, 2.0, 3.0]


# Read as the sequence's items up to the IndexError, as Python's own iteration reads it.
def test_sequence_shorter_than_its_length():
    payload = {"fifoId": unique_id("short"), "values": RaisingSequence("IndexError")}
    flenmor.call("fifo_window_buffer", payload)
    assert payload["window"] == [0.0] == list(RaisingSequence("IndexError"))


def test_opcua_values_whose_float_raises_are_refused(meter):
    payload = sample({"endpoint": meter, "values": [RaisingFloat()], "sampleChunk": [5]})
    assert payload["values"] == [5.0, 7.1]


# Wherever text is read, a str subclass counts as the text it holds: its __str__ is not asked.
@pytest.mark.parametrize(
    "op, settings, key, result",
    [
        pytest.param(
            "fifo_window_buffer",
            {"fifoId": RaisingStr("rs-fifo"), "values": [4]},
            "window",
            [4.0],
            id="fifoId",
        ),
        pytest.param(
            "average",
            {"window": [1, 4], "mode": RaisingStr("geometric")},
            "mean",
            2.0,
            id="average mode",
        ),
        pytest.param(
            "csv_sink",
            {"handle": RaisingStr("mem://x")},
            "status",
            "handled via mem://x",
            id="csv handle",
        ),
        pytest.param(
            "duckdb_checkpoint_cpp",
            {"run_id": RaisingStr("r"), "step": RaisingStr("s"), "duckdb_path": ":memory:"},
            "data_table",
            "data_r_s",
            id="run_id and step",
        ),
        pytest.param(
            "duckdb_sql_cpp",
            {
                "duckdb_path": RaisingStr(":memory:"),
                "data_table": RaisingStr("t"),
                "sql": RaisingStr("SELECT 1"),
                "out_table": RaisingStr("u"),
            },
            "data_table",
            "u",
            id="sql texts",
        ),
    ],
)
def test_text_whose_str_raises_counts_as_the_text_it_holds(op, settings, key, result):
    payload = dict(settings)
    flenmor.call(op, payload)
    assert payload[key] == result
    assert type(payload[key]) is type(result)


def test_opcua_node_id_whose_str_raises(meter):
    payload = sample({"endpoint": RaisingStr(meter), "phNode": RaisingStr(f"{METER}.temperature")})
    assert payload["values"] == [21.5]


class ReadOnlyPayload(dict):
    def __setitem__(self, key, value):
        raise ValueError(f"read-only payload: {key}")


class UnreadablePayload(dict):
    def __getitem__(self, key):
        raise ValueError(f"unreadable payload: {key}")


# A dict subclass as the payload itself is taken; the ops read and write it through its own
# __getitem__ and __setitem__.
class TestPayloadDictSubclass:
    def test_ordered_dict_through_call_and_run(self):
        payload = collections.OrderedDict(window=[1.0, 3.0])
        flenmor.call("average", payload)
        assert flenmor.run([("average", {"mode": "harmonic"})], payload) is payload
        assert type(payload) is collections.OrderedDict
        assert list(payload) == ["window", "stats", "mean", "se", "standardError", "mode"]
        assert payload["mean"] == 1.5

    def test_setitem_that_raises_leaves_as_itself(self):
        payload = ReadOnlyPayload(window=[1.0, 3.0])
        with pytest.raises(ValueError) as raised:
            flenmor.call("average", payload)
        assert str(raised.value) == "read-only payload: stats"
        assert dict(payload) == {"window": [1.0, 3.0]}

    def test_getitem_that_raises_leaves_as_itself(self):
        fifo = unique_id("unreadable")
        payload = UnreadablePayload(values=[1.0], fifoId=fifo)
        with pytest.raises(ValueError) as raised:
            flenmor.call("fifo_window_buffer", payload)
        assert str(raised.value) == "unreadable payload: values"
        assert dict(payload) == {"values": [1.0], "fifoId": fifo}
        assert window(fifo) == []


# Dict subclasses as payload values: a row for csv_sink, JSON objects for the checkpoint, and
# not a value list anywhere.
@pytest.mark.parametrize(
    "mapping",
    [
        collections.OrderedDict(a=1, b=2),
        collections.defaultdict(int, a=1, b=2),
        collections.Counter(a=1, b=2),
    ],
    ids=lambda mapping: type(mapping).__name__,
)
class TestDictSubclassValues:
    def test_csv_row(self, tmp_path, mapping):
        for key in ("data", "stats"):
            flenmor.call("csv_sink", {"csvPath": str(tmp_path / f"{key}.csv"), key: mapping})
            assert (tmp_path / f"{key}.csv").read_bytes() == b"a,b\n1,2\n"

    def test_checkpoint_json(self, db, mapping):
        payload = {"run_id": "r1", "duckdb_path": str(db), "extra": mapping}
        flenmor.call("duckdb_checkpoint_cpp", payload)
        stored = f'{{"run_id": "r1", "duckdb_path": "{db}", "extra": {{"a": 1, "b": 2}}}}'
        assert query(db, "SELECT payload_json FROM pipeline_state") == [(stored,)]

    def test_no_value_list(self, tmp_path, mapping):
        payload = {"window": mapping}
        flenmor.call("average", payload)
        assert payload["mean"] == 0.0
        payload = {"run_id": "r1", "duckdb_path": str(tmp_path / "work.duckdb"), "values": mapping}
        type_name = f"collections.{type(mapping).__name__}"
        fails(
            "duckdb_checkpoint_cpp", payload, RuntimeError, VALUES_MESSAGE + cast_message(type_name)
        )


TEN_MILLION = 10_000_000


@pytest.fixture(scope="module")
def ten_million():
    """0.0 ... 9.0, a million times over: mean 4.5, and every sum the ops make is exact."""
    return [float(i) for i in range(10)] * (TEN_MILLION // 10)


def test_ten_million_values_through_a_window(ten_million):
    payload = {"fifoId": unique_id("ten-million"), "sampleChunk": ten_million, "windowSize": 5}
    flenmor.call("fifo_window_buffer", payload)
    assert payload["window"] == [5.0, 6.0, 7.0, 8.0, 9.0]


def test_ten_million_values_averaged(ten_million):
    payload = {"window": ten_million}
    flenmor.call("average", payload)
    # Squared deviations 20.25, 12.25, 6.25, 2.25 and 0.25, each two million times.
    assert (payload["mean"], payload["se"]) == (
        4.5,
        math.sqrt(82_500_000.0 / TEN_MILLION / TEN_MILLION),
    )


def test_ten_million_values_checkpointed(db, ten_million):
    payload = {"run_id": "r1", "duckdb_path": str(db), "values": ten_million, "sample_id": 3}
    flenmor.call("duckdb_checkpoint_cpp", payload)
    assert "values" not in payload
    stored = query(
        db, "SELECT count(*), sum(value), max(idx), min(sample_id), max(sample_id) FROM data_r1_C"
    )
    assert stored == [(TEN_MILLION, 45_000_000.0, TEN_MILLION - 1, 3, 3)]


# NaN and the infinities wherever a number goes.
class TestNanAndInfinities:
    def test_samples_kept_in_a_window(self):
        payload = {"fifoId": unique_id("nan"), "values": [NAN, INF, -INF], "windowSize": 2}
        flenmor.call("fifo_window_buffer", payload)
        assert same(payload["window"], [INF, -INF])

    # (mean, standard error) by the documented formulas, IEEE arithmetic throughout.
    @pytest.mark.parametrize(
        "values, mode, mean, se",
        [
            pytest.param([1.0, INF], "arithmetic", INF, NAN, id="arithmetic inf"),
            pytest.param([INF, -INF], "arithmetic", NAN, NAN, id="arithmetic inf and -inf"),
            pytest.param([1.0, INF], "harmonic", 2.0, INF, id="harmonic 1 and inf"),
            pytest.param([0.0, NAN], "harmonic", NAN, NAN, id="harmonic nan"),
            # A reciprocal sum of 0 gives the mean 0.0, as for values whose reciprocals cancel.
            pytest.param([INF], "harmonic", 0.0, INF, id="harmonic inf alone"),
            pytest.param([1.0, -1.0], "harmonic", 0.0, 0.7071067811865476, id="harmonic cancels"),
            pytest.param([1.0, INF], "geometric", INF, NAN, id="geometric inf"),
            pytest.param([1.0, NAN], "geometric", NAN, NAN, id="geometric nan"),
        ],
    )
    def test_average(self, values, mode, mean, se):
        payload = {"window": values, "mode": mode}
        flenmor.call("average", payload)
        assert same((payload["mean"], payload["se"]), (mean, se))

    def test_geometric_mean_of_minus_infinity_refused(self):
        payload = {"window": [1.0, -INF], "mode": "geometric"}
        fails("average", payload, ValueError, "geometric mean is only defined for positive values")

    def test_checkpoint_values_stored(self, db):
        flenmor.call(
            "duckdb_checkpoint_cpp",
            {"run_id": "r1", "duckdb_path": str(db), "values": [NAN, INF, -INF]},
        )
        assert same(
            query(db, "SELECT value FROM data_r1_C ORDER BY idx"), [(NAN,), (INF,), (-INF,)]
        )

    @pytest.mark.parametrize("sample_id", [NAN, INF, -INF])
    def test_checkpoint_sample_id_refused(self, tmp_path, sample_id):
        payload = {
            "run_id": "r1",
            "duckdb_path": str(tmp_path / "work.duckdb"),
            "sample_id": sample_id,
        }
        fails("duckdb_checkpoint_cpp", payload, TypeError, cast_message("float"))
        assert list(tmp_path.iterdir()) == []

    def test_opcua_earlier_values_kept(self, meter):
        payload = sample({"endpoint": meter, "values": [NAN, -INF]})
        assert same(payload["values"], [NAN, -INF, 7.1])


# Text that is not UTF-8: a str with a lone surrogate is refused by the string rule wherever
# text is read, before anything is touched.
@pytest.mark.parametrize(
    "op, settings",
    [
        pytest.param("fifo_window_buffer", {"fifoId": "\ud800", "values": [1]}, id="fifoId"),
        pytest.param("average", {"window": [1], "mode": "\udfff"}, id="average mode"),
        pytest.param("csv_sink", {"handleUri": "csv://\ud800.csv", "mean": 1}, id="handleUri"),
        pytest.param("csv_sink", {"handle": "\ud800", "mean": 1}, id="handle"),
        pytest.param("csv_sink", {"csvPath": "\ud800.csv", "mean": 1}, id="csvPath"),
        pytest.param("duckdb_checkpoint_cpp", {"run_id": "\ud800"}, id="run_id"),
        pytest.param("duckdb_checkpoint_cpp", {"run_id": "r", "step": "\ud800"}, id="step"),
        pytest.param(
            "duckdb_checkpoint_cpp",
            {"run_id": "r", "duckdb_path": "\ud800"},
            id="checkpoint duckdb_path",
        ),
        pytest.param("duckdb_sql_cpp", {"duckdb_path": "\ud800"}, id="sql duckdb_path"),
        pytest.param("duckdb_sql_cpp", {"data_table": "\ud800"}, id="data_table"),
        pytest.param("duckdb_sql_cpp", {"sql": "SELECT '\ud800'"}, id="sql"),
        pytest.param("duckdb_sql_cpp", {"out_table": "\ud800"}, id="out_table"),
        pytest.param("opcua_ph_source", {"phNode": "\ud800"}, id="phNode"),
        pytest.param("opcua_ph_source", {"temperatureNode": "\ud800"}, id="temperatureNode"),
    ],
)
def test_lone_surrogate_refused(tmp_path, monkeypatch, meter, op, settings):
    monkeypatch.chdir(tmp_path)
    defaults = {
        "duckdb_sql_cpp": {
            "duckdb_path": "work.duckdb",
            "data_table": "t",
            "sql": "CREATE TABLE u AS SELECT 1",
            "out_table": "u",
        },
        "opcua_ph_source": {"endpoint": meter},
    }
    fifo = settings.get("fifoId")
    fails(op, {**defaults.get(op, {}), **settings}, TypeError, cast_message("str"))
    assert list(tmp_path.iterdir()) == []
    if fifo is not None:
        assert window(fifo.encode("utf-8", "surrogatepass")) == []


# A row key or field that is not UTF-8 text: the file is opened (made, if new) and nothing
# written, like any key or field that does not convert.
@pytest.mark.parametrize("row", [{"\ud800": 1}, {"k": "\ud800"}], ids=["key", "field"])
def test_csv_row_with_a_lone_surrogate(tmp_path, row):
    target = tmp_path / "run.csv"
    fails("csv_sink", {"csvPath": str(target), "data": row}, TypeError, cast_message("str"))
    assert target.read_bytes() == b""


def test_non_utf8_bytes_as_text(tmp_path, monkeypatch, meter):
    monkeypatch.chdir(tmp_path)
    # fifoId: the bytes name a FIFO of their own, bytes and bytearray alike.
    fifo = b"\xff" + unique_id("bytes").encode()
    flenmor.call("fifo_window_buffer", {"fifoId": fifo, "values": [1]})
    assert window(bytearray(fifo)) == [1.0]
    # average: an unknown method name, so the arithmetic mean.
    payload = {"window": [1, 4], "mode": b"geometric\xff"}
    flenmor.call("average", payload)
    assert payload["mean"] == 2.5
    # csv_sink: a field is written as str() gives it.
    flenmor.call("csv_sink", {"csvPath": "run.csv", "data": {"k": b"\xff"}})
    assert (tmp_path / "run.csv").read_bytes() == b"k\nb'\\xff'\n"
    # duckdb_sql_cpp: a file name that is not UTF-8 is used byte for byte.
    payload = {
        "duckdb_path": b"\xff.duckdb",
        "data_table": "t",
        "sql": "CREATE TABLE u AS SELECT 1 AS x",
        "out_table": "u",
    }
    flenmor.call("duckdb_sql_cpp", payload)
    assert payload["data_table"] == "u"
    os.rename(b"\xff.duckdb", b"renamed.duckdb")  # the duckdb package takes UTF-8 names only
    assert query("renamed.duckdb", "SELECT x FROM u") == [(1,)]
    # opcua_ph_source: a node id that is not UTF-8 names no node.
    payload = sample({"endpoint": meter, "phNode": b"ns=2;s=\xff"})
    assert same(payload["opcua_sample"], {**READING, "pH": NAN})
    # "opcua_readings" names it as given, its bytes escaped.
    assert payload["opcua_readings"]["pH"]["node"] == "ns=2;s=\\xff"
    payload = sample({"endpoint": meter, "temperatureNode": bytearray(b"ns=2;s=\xfe")})
    assert same(payload["opcua_sample"], {**READING, "temperature": NAN})


# Bytes that are not UTF-8 where the op needs UTF-8 after all: to make "status", to store the
# payload as JSON, or in the SQL that DuckDB parses. Nothing is touched.
@pytest.mark.parametrize(
    "op, settings, error, message",
    [
        pytest.param(
            "csv_sink",
            {"handle": b"mem://\xff"},
            UnicodeDecodeError,
            "'utf-8' codec can't decode byte 0xff in position 18: invalid start byte",
            id="handle",
        ),
        pytest.param(
            "duckdb_checkpoint_cpp",
            {"run_id": "r", "duckdb_path": b"\xff.duckdb"},
            TypeError,
            "Object of type bytes is not JSON serializable",
            id="checkpoint duckdb_path",
        ),
        pytest.param(
            "duckdb_sql_cpp",
            {"sql": b"CREATE TABLE u AS SELECT '\xff' AS s"},
            RuntimeError,
            "duckdb_sql_cpp failed: Invalid Input Error: Invalid unicode (byte sequence mismatch) "
            "detected in value construction",
            id="sql",
        ),
        pytest.param(
            "duckdb_sql_cpp",
            {"data_table": b"\xff"},
            RuntimeError,
            "duckdb_sql_cpp failed: Catalog Error: Table with name \\xff does not exist!\n\n"
            "LINE 1: CREATE TABLE u AS SELECT * FROM \\xff\n" + " " * 40 + "^",
            id="data_table",
        ),
    ],
)
def test_non_utf8_bytes_refused(tmp_path, monkeypatch, op, settings, error, message):
    monkeypatch.chdir(tmp_path)
    if op == "duckdb_sql_cpp":
        checkpointed(tmp_path / "work.duckdb")
        settings = {
            "duckdb_path": "work.duckdb",
            "sql": "CREATE TABLE u AS SELECT * FROM {in_table}",
            "out_table": "u",
            "data_table": "data_r1_C",
            **settings,
        }
    before = listing(tmp_path)
    fails(op, settings, error, message)
    assert listing(tmp_path) == before


def test_opcua_endpoint_of_non_utf8_bytes():
    endpoint = f"opc.tcp://127.0.0.1:{ph_meter_sim.free_port()}/"
    fails(
        "opcua_ph_source",
        {"endpoint": endpoint.encode() + b"\xff"},
        RuntimeError,
        CONNECT_FAILED.format(endpoint + "\\xff"),
    )


def test_checkpoint_json_of_lone_surrogates(db):
    payload = {"run_id": "r1", "duckdb_path": str(db), "note": "\ud800", "\udc80": 1}
    flenmor.call("duckdb_checkpoint_cpp", payload)
    stored = query(db, "SELECT payload_json FROM pipeline_state")
    assert stored == [
        (f'{{"run_id": "r1", "duckdb_path": "{db}", "note": "\\ud800", "\\udc80": 1}}',)
    ]


# Row keys given as bytes are text by the string rule; each field is taken under the key it was
# given, not under that key's text as a str (which is missing, or another key's).
@pytest.mark.parametrize(
    "row, written",
    [
        pytest.param({b"k": 1}, b"k\n1\n", id="bytes key"),
        pytest.param({b"\xff": 1}, b"\xff\n1\n", id="bytes key not UTF-8"),
        pytest.param({"a": 1, b"a": 2}, b"a,a\n1,2\n", id="str and bytes key alike"),
    ],
)
def test_csv_row_keys_given_as_bytes(tmp_path, row, written):
    flenmor.call("csv_sink", {"csvPath": str(tmp_path / "run.csv"), "data": row})
    assert (tmp_path / "run.csv").read_bytes() == written
