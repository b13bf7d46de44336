"""store_checkpoint: duckdb_checkpoint_cpp's checkpoint into a store kept open for the process
(a database file, or a DuckLake); store_sql and store_close on the same stores. Results are
read back with the duckdb package once the store is closed."""

import copy
import importlib.machinery
import os
import shutil
import sys
import types

import duckdb
import numpy as np
import pytest

import flenmor
import velsarin._drovakis  # noqa: F401  (registers the ops)
import velsarin._store as store
from conftest import ROOT, cast_message, child_env, in_a_fork, query, run_python

OP = "store_checkpoint"
EXTENSIONS = ROOT / ".deps" / "duckdb-ext" / "duckdb_ext" / "extensions"
PLATFORM = f"v{duckdb.__version__}/linux_amd64"
PASSWORD_MESSAGE = (
    "duckdb_path must not hold a password: it is stored as given in every pipeline_state row; "
    "give the password through PGPASSWORD, a ~/.pgpass file (PGPASSFILE) or a service file "
    "(PGSERVICE)"
)


pytestmark = pytest.mark.usefixtures("closed_stores")


def snapshot(path):
    """Every table of the database file with its rows (sorted), read by the duckdb package."""
    with duckdb.connect(str(path), read_only=True) as con:
        names = [n for (n,) in con.execute("SELECT table_name FROM duckdb_tables()").fetchall()]
        return {n: sorted(con.execute(f"SELECT * FROM {n}").fetchall(), key=repr) for n in names}


# ---------------------------------------------------------------------------------------------
# The same checkpoint as duckdb_checkpoint_cpp


PAYLOADS = [
    pytest.param([{"run_id": "r1"}], id="defaults"),
    pytest.param(
        [
            {"run_id": "r1", "step": "ph", "values": [7.0, 7.1], "sample_id": 1},
            {"run_id": "r1", "step": "ph", "values": (7.2,), "sample_id": 2},
            {"run_id": "r1", "step": "ph", "values": None, "sample_id": 3},
        ],
        id="samples in a row",
    ),
    pytest.param(
        [{"run_id": "run 1", "step": "é", "values": np.arange(3.0), "extra": {"a": [1]}}],
        id="names sanitized, numpy values, nested JSON",
    ),
    pytest.param(
        [{"run_id": "r", "values": list(range(5000)), "sample_id": 2**63 - 1}],
        id="several vectors",
    ),
]


@pytest.mark.parametrize("payloads", PAYLOADS)
def test_stores_what_the_per_call_checkpoint_stores(tmp_path, payloads):
    per_call, kept = tmp_path / "per_call.duckdb", tmp_path / "kept.duckdb"
    for payload in payloads:
        expected = dict(copy.deepcopy(payload), duckdb_path=str(per_call))
        found = dict(copy.deepcopy(payload), duckdb_path=str(kept))
        flenmor.call("duckdb_checkpoint_cpp", expected)
        flenmor.call(OP, found)
        assert found == dict(expected, duckdb_path=str(kept))
    assert store.close_all() == 1
    renamed = {
        table: [tuple(str(kept) if v == str(per_call) else v for v in row) for row in rows]
        for table, rows in snapshot(per_call).items()
    }
    # the stored JSON names the path too
    for table, rows in renamed.items():
        renamed[table] = [
            tuple(v.replace(str(per_call), str(kept)) if isinstance(v, str) else v for v in row)
            for row in rows
        ]
    assert snapshot(kept) == renamed


BAD_PAYLOADS = [
    ({"step": None}, RuntimeError, "{op} requires payload['run_id']"),
    ({"run_id": 5}, TypeError, cast_message("int")),
    (
        {"run_id": "r", "duckdb_path": "x.duckdb\0"},
        ValueError,
        "{op}: duckdb_path must not contain NUL characters",
    ),
    (
        {"run_id": "r", "values": "x"},
        RuntimeError,
        "{op}: payload['values'] must be a sequence of floats: " + cast_message("str"),
    ),
    ({"run_id": "r", "sample_id": "3"}, TypeError, cast_message("str")),
    ({"run_id": b"r"}, TypeError, "Object of type bytes is not JSON serializable"),
]


