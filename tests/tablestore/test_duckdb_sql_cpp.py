"""duckdb_sql_cpp: SQL with "{in_table}" and "{out_table}" filled from the payload, run against
the payload's database; "data_table" moves on to "out_table". Results are read back with the
duckdb package, independent of the module."""

import copy

import duckdb
import pytest
from hypothesis import given
from hypothesis import strategies as st

import flenmor
import velsarin._drovakis  # noqa: F401  (registers the ops)
from conftest import cast_message, query

OP = "duckdb_sql_cpp"


# The SQL stores its own filled text, so what reached DuckDB can be read back: placeholders are
# filled inside string literals as well.
@pytest.mark.parametrize(
    "text, data_table, out_table, filled",
    [
        pytest.param("plain", "a", "o", "plain", id="no placeholders"),
        pytest.param("{in_table}-{in_table}", "a", "o", "a-a", id="in_table twice"),
        pytest.param("{in_table}{out_table}{in_table}", "a", "o", "aoa", id="left to right"),
        pytest.param(
            "{IN_TABLE} { in_table } {in_table ",
            "a",
            "o",
            "{IN_TABLE} { in_table } {in_table ",
            id="altered placeholders stay",
        ),
        pytest.param("{in_table}", "x{out_table}", "o", "xo", id="data_table brings out_table in"),
        pytest.param("{in_table}", "x{in_table}", "o", "x{in_table}", id="in_table inserted once"),
        pytest.param(
            "{out_table}", "a", "o{out_table}", "o{out_table}", id="out_table inserted once"
        ),
        pytest.param("{in_table}", "", "o", "", id="empty data_table"),
    ],
)
def test_placeholders_are_filled_without_rescanning(db, text, data_table, out_table, filled):
    payload = {
        "duckdb_path": str(db),
        "data_table": data_table,
        "sql": f"CREATE TABLE filled AS SELECT '{text}' AS text",
        "out_table": out_table,
    }
    flenmor.call(OP, payload)
    assert query(db, "SELECT text FROM filled") == [(filled,)]
    # data_table moves to out_table although the SQL created another table.
    assert payload["data_table"] == out_table
    assert payload["sql"] == f"CREATE TABLE filled AS SELECT '{text}' AS text"


def test_select_only_sql_moves_data_table(db):
    payload = {"duckdb_path": str(db), "data_table": "t", "sql": "SELECT 1", "out_table": "u"}
    flenmor.call(OP, payload)
    assert payload == {
        "duckdb_path": str(db),
        "data_table": "u",
        "sql": "SELECT 1",
        "out_table": "u",
    }


def test_values_given_as_bytes(db):
    payload = {
        "duckdb_path": bytes(db),
        "data_table": bytearray(b"src"),
        "sql": b"CREATE TABLE {out_table} AS SELECT '{in_table}' AS t",
        "out_table": b"dst",
    }
    flenmor.call(OP, payload)
    assert query(db, "SELECT t FROM dst") == [("src",)]
    assert payload["data_table"] == "dst"


FULL = {"duckdb_path": "work.duckdb", "data_table": "t", "sql": "SELECT 1", "out_table": "u"}


# Keys are tested for presence in the order duckdb_path, data_table, sql, out_table before any
# value is converted.
@pytest.mark.parametrize(
    "missing, present_as_none, named",
    [
        (["duckdb_path", "data_table", "sql", "out_table"], [], "duckdb_path"),
        (["duckdb_path"], [], "duckdb_path"),
        (["data_table", "out_table"], ["duckdb_path"], "data_table"),
        (["sql"], ["duckdb_path", "data_table"], "sql"),
        (["out_table"], ["duckdb_path", "data_table", "sql"], "out_table"),
    ],
)
def test_missing_key_is_named_in_order(tmp_path, monkeypatch, missing, present_as_none, named):
    monkeypatch.chdir(tmp_path)
    payload = {
        k: (None if k in present_as_none else v) for k, v in FULL.items() if k not in missing
    }
    before = dict(payload)
    with pytest.raises(RuntimeError) as error:
        flenmor.call(OP, payload)
    assert str(error.value) == f"duckdb_sql_cpp requires payload['{named}']"
    assert payload == before
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    "bad, type_name",
    [
        ({"duckdb_path": None, "data_table": 1}, "NoneType"),
        ({"data_table": 1, "sql": None}, "int"),
        ({"sql": ["SELECT 1"], "out_table": None}, "list"),
        ({"out_table": 1.5}, "float"),
    ],
)
def test_non_string_values_are_refused_in_order(tmp_path, monkeypatch, bad, type_name):
    monkeypatch.chdir(tmp_path)
    payload = {**FULL, **bad}
    before = copy.deepcopy(payload)
    with pytest.raises(TypeError) as error:
        flenmor.call(OP, payload)
    assert str(error.value) == cast_message(type_name)
    assert payload == before
    assert list(tmp_path.iterdir()) == []


