"""DuckDB's exceptions as the table store's ops give them: RuntimeError with the text DuckDB's own
clients show ("IO Error: Cannot open file ..."), not the JSON object the exception carries. The
host itself shows an op's text as the op wrote it."""

import duckdb
import pytest

import flenmor
import velsarin._drovakis  # noqa: F401  (registers the ops)
import velsarin._store as store


def client_open_error(path):
    """What the duckdb package says when it cannot open path."""
    with pytest.raises(duckdb.Error) as error:
        duckdb.connect(str(path))
    return str(error.value)


def not_a_database(tmp_path):
    path = tmp_path / "notes.duckdb"
    path.write_text("not a database\n" * 500)
    return path


@pytest.mark.parametrize(
    "make_path",
    [
        pytest.param(lambda tmp_path: tmp_path / "missing" / "work.duckdb", id="missing folder"),
        pytest.param(not_a_database, id="not a DuckDB file"),
        pytest.param(lambda tmp_path: tmp_path, id="a folder"),
    ],
)
@pytest.mark.parametrize(
    "op, payload",
    [
        ("duckdb_checkpoint_cpp", {"run_id": "r1", "values": [1.0]}),
        ("duckdb_sql_cpp", {"data_table": "t", "sql": "SELECT 1", "out_table": "u"}),
        ("store_checkpoint", {"run_id": "r1", "values": [1.0]}),
        ("store_sql", {"data_table": "t", "sql": "SELECT 1", "out_table": "u"}),
    ],
)
def test_open_failure_reads_like_duckdbs_clients(tmp_path, make_path, op, payload):
    path = make_path(tmp_path)
    expected = client_open_error(path)
    assert expected.startswith("IO Error: ")
    with pytest.raises(RuntimeError) as error:
        flenmor.call(op, {**payload, "duckdb_path": str(path)})
    assert str(error.value) == expected
    assert store.open_stores() == []


@pytest.mark.parametrize(
    "what, shown",
    [
        (
            '{"exception_type":"IO","exception_message":"Cannot open file"}',
            "IO Error: Cannot open file",
        ),
        ('{"exception_type":"Unknown","exception_message":"odd"}', "Error: odd"),
        # DuckDB escapes NUL bytes in its JSON; they are shown as \0
        ('{"exception_type":"IO","exception_message":"a\\u0000b"}', "IO Error: a\\0b"),
        # JSON that is not a DuckDB error object, and text that is not JSON, stay as they are
        ('{"exception_message":"no type"}', '{"exception_message":"no type"}'),
        (
            '{"exception_type":1,"exception_message":"x"}',
            '{"exception_type":1,"exception_message":"x"}',
        ),
        ("[1, 2]", "[1, 2]"),
        ("{not json", "{not json"),
        # bytes that are not UTF-8: not a DuckDB error, shown with escapes
        (
            b'{"exception_type":"IO","exception_message":"\xff"}',
            '{"exception_type":"IO","exception_message":"\\xff"}',
        ),
    ],
)
def test_only_duckdbs_error_objects_are_rewritten(host_probe, what, shown):
    with pytest.raises(RuntimeError) as error:
        flenmor.call("store_probe_throw", {"what": what})
    assert str(error.value) == shown


@pytest.mark.parametrize(
    "what, shown",
    [
        (
            '{"exception_type":"IO","exception_message":"Cannot open file"}',
            '{"exception_type":"IO","exception_message":"Cannot open file"}',
        ),
        # bytes that are not UTF-8 are shown with escapes rather than losing the message
        (b"cannot open \xff", "cannot open \\xff"),
    ],
)
def test_the_host_shows_an_ops_text_as_written(host_probe, what, shown):
    with pytest.raises(RuntimeError) as error:
        flenmor.call("host_probe_throw", {"what": what})
    assert str(error.value) == shown