@pytest.mark.parametrize("payload, error_type, message", BAD_PAYLOADS)
@pytest.mark.parametrize("op", ["duckdb_checkpoint_cpp", OP])
def test_bad_inputs_are_refused_alike(tmp_path, monkeypatch, op, payload, error_type, message):
    monkeypatch.chdir(tmp_path)
    before = copy.deepcopy(payload)
    with pytest.raises(error_type) as error:
        flenmor.call(op, payload)
    assert str(error.value) == message.format(op=op)
    assert payload == before
    assert list(tmp_path.iterdir()) == []
    assert store.open_stores() == []


# ---------------------------------------------------------------------------------------------
# Kept open: reused, one per file, locked against other processes until closed


def test_later_calls_reuse_the_open_store(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "sub").mkdir()
    for n, path in enumerate(["k.duckdb", "./sub/../k.duckdb", str(tmp_path / "k.duckdb")], 1):
        flenmor.call(OP, {"run_id": "r", "values": [float(n)], "duckdb_path": path, "sample_id": n})
    assert store.open_stores() == ["k.duckdb"]  # every spelling of the file is one store
    sql = {
        "duckdb_path": "k.duckdb",
        "data_table": "data_r_C",
        "sql": "CREATE TABLE {out_table} AS SELECT sum(value) AS total FROM {in_table}",
        "out_table": "totals",
    }
    flenmor.call("store_sql", sql)
    assert sql["data_table"] == "totals"
    assert store.open_stores() == ["k.duckdb"]
    assert store.close_all() == 1
    assert query(tmp_path / "k.duckdb", "SELECT total FROM totals") == [(6.0,)]


# Opened ahead (before instances start together), the store is the one later calls write into,
# locked against other processes from then on.
def test_a_store_opened_ahead_is_the_one_written_to(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    store.open_ahead("k.duckdb")
    assert store.open_stores() == ["k.duckdb"]
    assert other_process_opens(tmp_path / "k.duckdb") == "locked"
    flenmor.call(OP, {"run_id": "r", "values": [1.0], "duckdb_path": "k.duckdb", "sample_id": 1})
    assert store.open_stores() == ["k.duckdb"]
    assert store.close_all() == 1
    assert query(tmp_path / "k.duckdb", "SELECT value FROM data_r_C") == [(1.0,)]


# What the ops refuse before they open, opening ahead refuses alike, and opens nothing.
@pytest.mark.parametrize(
    "path, message",
    [
        (
            "ducklake:postgres:host=db1 dbname=lab password=secret",
            f"open_ahead: {PASSWORD_MESSAGE}",
        ),
        ("a\0b.duckdb", "open_ahead: duckdb_path must not contain NUL characters"),
    ],
    ids=["a password", "a NUL"],
)
def test_opening_ahead_refuses_what_the_ops_refuse(tmp_path, monkeypatch, path, message):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError) as error:
        store.open_ahead(path)
    assert str(error.value) == message
    assert (store.open_stores(), list(tmp_path.iterdir())) == ([], [])


def test_a_relative_path_names_the_file_of_the_current_folder(tmp_path, monkeypatch):
    first, second = tmp_path / "first", tmp_path / "second"
    first.mkdir()
    second.mkdir()
    monkeypatch.chdir(first)
    flenmor.call(OP, {"run_id": "r", "values": [1.0], "duckdb_path": "k.duckdb", "sample_id": 1})
    monkeypatch.chdir(second)  # the same path names another file now: another store
    flenmor.call(OP, {"run_id": "r", "values": [2.0], "duckdb_path": "k.duckdb", "sample_id": 2})
    # the first folder's file is the store opened there, not a file open elsewhere
    path = str(first / "k.duckdb")
    flenmor.call(OP, {"run_id": "r", "values": [3.0], "duckdb_path": path, "sample_id": 3})
    assert store.open_stores() == ["k.duckdb", "k.duckdb"]
    closing = {"duckdb_path": "k.duckdb"}
    flenmor.call("store_close", closing)
    assert closing["closed"] is True
    assert other_process_opens(second / "k.duckdb") == "opened"
    assert store.close_all() == 1
    assert query(first / "k.duckdb", "SELECT sample_id FROM data_r_C ORDER BY 1") == [(1,), (3,)]
    assert query(second / "k.duckdb", "SELECT sample_id FROM data_r_C") == [(2,)]