# DuckDB would cut the path at the NUL and open x.duckdb. duckdb_path is the first value read.
@pytest.mark.parametrize(
    "bad",
    [
        pytest.param({"duckdb_path": "x.duckdb\0.txt"}, id="str"),
        pytest.param({"duckdb_path": b"x.duckdb\0"}, id="bytes"),
        pytest.param({"duckdb_path": "\0", "data_table": None}, id="before a bad data_table"),
    ],
)
def test_nul_in_duckdb_path_is_refused(tmp_path, monkeypatch, bad):
    monkeypatch.chdir(tmp_path)
    payload = {**FULL, "sql": "CREATE TABLE made AS SELECT 1 AS x", **bad}
    before = copy.deepcopy(payload)
    with pytest.raises(ValueError) as error:
        flenmor.call(OP, payload)
    assert str(error.value) == "duckdb_sql_cpp: duckdb_path must not contain NUL characters"
    assert payload == before
    assert list(tmp_path.iterdir()) == []


def tables(path):
    """Every table of the database file with its rows."""
    with duckdb.connect(str(path), read_only=True) as con:
        names = [n for (n,) in con.execute("SELECT table_name FROM duckdb_tables()").fetchall()]
        return {n: con.execute(f"SELECT * FROM {n} ORDER BY ALL").fetchall() for n in names}


@pytest.fixture
def src_table(db):
    """A database holding the table src, and its content."""
    with duckdb.connect(str(db)) as con:
        con.execute("CREATE TABLE src AS SELECT * FROM range(3) t(x)")
    return tables(db)


# DuckDB's lock is per process: a second DuckDB instance on a file this process holds open is
# not refused by DuckDB, and the instance closed last would overwrite the other's writes.
@pytest.mark.parametrize("read_only", [False, True], ids=["read-write", "read-only"])
@pytest.mark.parametrize("link", [False, True], ids=["same path", "symlink"])
def test_database_open_in_this_process_is_refused(db, src_table, read_only, link):
    path = db
    if link:
        path = db.with_name("link.duckdb")
        path.symlink_to(db)
    payload = {
        "duckdb_path": str(path),
        "data_table": "src",
        "sql": "CREATE TABLE {out_table} AS SELECT x * 2 AS y FROM {in_table}",
        "out_table": "dst",
    }
    before = dict(payload)
    with duckdb.connect(str(db), read_only=read_only):
        with pytest.raises(RuntimeError) as error:
            flenmor.call(OP, payload)
    assert str(error.value) == (
        f'duckdb_sql_cpp failed: database file "{path}" is already open in this process '
        "(for example by a connection of the duckdb package); close it first"
    )
    assert payload == before
    assert tables(db) == src_table


# Each call closes the file before it returns, so the next call on it is not refused.
def test_two_statements_in_a_row_on_one_file(db, src_table):
    payload = {
        "duckdb_path": str(db),
        "data_table": "src",
        "out_table": "dst",
        "sql": "CREATE TABLE {out_table} AS SELECT x * 2 AS y FROM {in_table}",
    }
    flenmor.call(OP, payload)
    flenmor.call(
        OP,
        {
            **payload,
            "data_table": "dst",
            "out_table": "top",
            "sql": "CREATE TABLE {out_table} AS SELECT max(y) AS m FROM {in_table}",
        },
    )
    assert tables(db) == {**src_table, "dst": [(0,), (2,), (4,)], "top": [(4,)]}


