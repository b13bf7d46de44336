"""duckdb_checkpoint_cpp: values into per-run, per-step tables and one pipeline_state row per
checkpoint. Results are read back with the duckdb package, independent of the module."""

import copy
import json
import math
import os
import re

import duckdb
import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import flenmor
import velsarin._drovakis  # noqa: F401  (registers the ops)
from conftest import cast_message, child, child_env, query, run_python, running_child

OP = "duckdb_checkpoint_cpp"
VALUES_MESSAGE = "duckdb_checkpoint_cpp: payload['values'] must be a sequence of floats: "
NUL_MESSAGE = "duckdb_checkpoint_cpp: duckdb_path must not contain NUL characters"


def snapshot(path):
    """Every table of the database file with its rows, or None when there is no file."""
    if not path.exists():
        return None
    with duckdb.connect(str(path), read_only=True) as con:
        names = [n for (n,) in con.execute("SELECT table_name FROM duckdb_tables()").fetchall()]
        return {n: sorted(con.execute(f"SELECT * FROM {n}").fetchall(), key=repr) for n in names}


def state_rows(path):
    return query(path, "SELECT * FROM pipeline_state")


@pytest.fixture
def in_empty_dir(tmp_path, monkeypatch):
    """Runs the test in an empty working directory, where the default path resolves."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


def test_first_checkpoint_of_a_run_uses_the_defaults(in_empty_dir):
    payload = {"run_id": "r1"}
    flenmor.call(OP, payload)

    db = in_empty_dir / "work.duckdb"
    assert query(db, "SELECT count(*) FROM data_r1_C") == [(0,)]
    assert state_rows(db) == [("r1", "C", "work.duckdb", "data_r1_C", '{"run_id": "r1"}')]
    assert list(payload.items()) == [
        ("run_id", "r1"),
        ("duckdb_path", "work.duckdb"),
        ("data_table", "data_r1_C"),
    ]


def test_tables_have_the_documented_columns(db):
    flenmor.call(OP, {"run_id": "r1", "duckdb_path": str(db)})
    columns = query(
        db,
        "SELECT table_name, column_name, data_type FROM duckdb_columns() WHERE NOT internal "
        "ORDER BY table_name, column_index",
    )
    assert columns == [
        ("data_r1_C", "idx", "BIGINT"),
        ("data_r1_C", "value", "DOUBLE"),
        ("data_r1_C", "sample_id", "BIGINT"),
        ("pipeline_state", "run_id", "VARCHAR"),
        ("pipeline_state", "step", "VARCHAR"),
        ("pipeline_state", "duckdb_path", "VARCHAR"),
        ("pipeline_state", "data_table", "VARCHAR"),
        ("pipeline_state", "payload_json", "VARCHAR"),
    ]


def test_values_become_rows_with_the_sample_id(db):
    payload = {"run_id": "r1", "values": [1.5, 2, 3], "duckdb_path": str(db), "sample_id": 7}
    flenmor.call(OP, payload)

    assert query(db, "SELECT * FROM data_r1_C") == [(0, 1.5, 7), (1, 2.0, 7), (2, 3.0, 7)]
    stored = json.loads(state_rows(db)[0][4])
    assert stored == {"run_id": "r1", "duckdb_path": str(db), "sample_id": 7}
    assert "values" not in payload


def test_sample_id_defaults_to_zero(db):
    # Step 5 of the ops reference's worked example: no "sample_id" in the payload.
    payload = {"run_id": "r1", "step": "avg", "duckdb_path": str(db), "values": [7.1]}
    flenmor.call(OP, payload)
    assert query(db, "SELECT * FROM data_r1_avg") == [(0, 7.1, 0)]


# Rows go to DuckDB a vector (2,048 rows) at a time: idx counts on across vector boundaries
# and every value keeps its own position.
@pytest.mark.parametrize("n", [2047, 2048, 2049, 4097])
def test_values_over_several_vectors_keep_their_positions(db, n):
    values = [i / 4 - 100.0 for i in range(n)]
    flenmor.call(OP, {"run_id": "r1", "duckdb_path": str(db), "values": values, "sample_id": 11})
    rows = query(db, "SELECT idx, value, sample_id FROM data_r1_C ORDER BY rowid")
    assert rows == [(i, v, 11) for i, v in enumerate(values)]


def test_identical_checkpoints_append_with_idx_from_zero(db):
    payload = {"run_id": "r1", "duckdb_path": str(db), "values": [1.0, 2.0, 3.0]}
    flenmor.call(OP, dict(payload))
    flenmor.call(OP, dict(payload))

    assert query(db, "SELECT idx, value FROM data_r1_C") == [
        (0, 1.0),
        (1, 2.0),
        (2, 3.0),
        (0, 1.0),
        (1, 2.0),
        (2, 3.0),
    ]
    assert len(state_rows(db)) == 2


def test_stored_json_is_exactly_what_json_dumps_gives(db):
    payload = {
        "run_id": "r1",
        "note": "pH µ ü \u2603",
        "values": [1.0],
        "nested": {"b": [1, 2.5, None, True]},
        "nan": math.nan,
        "inf": -math.inf,
        "duckdb_path": str(db),
        3: "int key",
    }
    expected = json.dumps({k: v for k, v in payload.items() if k != "values"})
    flenmor.call(OP, payload)
    assert state_rows(db)[0][4] == expected

    # The next checkpoint of the same payload stores the keys this one added, in their places.
    payload["values"] = [2.0]
    expected = json.dumps({k: v for k, v in payload.items() if k != "values"})
    flenmor.call(OP, payload)
    assert state_rows(db)[1][4] == expected
    assert '"data_table": "data_r1_C"' in expected


@pytest.mark.parametrize(
    "values, expected",
    [
        pytest.param((1.5, 2), [1.5, 2.0], id="tuple"),
        pytest.param(range(3), [0.0, 1.0, 2.0], id="range"),
        pytest.param((x / 2 for x in range(3)), [0.0, 0.5, 1.0], id="generator"),
        pytest.param(np.array([4.0, 5.0]), [4.0, 5.0], id="numpy array"),
        pytest.param(bytearray(b"\x01\x02"), [1.0, 2.0], id="bytearray"),
        pytest.param(frozenset([2.0]), [2.0], id="frozenset"),
        pytest.param({7: "a"}.keys(), [7.0], id="dict keys"),
        pytest.param(map(float, "12"), [1.0, 2.0], id="map"),
        pytest.param([True, np.float32(0.5), math.inf], [1.0, 0.5, math.inf], id="number kinds"),
        pytest.param([], [], id="empty list"),
        pytest.param(None, [], id="None"),
    ],
)
def test_accepted_values(db, values, expected):
    payload = {"run_id": "r1", "duckdb_path": str(db), "values": values}
    flenmor.call(OP, payload)
    assert [v for (v,) in query(db, "SELECT value FROM data_r1_C")] == expected
    assert "values" not in payload


@pytest.mark.parametrize(
    "values, type_name",
    [
        pytest.param("1.5", "str", id="str"),
        pytest.param(b"\x01", "bytes", id="bytes"),
        pytest.param({1.0: 2.0}, "dict", id="dict"),
        pytest.param([1.0, "2"], "list", id="list holding a str"),
        pytest.param([1.0, None], "list", id="list holding None"),
        pytest.param([10**400], "list", id="int too large for a double"),
        pytest.param(iter([1.0]), "list_iterator", id="iterator over a list"),
        pytest.param({1: 2}.items(), "dict_items", id="dict items"),
        pytest.param(2.5, "float", id="single number"),
    ],
)
def test_refused_values_change_nothing(in_empty_dir, values, type_name):
    payload = {"run_id": "r1", "values": values}
    with pytest.raises(RuntimeError) as error:
        flenmor.call(OP, payload)
    assert str(error.value) == VALUES_MESSAGE + cast_message(type_name)
    assert list(payload) == ["run_id", "values"]
    assert list(in_empty_dir.iterdir()) == []


@pytest.mark.parametrize(
    "sample_id, stored",
    [(True, 1), (-(2**63), -(2**63)), (2**63 - 1, 2**63 - 1)],
)
def test_accepted_sample_ids(db, sample_id, stored):
    flenmor.call(
        OP, {"run_id": "r1", "duckdb_path": str(db), "values": [1.0], "sample_id": sample_id}
    )
    assert query(db, "SELECT sample_id FROM data_r1_C") == [(stored,)]


# Several bad inputs at once: the first in the order run_id (missing, then wrong), step,
# duckdb_path, values, sample_id, then the JSON text is reported, before the database is opened.
@pytest.mark.parametrize(
    "payload, error_type, message",
    [
        ({"step": None}, RuntimeError, "duckdb_checkpoint_cpp requires payload['run_id']"),
        ({"run_id": None, "step": None}, TypeError, cast_message("NoneType")),
        ({"run_id": 5}, TypeError, cast_message("int")),
        ({"run_id": "r", "step": None, "duckdb_path": 1}, TypeError, cast_message("NoneType")),
        ({"run_id": "r", "step": ["a"]}, TypeError, cast_message("list")),
        ({"run_id": "r", "duckdb_path": 1.5, "values": "x"}, TypeError, cast_message("float")),
        ({"run_id": "r", "duckdb_path": None}, TypeError, cast_message("NoneType")),
        # DuckDB would cut the path at the NUL and write x.duckdb.
        ({"run_id": "r", "duckdb_path": "x.duckdb\0.txt"}, ValueError, NUL_MESSAGE),
        ({"run_id": "r", "duckdb_path": b"x.duckdb\0", "values": "x"}, ValueError, NUL_MESSAGE),
        ({"run_id": "r", "step": None, "duckdb_path": "\0"}, TypeError, cast_message("NoneType")),
        (
            {"run_id": "r", "values": "x", "sample_id": 3.0},
            RuntimeError,
            VALUES_MESSAGE + cast_message("str"),
        ),
        ({"run_id": "r", "sample_id": 3.0, "blob": b"x"}, TypeError, cast_message("float")),
        ({"run_id": "r", "sample_id": "3"}, TypeError, cast_message("str")),
        ({"run_id": "r", "sample_id": None}, TypeError, cast_message("NoneType")),
        ({"run_id": "r", "sample_id": 2**63}, TypeError, cast_message("int")),
        (
            {"run_id": "r", "sample_id": np.int64(3)},
            TypeError,
            "Object of type int64 is not JSON serializable",
        ),
        ({"run_id": b"r"}, TypeError, "Object of type bytes is not JSON serializable"),
        (
            {"run_id": "r", "step": bytearray(b"s")},
            TypeError,
            "Object of type bytearray is not JSON serializable",
        ),
    ],
)
def test_bad_inputs_are_refused_before_the_database_is_opened(
    in_empty_dir, payload, error_type, message
):
    before = copy.deepcopy(payload)
    with pytest.raises(error_type) as error:
        flenmor.call(OP, payload)
    assert str(error.value) == message
    assert payload == before
    assert list(in_empty_dir.iterdir()) == []


@pytest.mark.parametrize(
    "run_id, step, table",
    [
        ("r1", None, "data_r1_C"),
        ("run 1", "C", "data_run_1_C"),
        ("2024-05-01 a", "raw", "data_2024_05_01_a_raw"),
        ("a.b/c", "s", "data_a_b_c_s"),
        ("Run_A7", "Avg", "data_Run_A7_Avg"),
        ("a--b", "s", "data_a__b_s"),
        ("1st", "s", "data_1st_s"),
        ("é", "s", "data____s"),
        ("r", "日", "data_r____"),
        ("", "s", "data_table_s"),
        ("r", "", "data_r_table"),
        ("-", "___", "data______"),
        ("a\tb", "x\0y", "data_a_b_x_y"),
    ],
)
def test_table_names_from_run_and_step(db, run_id, step, table):
    payload = {"run_id": run_id, "duckdb_path": str(db), "values": [1.0]}
    if step is not None:
        payload["step"] = step
    flenmor.call(OP, payload)

    assert payload["data_table"] == table
    assert query(db, f"SELECT value FROM {table}") == [(1.0,)]
    # The state row keeps run_id and step as they were given.
    assert state_rows(db)[0][:4] == (run_id, "C" if step is None else step, str(db), table)


def test_run_ids_that_sanitize_alike_share_a_table(db):
    for run_id in ("run-1", "run.1"):
        flenmor.call(OP, {"run_id": run_id, "duckdb_path": str(db), "values": [1.0]})
    assert query(db, "SELECT count(*) FROM data_run_1_C") == [(2,)]
    assert [row[0] for row in state_rows(db)] == ["run-1", "run.1"]


@pytest.fixture
def earlier_checkpoint(db):
    """A database holding one checkpoint of run r1, and its content."""
    flenmor.call(OP, {"run_id": "r1", "duckdb_path": str(db), "values": [9.0]})
    return snapshot(db)


@pytest.mark.parametrize(
    "extra, message",
    [
        pytest.param({"blob": b"x"}, "Object of type bytes is not JSON serializable", id="bytes"),
        pytest.param({"tags": {1}}, "Object of type set is not JSON serializable", id="set"),
        pytest.param(
            {(1, 2): "pair"},
            "keys must be str, int, float, bool or None, not tuple",
            id="tuple key",
        ),
    ],
)
def test_payload_that_json_refuses_writes_nothing(db, earlier_checkpoint, extra, message):
    payload = {"run_id": "r1", "duckdb_path": str(db), "values": [1.0, 2.0], **extra}
    before = copy.deepcopy(payload)
    with pytest.raises(TypeError) as error:
        flenmor.call(OP, payload)
    assert str(error.value) == message
    assert payload == before
    assert snapshot(db) == earlier_checkpoint


@pytest.mark.parametrize(
    "state_table, message",
    [
        pytest.param(
            "CREATE TABLE pipeline_state (a INTEGER)",
            'Binder Error: Table "pipeline_state" does not have a column with name "run_id"'
            '\n\nDid you mean: "a"',
            id="other columns",
        ),
        pytest.param(
            "CREATE TABLE pipeline_state (run_id INTEGER, step TEXT, duckdb_path TEXT, "
            "data_table TEXT, payload_json TEXT)",
            "Conversion Error: Could not convert string 'r1' to INT32",
            id="other column type",
        ),
    ],
)
@pytest.mark.parametrize("data_table_exists", [False, True])
def test_conflicting_pipeline_state_fails_and_stores_no_rows(
    db, state_table, message, data_table_exists
):
    with duckdb.connect(str(db)) as con:
        con.execute(state_table)
        if data_table_exists:
            con.execute("CREATE TABLE data_r1_C (idx BIGINT, value DOUBLE, sample_id BIGINT)")
            con.execute("INSERT INTO data_r1_C VALUES (0, 9.0, 0)")
    before = snapshot(db)
    payload = {"run_id": "r1", "duckdb_path": str(db), "values": [1.0, 2.0]}

    with pytest.raises(RuntimeError) as error:
        flenmor.call(OP, payload)
    assert str(error.value) == "duckdb_checkpoint_cpp failed: " + message
    assert snapshot(db) == before
    assert payload == {"run_id": "r1", "duckdb_path": str(db), "values": [1.0, 2.0]}


# The data table exists with incompatible columns or types, or the name is taken by a view: the
# appender fails with DuckDB's error, shown as DuckDB's clients show it.
@pytest.mark.parametrize(
    "existing, message",
    [
        pytest.param(
            "CREATE TABLE data_r1_C (idx BIGINT, value DOUBLE, sample_id BIGINT, extra INT)",
            "Invalid Input Error: incorrect column count in AppendDataChunk, expected 4, got 3",
            id="more columns",
        ),
        pytest.param(
            "CREATE TABLE data_r1_C (idx BIGINT, value DOUBLE)",
            "Invalid Input Error: incorrect column count in AppendDataChunk, expected 2, got 3",
            id="fewer columns",
        ),
        pytest.param(
            "CREATE TABLE data_r1_C (idx BIGINT, value DATE, sample_id BIGINT)",
            "Invalid Input Error: type mismatch in AppendDataChunk, expected DATE, got "
            "DOUBLE for column 1",
            id="other column type",
        ),
        pytest.param(
            "CREATE VIEW data_r1_C AS SELECT 1 AS idx",
            "Catalog Error: data_r1_C is not an table",
            id="a view",
        ),
    ],
)
def test_appender_failure_stores_nothing(db, existing, message):
    with duckdb.connect(str(db)) as con:
        con.execute(existing)
    before = snapshot(db)
    payload = {"run_id": "r1", "duckdb_path": str(db), "values": [1.0, 2.0]}

    with pytest.raises(RuntimeError) as error:
        flenmor.call(OP, payload)
    assert str(error.value) == message
    assert snapshot(db) == before
    assert payload == {"run_id": "r1", "duckdb_path": str(db), "values": [1.0, 2.0]}


# An existing data table with compatible but narrower types takes the rows, each value converted
# silently; a value such a column cannot hold fails the checkpoint.
@pytest.mark.parametrize(
    "columns, values, sample_id, rows",
    [
        pytest.param(
            "idx INTEGER, value FLOAT, sample_id INTEGER",
            [0.1, -7.25],
            7,
            [(0, float(np.float32(0.1)), 7), (1, -7.25, 7)],
            id="FLOAT",
        ),
        pytest.param(
            "idx BIGINT, value INTEGER, sample_id BIGINT",
            [2.7, 2.5, 3.5],
            7,
            [(0, 3, 7), (1, 2, 7), (2, 4, 7)],
            id="INTEGER rounds halves to even",
        ),
    ],
)
def test_narrower_data_table_takes_narrowed_values(db, columns, values, sample_id, rows):
    with duckdb.connect(str(db)) as con:
        con.execute(f"CREATE TABLE data_r1_C ({columns})")
    payload = {"run_id": "r1", "duckdb_path": str(db), "values": values, "sample_id": sample_id}
    flenmor.call(OP, payload)
    assert query(db, "SELECT * FROM data_r1_C ORDER BY rowid") == rows
    assert payload["data_table"] == "data_r1_C"


@pytest.mark.parametrize(
    "values, sample_id, message",
    [
        pytest.param([1.0, 1e39], 7, "expected FLOAT, got DOUBLE for column 1", id="value"),
        pytest.param([1.0], 2**31, "expected INTEGER, got BIGINT for column 2", id="sample_id"),
    ],
)
def test_value_a_narrower_column_cannot_hold_stores_nothing(db, values, sample_id, message):
    with duckdb.connect(str(db)) as con:
        con.execute("CREATE TABLE data_r1_C (idx INTEGER, value FLOAT, sample_id INTEGER)")
    before = snapshot(db)
    payload = {"run_id": "r1", "duckdb_path": str(db), "values": values, "sample_id": sample_id}
    with pytest.raises(RuntimeError) as error:
        flenmor.call(OP, payload)
    assert str(error.value) == "Invalid Input Error: type mismatch in AppendDataChunk, " + message
    assert snapshot(db) == before
    assert payload == {
        "run_id": "r1",
        "duckdb_path": str(db),
        "values": values,
        "sample_id": sample_id,
    }


def test_database_locked_by_another_process(db, earlier_checkpoint):
    payload = {"run_id": "r1", "duckdb_path": str(db), "values": [1.0]}
    # The holder has the file open once it is ready; leaving the block closes its stdin, and
    # it exits.
    with running_child("hold_open", db) as (holder, _):
        with pytest.raises(RuntimeError) as error:
            flenmor.call(OP, payload)
    message = str(error.value)
    assert message.startswith(
        f'IO Error: Could not set lock on file "{db}": Conflicting lock is held in '
    )
    assert f"(PID {holder.pid})" in message
    assert payload == {"run_id": "r1", "duckdb_path": str(db), "values": [1.0]}
    assert snapshot(db) == earlier_checkpoint


def descriptors_on(path):
    """The descriptors of this process that refer to the file at path."""
    target = os.stat(path)
    found = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            held = os.stat(f"/proc/self/fd/{fd}")
        except FileNotFoundError:  # the descriptor that listed the folder, closed since
            continue
        if (held.st_dev, held.st_ino) == (target.st_dev, target.st_ino):
            found.append(fd)
    return found


def held_open_message(path):
    return (
        f'duckdb_checkpoint_cpp failed: database file "{path}" is already open in this process '
        "(for example by a connection of the duckdb package); close it first"
    )


# How the payload names the file that the duckdb package holds open.
PATH_FORMS = [
    pytest.param(lambda db: str(db), id="same path"),
    pytest.param(lambda db: db.name, id="relative path"),
    pytest.param(lambda db: "~/" + db.name, id="home path"),
    pytest.param(lambda db: str(db.with_name("link.duckdb")), id="symlink"),
]


# DuckDB's lock is per process: a second DuckDB instance on a file this process holds open is
# not refused by DuckDB, and the instance closed last would overwrite the other's writes.
@pytest.mark.parametrize("read_only", [False, True], ids=["read-write", "read-only"])
@pytest.mark.parametrize("path_form", PATH_FORMS)
def test_database_open_in_this_process_is_refused(
    db, earlier_checkpoint, monkeypatch, read_only, path_form
):
    monkeypatch.chdir(db.parent)
    monkeypatch.setenv("HOME", str(db.parent))
    db.with_name("link.duckdb").symlink_to(db)
    path = path_form(db)
    payload = {"run_id": "r1", "duckdb_path": path, "values": [1.0]}
    with duckdb.connect(str(db), read_only=read_only):
        with pytest.raises(RuntimeError) as error:
            flenmor.call(OP, payload)
    assert str(error.value) == held_open_message(path)
    assert payload == {"run_id": "r1", "duckdb_path": path, "values": [1.0]}
    assert snapshot(db) == earlier_checkpoint


# The open file is looked for after the payload has been read, so a bad payload is reported
# as such.
@pytest.mark.parametrize(
    "extra, message",
    [
        ({"sample_id": "3"}, cast_message("str")),
        ({"blob": b"x"}, "Object of type bytes is not JSON serializable"),
    ],
)
def test_payload_errors_come_before_the_open_file(db, earlier_checkpoint, extra, message):
    payload = {"run_id": "r1", "duckdb_path": str(db), "values": [1.0], **extra}
    before = copy.deepcopy(payload)
    with duckdb.connect(str(db)):
        with pytest.raises(TypeError) as error:
            flenmor.call(OP, payload)
    assert str(error.value) == message
    assert payload == before
    assert snapshot(db) == earlier_checkpoint


# Each call closes the file before it returns, so the next call on it is not refused; another
# database file open in this process does not stand in the way either.
def test_checkpoints_in_a_row_close_their_file(db, tmp_path):
    with duckdb.connect(str(tmp_path / "other.duckdb")):
        for sample_id in (1, 2):
            flenmor.call(
                OP,
                {"run_id": "r1", "duckdb_path": str(db), "values": [1.0], "sample_id": sample_id},
            )
            assert descriptors_on(db) == []
    assert query(db, "SELECT * FROM data_r1_C ORDER BY rowid") == [(0, 1.0, 1), (0, 1.0, 2)]
    assert len(state_rows(db)) == 2


def test_path_in_a_missing_folder(tmp_path):
    path = tmp_path / "missing" / "work.duckdb"
    payload = {"run_id": "r1", "duckdb_path": str(path), "values": [1.0]}
    with pytest.raises(RuntimeError) as error:
        flenmor.call(OP, payload)
    assert str(error.value) == f'IO Error: Cannot open file "{path}": No such file or directory'
    assert payload == {"run_id": "r1", "duckdb_path": str(path), "values": [1.0]}
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("path", [":memory:", ""])
def test_in_memory_database_leaves_nothing_behind(in_empty_dir, path):
    payload = {"run_id": "r1", "duckdb_path": path, "values": [1.0, 2.0]}
    flenmor.call(OP, payload)
    assert payload == {"run_id": "r1", "duckdb_path": path, "data_table": "data_r1_C"}
    assert list(in_empty_dir.iterdir()) == []


def test_payload_dict_is_changed_in_place_through_a_pipeline(db):
    payload = {"run_id": "r1", "values": [1.0]}
    result = flenmor.run([(OP, {"duckdb_path": str(db), "step": "avg"})], payload)
    assert result is payload
    assert payload == {
        "run_id": "r1",
        "duckdb_path": str(db),
        "step": "avg",
        "data_table": "data_r1_avg",
    }


def test_import_registers_the_ops_and_loads_the_bundled_duckdb():
    result = run_python(child("drovakis_import"), env=child_env(LD_LIBRARY_PATH=""))
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "['duckdb_checkpoint_cpp', 'duckdb_sql_cpp']",
        "C++ DuckDB ops for velsarin (register_cpp_op via capsule)",
        "True",
    ]


IDENTIFIER_BYTES = frozenset(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_")


def sanitized(text):
    """Each byte of the UTF-8 text outside [A-Za-z0-9_] as "_"; "table" for no text."""
    name = "".join(chr(b) if b in IDENTIFIER_BYTES else "_" for b in text.encode("utf-8"))
    return name or "table"


# Any text (st.text never yields a lone surrogate) makes a table name of the identifier alphabet
# with neither part empty, as the model maps it; ":memory:" keeps each call to itself.
@given(run_id=st.text(max_size=12), step=st.one_of(st.none(), st.text(max_size=12)))
def test_data_table_name_follows_the_sanitizing_model(run_id, step):
    payload = {"run_id": run_id, "duckdb_path": ":memory:", "values": [1.0]}
    if step is not None:
        payload["step"] = step
    flenmor.call(OP, payload)
    name = payload["data_table"]
    assert re.fullmatch("data_[A-Za-z0-9_]+_[A-Za-z0-9_]+", name)
    assert name == f"data_{sanitized(run_id)}_{sanitized('C' if step is None else step)}"