LOCK_CHECK = (
    "import duckdb, sys\n"
    "try:\n"
    "    duckdb.connect(sys.argv[1]).close()\n"
    "    print('opened')\n"
    "except duckdb.IOException as error:\n"
    "    print('locked' if 'Could not set lock' in str(error) else error)\n"
)


def other_process_opens(path):
    """What another process gets when it opens the database file: "opened" or "locked"."""
    done = run_python("-c", LOCK_CHECK, path)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


@pytest.mark.parametrize(
    "spelling, close",
    [
        (str, lambda path: flenmor.call("store_close", {"duckdb_path": path})),
        (str, lambda path: store.close_all()),
        (lambda db: db.name, lambda path: flenmor.call("store_close", {"duckdb_path": path})),
    ],
    ids=["store_close", "close_all", "store_close, relative path"],
)
def test_closing_frees_the_file_for_another_process(db, monkeypatch, spelling, close):
    monkeypatch.chdir(db.parent)
    flenmor.call(OP, {"run_id": "r", "values": [1.0], "duckdb_path": spelling(db)})
    assert other_process_opens(db) == "locked"
    close(spelling(db))
    assert store.open_stores() == []
    assert other_process_opens(db) == "opened"
    assert query(db, "SELECT value FROM data_r_C") == [(1.0,)]


def test_store_close_says_whether_it_was_open(db):
    flenmor.call(OP, {"run_id": "r", "duckdb_path": str(db)})
    results = []
    for _ in range(2):
        payload = {"duckdb_path": str(db)}
        flenmor.call("store_close", payload)
        results.append(payload["closed"])
    assert results == [True, False]
    with pytest.raises(RuntimeError) as error:
        flenmor.call("store_close", {})
    assert str(error.value) == "store_close requires payload['duckdb_path']"


def test_a_file_another_instance_holds_is_refused(db):
    flenmor.call("duckdb_checkpoint_cpp", {"run_id": "r", "duckdb_path": str(db)})
    with duckdb.connect(str(db)):
        with pytest.raises(RuntimeError) as error:
            flenmor.call(OP, {"run_id": "r", "duckdb_path": str(db)})
    assert str(error.value) == (
        f'store_checkpoint failed: database file "{db}" is already open in this process (for '
        "example by a connection of the duckdb package); close it first"
    )
    assert store.open_stores() == []


def test_the_per_call_ops_refuse_a_file_a_store_holds(db):
    flenmor.call(OP, {"run_id": "r", "duckdb_path": str(db)})
    with pytest.raises(RuntimeError) as error:
        flenmor.call("duckdb_checkpoint_cpp", {"run_id": "r", "duckdb_path": str(db)})
    assert str(error.value).startswith(f'duckdb_checkpoint_cpp failed: database file "{db}" is')


def test_a_failed_checkpoint_leaves_the_store_usable(db):
    flenmor.call(OP, {"run_id": "r", "values": [1.0], "duckdb_path": str(db)})
    flenmor.call(
        "store_sql",
        {
            "duckdb_path": str(db),
            "data_table": "x",
            "sql": "CREATE TABLE data_r_bad (d DATE)",
            "out_table": "x",
        },
    )
    with pytest.raises(RuntimeError):
        flenmor.call(OP, {"run_id": "r", "step": "bad", "values": [1.0], "duckdb_path": str(db)})
    flenmor.call(OP, {"run_id": "r", "values": [2.0], "duckdb_path": str(db), "sample_id": 2})
    store.close_all()
    assert query(db, "SELECT value FROM data_r_C ORDER BY sample_id") == [(1.0,), (2.0,)]
    assert query(db, "SELECT count(*) FROM pipeline_state") == [(2,)]


