"""store_checkpoint: duckdb_checkpoint_cpp's checkpoint into a store kept open for the process
(a database file, or a DuckLake); store_sql and store_close on the same stores. Results are
read back with the duckdb package once the store is closed."""

import copy
import importlib.machinery
import shutil
import sys
import types

import duckdb
import numpy as np
import pytest

import flenmor
import velsarin._drovakis  # noqa: F401  (registers the ops)
import velsarin._store as store
from conftest import ROOT, cast_message, query, run_python

OP = "store_checkpoint"
EXTENSIONS = ROOT / ".deps" / "duckdb-ext" / "duckdb_ext" / "extensions"
PLATFORM = f"v{duckdb.__version__}/linux_amd64"
PASSWORD_MESSAGE = (
    "duckdb_path must not hold a password: it is stored as given in every pipeline_state row; "
    "give the password through PGPASSWORD, a ~/.pgpass file (PGPASSFILE) or a service file "
    "(PGSERVICE)"
)


@pytest.fixture(autouse=True)
def closed_stores():
    """Every test starts and ends with no store open."""
    store.close_all()
    yield
    store.close_all()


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
    "close",
    [
        lambda path: flenmor.call("store_close", {"duckdb_path": path}),
        lambda path: store.close_all(),
    ],
    ids=["store_close", "close_all"],
)
def test_closing_frees_the_file_for_another_process(db, close):
    flenmor.call(OP, {"run_id": "r", "values": [1.0], "duckdb_path": str(db)})
    assert other_process_opens(db) == "locked"
    close(str(db))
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


# ---------------------------------------------------------------------------------------------
# Passwords never in the path


@pytest.mark.parametrize(
    "path",
    [
        "ducklake:postgres:host=db1 dbname=lab password=secret",
        "ducklake:postgres:host=db1 PASSWORD = secret",
        "ducklake:postgres:postgresql://meter:secret@db1/lab",
        "postgresql://u:p@h",
    ],
)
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


@pytest.mark.parametrize(
    "path",
    ["ducklake:postgres:host=db1 dbname=passwords", "ducklake:postgres:postgresql://meter@db1/lab"],
)
def test_paths_without_a_password_pass_that_check(path, monkeypatch):
    # A missing extension is the next thing such a path meets here.
    monkeypatch.setitem(sys.modules, "duckdb_ext", None)
    with pytest.raises(RuntimeError) as error:
        flenmor.call(OP, {"run_id": "r", "duckdb_path": path})
    assert "password" not in str(error.value)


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
    done = run_python("-m", "flenmor", "run", pipeline, "--repeat", "3", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert query(tmp_path / "k.duckdb", "SELECT count(*) FROM data_r_C") == [(3,)]