@pytest.mark.parametrize(
    "sql, duckdb_error",
    [
        pytest.param(
            "SELECT * FROM {in_table}2",
            'Catalog Error: Table with name src2 does not exist!\nDid you mean "src"?\n\n'
            "LINE 1: SELECT * FROM src2\n                      ^",
            id="missing table",
        ),
        pytest.param(
            "INSERT INTO {in_table} VALUES (1)",
            'Constraint Error: Duplicate key "id: 1" violates primary key constraint.',
            id="constraint violation",
        ),
        # DuckDB's C++ API repeats the location of a parser error.
        pytest.param(
            "SELEC 1",
            'Parser Error: syntax error at or near "SELEC"\n\nLINE 1: SELEC 1\n        ^'
            "\n\nLINE 1: SELEC 1\n        ^",
            id="syntax error",
        ),
    ],
)
def test_failing_sql_reports_duckdb_error_and_keeps_data_table(db, sql, duckdb_error):
    with duckdb.connect(str(db)) as con:
        con.execute("CREATE TABLE src (id INTEGER PRIMARY KEY)")
        con.execute("INSERT INTO src VALUES (1)")
    payload = {"duckdb_path": str(db), "data_table": "src", "sql": sql, "out_table": "dst"}
    with pytest.raises(RuntimeError) as error:
        flenmor.call(OP, payload)
    assert str(error.value) == "duckdb_sql_cpp failed: " + duckdb_error
    assert payload["data_table"] == "src"
    assert query(db, "SELECT * FROM src") == [(1,)]


def test_out_table_that_is_not_utf8_fails_after_the_sql_ran(db):
    payload = {
        "duckdb_path": str(db),
        "data_table": "t",
        "sql": "CREATE TABLE ran AS SELECT 1 AS x",
        "out_table": b"\xff",
    }
    with pytest.raises(UnicodeDecodeError) as error:
        flenmor.call(OP, payload)
    assert (
        str(error.value) == "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"
    )
    assert payload["data_table"] == "t"
    assert query(db, "SELECT x FROM ran") == [(1,)]


def test_checkpoint_then_two_sql_steps(db):
    payload = {"run_id": "r1", "step": "raw", "values": [1.0, 2.0, 4.0], "sample_id": 3}
    flenmor.run(
        [
            ("duckdb_checkpoint_cpp", {"duckdb_path": str(db)}),
            (
                OP,
                {
                    "sql": "CREATE TABLE {out_table} AS SELECT idx, value * 2 AS v FROM {in_table}",
                    "out_table": "doubled",
                },
            ),
            (
                OP,
                {
                    "sql": "CREATE TABLE {out_table} AS SELECT sum(v) AS total, count(*) AS n "
                    "FROM {in_table}",
                    "out_table": "summary",
                },
            ),
        ],
        payload,
    )
    assert query(db, "SELECT idx, v FROM doubled ORDER BY idx") == [(0, 2.0), (1, 4.0), (2, 8.0)]
    assert query(db, "SELECT * FROM summary") == [(14.0, 3)]
    assert payload["data_table"] == "summary"
    assert payload["duckdb_path"] == str(db)


# Text made of placeholders, their near misses and other characters, none of which ends a SQL
# string literal.
PIECES = ["{in_table}", "{out_table}", "{in_table", "out_table}", "{", "}", "{IN_TABLE}"]
placeholder_text = st.lists(
    st.one_of(
        st.sampled_from(PIECES),
        st.text(st.characters(blacklist_characters="'\x00", codec="utf-8"), max_size=3),
    ),
    max_size=6,
).map("".join)


@pytest.fixture(scope="module")
def filled_db(tmp_path_factory):
    """One database file for every generated example: each replaces the table "filled"."""
    return tmp_path_factory.mktemp("placeholders") / "work.duckdb"


# The filler against str.replace, {in_table} first, then {out_table}: neither fills the text it
# inserted again, and out_table also fills what data_table brought in. The SQL stores the filled
# literal, where it is read back.
@given(literal=placeholder_text, data_table=placeholder_text, out_table=placeholder_text)
def test_placeholders_are_filled_like_str_replace(filled_db, literal, data_table, out_table):
    sql = f"CREATE OR REPLACE TABLE filled AS SELECT '{literal}' AS s"
    payload = {
        "duckdb_path": str(filled_db),
        "data_table": data_table,
        "sql": sql,
        "out_table": out_table,
    }
    flenmor.call(OP, payload)
    filled = literal.replace("{in_table}", data_table).replace("{out_table}", out_table)
    assert query(filled_db, "SELECT s FROM filled") == [(filled,)]
    assert payload == {
        "duckdb_path": str(filled_db),
        "data_table": out_table,
        "sql": sql,
        "out_table": out_table,
    }