def lock_refusal(db):
    return (
        f'IO Error: Could not set lock on file "{db}": Conflicting lock is held in '
        f"{os.path.realpath(sys.executable)} (PID {os.getpid()}). See also "
        "https://duckdb.org/docs/stable/connect/concurrency"
    )


@pytest.mark.parametrize("parent_closes", [False, True], ids=["parent holds it", "parent closed"])
def test_a_forked_child_opens_its_own_store(db, parent_closes):
    def checkpoints(who):
        results = []
        for n in (1, 2):
            payload = {"run_id": who, "values": [float(n)], "duckdb_path": str(db), "sample_id": n}
            try:
                flenmor.call(OP, payload)
                results.append("stored")
            except RuntimeError as error:
                results.append(str(error))
        return results

    flenmor.call(OP, {"run_id": "r", "values": [0.0], "duckdb_path": str(db)})
    child = in_a_fork(
        lambda: [checkpoints("child"), store.open_stores(), store.close_all()],
        before=store.close_all if parent_closes else lambda: None,
    )
    if parent_closes:  # the file was free: the child opened, wrote and closed it
        assert child == [["stored", "stored"], [str(db)], 1]
    else:  # DuckDB's lock refuses the child every checkpoint; it closes nothing of ours
        assert child == [[lock_refusal(db)] * 2, [], 0]
    assert checkpoints("parent") == ["stored", "stored"]
    assert store.close_all() == 1
    tables = snapshot(db)
    assert [row[2] for row in tables["data_parent_C"]] == [1, 2]
    assert [row[2] for row in tables.get("data_child_C", [])] == ([1, 2] if parent_closes else [])
    assert tables["data_r_C"] == [(0, 0.0, 0)]


def file_with_its_log(path):
    """A database file at path whose table "theirs" (one row) is still in the write-ahead log
    beside it, as a file and its log restored together are."""
    with duckdb.connect(str(path)) as con:
        con.execute("CREATE TABLE theirs AS SELECT 1 AS x")
        con.execute("PRAGMA disable_checkpoint_on_shutdown")
    assert path.with_name(path.name + ".wal").exists()


def remove_file_and_log(db):
    db.unlink()
    db.with_name(db.name + ".wal").unlink()


def replace_file_and_log(db):
    other = db.with_name("other.duckdb")
    file_with_its_log(other)
    other.rename(db)
    other.with_name("other.duckdb.wal").rename(db.with_name(db.name + ".wal"))


# What happens to the file of an open store between its 3rd and 4th checkpoint, and what each
# file holds afterwards: the path's file the checkpoints made after it, a file moved away the
# ones made before.
PATH_CHANGES = [
    pytest.param(remove_file_and_log, {"work.duckdb": [4, 5, 6]}, id="removed with its log"),
    pytest.param(lambda db: db.unlink(), {"work.duckdb": [4, 5, 6]}, id="removed, log left"),
    pytest.param(
        lambda db: db.rename(db.with_name("moved.duckdb")),
        {"work.duckdb": [4, 5, 6], "moved.duckdb": [1, 2, 3]},
        id="moved away",
    ),
    pytest.param(replace_file_and_log, {"work.duckdb": [4, 5, 6]}, id="replaced with its log"),
]


@pytest.mark.parametrize("change, holds", PATH_CHANGES)
def test_a_path_that_names_another_file_is_opened_afresh(db, change, holds):
    for n in range(1, 7):
        if n == 4:
            change(db)
        payload = {"run_id": "r", "values": [float(n)], "duckdb_path": str(db), "sample_id": n}
        flenmor.call(OP, payload)
        assert payload["data_table"] == "data_r_C"
        assert store.open_stores() == [str(db)]
    assert store.close_all() == 1
    for name, samples in holds.items():
        assert query(db.parent / name, "SELECT sample_id FROM data_r_C ORDER BY 1") == [
            (n,) for n in samples
        ]
        assert query(db.parent / name, "SELECT count(*) FROM pipeline_state") == [(3,)]
    if change is replace_file_and_log:  # the log that came with the new file was kept
        assert query(db, "SELECT x FROM theirs") == [(1,)]
    assert sorted(p.name for p in db.parent.iterdir()) == sorted(holds)


# ---------------------------------------------------------------------------------------------
# Passwords never in the path


# Read as libpq reads them: a URI's user part ends at an "@" before the first "/" (so a "?" may
# be in the password), its query keywords are percent-decoded ("%70" is "p").
PASSWORD_PATHS = [
    "ducklake:postgres:host=db1 dbname=lab password=secret",
    "ducklake:postgres:host=db1 PASSWORD = secret",
    "ducklake:postgres:postgresql://meter:secret@db1/lab",
    "postgresql://u:p@h",
    "ducklake:postgres:postgresql://r2:ab?cd@127.0.0.1:5432/db",
    "postgresql://r2@127.0.0.1:5432/db?%70assword=ab%3Fcd",
    "ducklake:postgres:postgres://r2@db1/lab?sslmode=require&PassWord=x",
    "ducklake:postgres:dbname=postgresql://r2:x@db1/lab",
]
NO_PASSWORD_PATHS = [
    "ducklake:postgres:host=db1 dbname=passwords",
    "ducklake:postgres:postgresql://meter@db1/lab",
    "ducklake:postgres:postgresql://meter@db1:5432/lab%3Fold?application_name=password%3Dx",
    "ducklake:postgres:postgresql://db1:5432?user=meter&dbname=lab",
    "ducklake:postgres:postgresql://meter@db1/lab:2024?sslmode=require",
]


@pytest.mark.parametrize("path", PASSWORD_PATHS)
@pytest.mark.parametrize(
    "op, payload",
    [
        (OP, {"run_id": "r"}),
        ("store_sql", {"data_table": "t", "sql": "SELECT 1", "out_table": "t"}),
    ],
)
def test_a_password_in_the_path_is_refused(op, payload, path):
    with pytest.raises(ValueError) as error:
        flenmor.call(op, dict(payload, duckdb_path=path))
    assert str(error.value) == f"{op}: {PASSWORD_MESSAGE}"
    assert store.open_stores() == []


@pytest.mark.parametrize("path", NO_PASSWORD_PATHS)
def test_paths_without_a_password_pass_that_check(path, monkeypatch):
    # A missing extension is the next thing such a path meets here.
    monkeypatch.setitem(sys.modules, "duckdb_ext", None)
    with pytest.raises(RuntimeError) as error:
        flenmor.call(OP, {"run_id": "r", "duckdb_path": path})
    assert "password" not in str(error.value)


@pytest.mark.parametrize(
    "path, problem",
    [(p, PASSWORD_MESSAGE) for p in PASSWORD_PATHS] + [(p, None) for p in NO_PASSWORD_PATHS],
)
def test_the_password_check_is_there_for_a_check_before_a_run(path, problem):
    assert store.password_problem(path) == problem


# ---------------------------------------------------------------------------------------------
# DuckLake on one machine, and its extensions


def lake_rows(catalog, sql):
    """Rows of sql over the lake in catalog, read by the duckdb package."""
    with duckdb.connect() as con:
        con.execute(f"SET extension_directory = '{EXTENSIONS}'")
        con.execute("SET autoinstall_known_extensions = false")
        con.execute("LOAD ducklake")
        con.execute(f"ATTACH 'ducklake:{catalog}' AS lake (READ_ONLY)")
        return con.execute(sql).fetchall()


def test_checkpoints_into_a_lake_file(tmp_path):
    catalog = tmp_path / "plant.ducklake"
    path = f"ducklake:{catalog}"
    for sample_id, values in enumerate([[7.0, 7.1], [], [7.2]], 1):
        payload = {"run_id": "r", "step": "ph", "values": values, "sample_id": sample_id}
        flenmor.call(OP, dict(payload, duckdb_path=path))
    flenmor.call(
        "store_sql",
        {
            "duckdb_path": path,
            "data_table": "data_r_ph",
            "sql": "CREATE TABLE {out_table} AS SELECT count(*) AS n FROM {in_table}",
            "out_table": "counts",
        },
    )
    assert store.open_stores() == [path]
    store.close_all()
    assert lake_rows(catalog, "SELECT * FROM lake.data_r_ph ORDER BY sample_id, idx") == [
        (0, 7.0, 1),
        (1, 7.1, 1),
        (0, 7.2, 3),
    ]
    assert lake_rows(catalog, "SELECT sample_id FROM lake.data_r_ph WHERE false") == []
    assert lake_rows(catalog, "SELECT n FROM lake.counts") == [(3,)]
    states = lake_rows(catalog, "SELECT run_id, step, duckdb_path FROM lake.pipeline_state")
    assert states == [("r", "ph", path)] * 3
    # three one-row checkpoints stay in the catalog: no data file each
    assert list((tmp_path / "plant.ducklake.files").rglob("*.parquet")) == []


def lake_made_by_duckdb(catalog, data_path):
    """A lake made as DuckLake makes it when given data_path as it is (relative, say)."""
    with duckdb.connect() as con:
        con.execute(f"SET extension_directory = '{EXTENSIONS}'")
        con.execute("LOAD ducklake")
        con.execute(f"ATTACH 'ducklake:{catalog}' AS lake (DATA_PATH '{data_path}')")


@pytest.mark.parametrize(
    "made_before, given, held",
    [
        (None, "data", "{tmp}/data/"),
        (None, "", "{tmp}/plant.ducklake.files/"),
        # made before data folders were stored absolute: the same folder is still the lake's
        ("data", "{tmp}/data", "data/"),
    ],
    ids=["given relative", "the default", "held relative"],
)
def test_a_lake_holds_its_data_folder_absolute(tmp_path, monkeypatch, made_before, given, held):
    monkeypatch.chdir(tmp_path)
    path = "ducklake:plant.ducklake"
    if made_before:
        lake_made_by_duckdb("plant.ducklake", made_before)
    else:
        assert store.lake_data_path(path) is None  # no lake there yet
    payload = {"run_id": "r", "values": [1.0] * 1001, "lake_data_path": given.format(tmp=tmp_path)}
    for _ in range(2):  # opened, and opened again
        flenmor.call(OP, dict(payload, duckdb_path=path))
        assert store.close_all() == 1
    assert store.lake_data_path(path) == held.format(tmp=tmp_path)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    monkeypatch.chdir(elsewhere if not made_before else tmp_path)
    assert lake_rows(tmp_path / "plant.ducklake", "SELECT count(*) FROM lake.data_r_C") == [(2002,)]


def test_only_a_lake_has_a_data_folder():
    with pytest.raises(ValueError) as error:
        store.lake_data_path("work.duckdb")
    assert str(error.value) == "lake_data_path: work.duckdb is not a DuckLake path (ducklake:...)"


# Makes a file lake with three checkpoints kept in its catalog, then makes the calls under test,# Makes a file lake with three checkpoints kept in its catalog, then makes the calls under test,
# each followed by a sync of the file "mark": a checkpoint of 1,001 values, then a store_sql that
# moves the rows kept in the catalog into data files.
TRACED_CALLS = """\
import os, sys
import flenmor, velsarin._store
payload = {"run_id": "r", "duckdb_path": sys.argv[1]}
for _ in range(3):
    flenmor.call("store_checkpoint", dict(payload, values=[1.0]))
mark = os.open("mark", os.O_CREAT | os.O_WRONLY)
os.fsync(mark)
flenmor.call("store_checkpoint", dict(payload, values=[0.5] * 1001))
os.fsync(mark)
sql = "CALL ducklake_flush_inlined_data('lake')"
flenmor.call("store_sql", dict(payload, data_table="t", sql=sql, out_table="t"))
os.fsync(mark)
velsarin._store.close_all()
"""


@pytest.fixture(scope="module")
def traced_calls(tmp_path_factory):
    """What each call under test in TRACED_CALLS did, as strace saw it, in order (repeats of one
    kind counted once): "data file" (a Parquet file created), "sync" (the data folder's file
    system synced), "commit" (the catalog's file or its log synced: DuckDB's commit)."""
    strace = shutil.which("strace")
    if strace is None:
        pytest.fail("strace is missing: run scripts/bootstrap as root, or apt-get install strace")
    folder = tmp_path_factory.mktemp("traced")
    trace = folder / "trace"
    env = child_env()
    if "ASAN_OPTIONS" in env:  # LeakSanitizer stops the threads through ptrace, as strace does
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    done = run_python(
        "-c",
        TRACED_CALLS,
        f"ducklake:{folder / 'plant.ducklake'}",
        cwd=folder,
        env=env,
        wrapper=[strace, "-f", "-qq", "-y", "-o", trace, "-e", "trace=openat,syncfs,fsync"],
    )
    assert done.returncode == 0, done.stderr
    calls = []  # from each mark to the next
    for line in trace.read_text().splitlines():
        if "fsync(" in line and "/mark>" in line:
            calls.append([])
            continue
        if "openat(" in line and ".parquet" in line and "O_CREAT" in line:
            kind = "data file"
        elif "syncfs(" in line and "/plant.ducklake.files>" in line:
            kind = "sync"
        elif "fsync(" in line and "/plant.ducklake" in line:
            kind = "commit"
        else:
            continue
        if calls and calls[-1][-1:] != [kind]:
            calls[-1].append(kind)
    return calls


@pytest.mark.parametrize(
    "call, seen",
    [
        # the file is on the disk before the catalog names it
        (0, ["data file", "sync", "commit"]),
        # the SQL commits by itself: the sync follows, before the call returns
        (1, ["data file", "commit", "sync"]),
    ],
    ids=["checkpoint of 1,001 rows", "store_sql flushing the catalog's rows"],
)
def test_data_files_are_synced_before_the_call_returns(traced_calls, call, seen):
    assert traced_calls[call] == seen


def fake_extensions(folder, files):
    """A duckdb_ext package in folder whose extension folder holds files (name: bytes or a
    path to copy), found by find_spec instead of the installed one."""
    target = folder / "extensions" / PLATFORM
    target.mkdir(parents=True)
    for name, content in files.items():
        if isinstance(content, bytes):
            (target / name).write_bytes(content)
        else:
            shutil.copyfile(content, target / name)
    package = types.ModuleType("duckdb_ext")
    package.__spec__ = importlib.machinery.ModuleSpec("duckdb_ext", None, is_package=True)
    package.__spec__.submodule_search_locations = [str(folder)]
    return package, target


def altered(path, tmp_path):
    """A copy of the extension file at path with one byte of its code changed."""
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 0xFF
    copy_path = tmp_path / "altered.bin"
    copy_path.write_bytes(bytes(data))
    return copy_path


def test_a_lake_without_the_extensions_names_the_extra(tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "duckdb_ext", None)
    with pytest.raises(RuntimeError) as error:
        flenmor.call(OP, {"run_id": "r", "duckdb_path": f"ducklake:{tmp_path / 'x.ducklake'}"})
    assert str(error.value) == (
        "store_checkpoint failed: a DuckLake store needs the DuckLake and PostgreSQL extensions "
        f"of DuckDB v{duckdb.__version__}: pip install 'velsarin[lake]'"
    )
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    "path, files, missing",
    [
        (
            "ducklake:postgres:host=127.0.0.1 dbname=x",
            {"ducklake.duckdb_extension": "ducklake"},
            "postgres_scanner",
        ),
    ],
    ids=["postgres extension missing"],
)
def test_a_missing_extension_file_is_named(tmp_path, monkeypatch, path, files, missing):
    sources = {
        name: EXTENSIONS / PLATFORM / f"{kind}.duckdb_extension" for name, kind in files.items()
    }
    package, target = fake_extensions(tmp_path / "ext", sources)
    monkeypatch.setitem(sys.modules, "duckdb_ext", package)
    with pytest.raises(RuntimeError) as error:
        flenmor.call(OP, {"run_id": "r", "duckdb_path": path})
    assert str(error.value) == (
        f"store_checkpoint failed: extension file {target}/{missing}.duckdb_extension is "
        "missing; reinstall it: pip install 'velsarin[lake]'"
    )
    assert store.open_stores() == []


def test_an_altered_extension_file_is_refused(tmp_path, monkeypatch):
    changed = altered(EXTENSIONS / PLATFORM / "ducklake.duckdb_extension", tmp_path)
    package, target = fake_extensions(tmp_path / "ext", {"ducklake.duckdb_extension": changed})
    monkeypatch.setitem(sys.modules, "duckdb_ext", package)
    with pytest.raises(RuntimeError) as error:
        flenmor.call(OP, {"run_id": "r", "duckdb_path": f"ducklake:{tmp_path / 'x.ducklake'}"})
    message = str(error.value)
    assert message.startswith(
        f"store_checkpoint failed: cannot load extension file {target}/ducklake.duckdb_extension: "
    )
    assert "signature" in message
    assert store.open_stores() == []
    assert not (tmp_path / "x.ducklake").exists()


# ---------------------------------------------------------------------------------------------
# A run closes the stores it opened, however it ends


def run_into(db, how):
    """Runs a pipeline that checkpoints into db through the runner, ending as how says."""
    from flenmor import runner

    steps = [runner.Step(OP, {}), runner.Step("store_checkpoint", {"values": "x"})]
    pipeline = {
        "name": "p",
        "payload": {"run_id": "r", "values": [1.0], "duckdb_path": str(db)},
        "steps": steps[:1] if how != "failed" else steps,
        "instances": [],
    }
    if how == "completed":
        list(runner.repetitions(pipeline, 3))
    elif how == "failed":
        with pytest.raises(runner.StepFailed):
            list(runner.repetitions(pipeline, 3))
    elif how == "stopped":
        seen = []
        for _ in runner.repetitions(pipeline, None, stopped=lambda: len(seen) == 2):
            seen.append(store.open_stores())
        assert seen == [[str(db)], [str(db)]]  # open while the run goes on
    else:  # the caller stops iterating and drops the run
        reps = runner.repetitions(pipeline, None)
        next(reps)
        assert store.open_stores() == [str(db)]
        reps.close()


@pytest.mark.parametrize("how", ["completed", "failed", "stopped", "abandoned"])
def test_a_run_closes_its_stores(db, how):
    run_into(db, how)
    assert store.open_stores() == []
    assert other_process_opens(db) == "opened"


def test_a_pipeline_file_runs_on_the_store(tmp_path):
    pipeline = tmp_path / "p.json"
    pipeline.write_text(
        '{"modules": ["velsarin._store"], "payload": {"run_id": "r", "values": [1.0], '
        '"duckdb_path": "k.duckdb"}, "steps": ["store_checkpoint"]}'
    )
    done = run_python(
        "-m", "flenmor", "run", pipeline, "--repeat", "3", "--interval", "0", cwd=tmp_path
    )
    assert done.returncode == 0, done.stderr
    assert query(tmp_path / "k.duckdb", "SELECT count(*) FROM data_r_C") == [(3,)]
