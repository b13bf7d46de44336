"""csv_sink: one row of results appended to the CSV file of a "csv://" sink handle."""

import csv
import enum
import itertools
import json
import os

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import flenmor
import velsarin._melquerin  # noqa: F401
from conftest import cast_message, child, run_python

STATS = {"mean": 7.0, "se": 0.01, "standardError": 0.01}


class Colour(str, enum.Enum):
    RED = "red"


class Shouting(str):
    """A str whose str() is not the text it holds."""

    def __str__(self):
        return self.upper()


@pytest.fixture(autouse=True)
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)


def sink(payload):
    flenmor.call("csv_sink", payload)
    return payload["status"]


def lines(path):
    with open(path, newline="") as f:
        return f.read().split("\n")[:-1]


class TestWorkedExamples:
    def test_new_file_under_a_missing_directory_then_appended(self, tmp_path):
        payload = {"csvPath": "out/run.csv", "stats": dict(STATS)}
        assert sink(payload) == "handled via csv://out/run.csv"
        assert lines("out/run.csv") == ["mean,se,standardError", "7.0,0.01,0.01"]
        assert sink(payload) == "handled via csv://out/run.csv"
        assert lines("out/run.csv") == ["mean,se,standardError", "7.0,0.01,0.01", "7.0,0.01,0.01"]
        assert payload == {
            "csvPath": "out/run.csv",
            "stats": STATS,
            "status": "handled via csv://out/run.csv",
        }

    def test_existing_empty_file_gets_a_header(self):
        open("run.csv", "w").close()
        assert sink({"handleUri": "csv://run.csv", "mean": 7.0, "se": 0.01}) == (
            "handled via csv://run.csv"
        )
        assert lines("run.csv") == ["mean,se", "7.0,0.01"]

    def test_existing_file_never_gets_another_header(self):
        with open("run.csv", "w") as f:
            f.write("other,columns\n")
        sink({"handleUri": "csv://run.csv", "mean": 1.5})
        assert lines("run.csv") == ["other,columns", "1.5"]

    def test_data_list_is_one_quoted_value_column(self):
        sink({"handleUri": "csv://run.csv", "data": [7.0, 7.1]})
        assert lines("run.csv") == ["value", '"[7.0, 7.1]"']
        with open("run.csv", newline="") as f:
            assert list(csv.reader(f)) == [["value"], ["[7.0, 7.1]"]]

    def test_absolute_path(self, tmp_path):
        target = tmp_path / "abs" / "run.csv"
        assert sink({"handleUri": f"csv://{target}", "mean": 1}) == f"handled via csv://{target}"
        assert lines(target) == ["mean", "1"]


@pytest.mark.parametrize(
    "payload, status",
    [
        ({"handle": "/tmp/run.csv", "stats": STATS}, "handled via /tmp/run.csv"),
        ({"handleUri": "CSV://run.csv", "stats": STATS}, "handled via CSV://run.csv"),
        (
            {"handleUri": "", "handle": "csv://run.csv", "csvPath": "run.csv", "stats": STATS},
            "handled via ",
        ),
        ({"csvPath": "dir/run.csv"}, "handled via csv://dir/run.csv"),
        ({"csvPath": "dir/run.csv", "se": 0.1}, "handled via csv://dir/run.csv"),
        ({"csvPath": "dir/run.csv", "data": []}, "handled via csv://dir/run.csv"),
        ({"csvPath": "dir/run.csv", "data": None, "stats": {}}, "handled via csv://dir/run.csv"),
        ({"stats": STATS}, "handled via "),
        ({"handle": "/tmp/run.csv\0.txt", "stats": STATS}, "handled via /tmp/run.csv\0.txt"),
        ({"handleUri": "CSV://run.csv\0", "stats": STATS}, "handled via CSV://run.csv\0"),
    ],
    ids=[
        "plain path handle",
        "upper-case prefix",
        "empty handleUri wins",
        "no row source",
        "se without mean",
        "empty data list",
        "empty stats",
        "no handle",
        "plain path handle with NUL",
        "upper-case prefix with NUL",
    ],
)
def test_nothing_written(tmp_path, payload, status):
    assert sink(payload) == status
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    "row_source, expected",
    [
        ({"data": {"a": 1}, "stats": {"b": 2}}, ["a", "1"]),
        ({"data": [1, 2], "stats": {"b": 2}}, ["b", "2"]),
        ({"data": [("a", 1), ("b", 2)]}, ["a,b", "1,2"]),
        ({"data": 5, "mean": 1}, ["value", "5"]),
        ({"data": "ab"}, ["value", "ab"]),
        ({"stats": [("m", 3)]}, ["m", "3"]),
        ({"stats": 7, "mean": 1, "se": 2}, ["mean,se", "1,2"]),
        ({"mean": None}, ["mean", "None"]),
        (
            {
                "data": {
                    "f": 1e-05,
                    "n": float("nan"),
                    "i": float("-inf"),
                    "b": True,
                    "x": None,
                    "big": 10**20,
                    "s": "text",
                }
            },
            ["f,n,i,b,x,big,s", "1e-05,nan,-inf,True,None,100000000000000000000,text"],
        ),
        ({"data": {"c": Colour.RED, "s": Shouting("loud")}}, ["c,s", f"{str(Colour.RED)},LOUD"]),
        ({"mean": Colour.RED, "se": Shouting("se")}, ["mean,se", f"{str(Colour.RED)},SE"]),
        ({"data": Shouting("loud")}, ["value", "LOUD"]),
        ({"data": {Shouting("name"): 1, Colour.RED: 2}}, ["name,red", "1,2"]),
    ],
    ids=[
        "data dict wins",
        "stats when data is no dict",
        "data pairs",
        "data as value",
        "str data is a value",
        "stats pairs",
        "mean and se fallback",
        "None mean",
        "python text of values",
        "str() of str subclasses",
        "str() of mean and se",
        "str() of a str subclass as value",
        "column names as they are held",
    ],
)
def test_row_selection_and_field_text(row_source, expected):
    sink({"csvPath": "run.csv", **row_source})
    assert lines("run.csv") == expected


def test_fields_and_names_that_need_quoting_read_back_unchanged():
    row = {
        "a,b": 'say "hi"',
        "line\nbreak": "x\r\ny",
        "plain": "[1, 2]",
        "q": '"',
        "lone\rcr": "a\rb",
    }
    sink({"csvPath": "run.csv", "data": row})
    sink({"csvPath": "run.csv", "data": row})
    with open("run.csv", newline="") as f:
        assert list(csv.reader(f)) == [list(row), list(row.values()), list(row.values())]
    data_line = '"say ""hi""","x\r\ny","[1, 2]","""","a\rb"\n'
    with open("run.csv", newline="") as f:
        assert f.read() == '"a,b","line\nbreak",plain,q,"lone\rcr"\n' + data_line * 2


def test_bytes_handle_and_keys_are_taken_byte_for_byte():
    assert sink({"csvPath": b"run.csv", "data": {"k": 1}}) == "handled via csv://run.csv"
    assert sink({"handleUri": bytearray(b"csv://run.csv"), "data": {"k": 2}}) == (
        "handled via csv://run.csv"
    )
    assert lines("run.csv") == ["k", "1", "2"]


class Unprintable:
    def __str__(self):
        raise ValueError("no text for this")


class UnprintableStr(str):
    def __str__(self):
        raise ValueError("no text for this")


class TestFailures:
    @pytest.mark.parametrize("key", ["handleUri", "handle", "csvPath"])
    @pytest.mark.parametrize("value, type_name", [(None, "NoneType"), (3, "int"), ([], "list")])
    def test_handle_that_is_not_text(self, tmp_path, key, value, type_name):
        payload = {key: value, "stats": STATS}
        with pytest.raises(TypeError) as info:
            flenmor.call("csv_sink", payload)
        assert str(info.value) == cast_message(type_name)
        assert "status" not in payload
        assert os.listdir(tmp_path) == []

    def test_path_under_a_regular_file(self, tmp_path):
        open("file", "w").close()
        with pytest.raises(RuntimeError) as info:
            flenmor.call("csv_sink", {"csvPath": "file/run.csv", "mean": 1})
        assert str(info.value) == "csv_sink_op: failed to open file: file/run.csv"

    def test_empty_path(self):
        payload = {"handleUri": "csv://", "mean": 1}
        with pytest.raises(RuntimeError) as info:
            flenmor.call("csv_sink", payload)
        assert str(info.value) == "csv_sink_op: failed to open file: "
        assert "status" not in payload

    def test_path_naming_a_directory(self, tmp_path):
        os.mkdir("dir")
        with pytest.raises(RuntimeError) as info:
            flenmor.call("csv_sink", {"csvPath": "dir", "mean": 1})
        assert str(info.value) == ("filesystem error: cannot get file size: Is a directory [dir]")

    def test_key_that_is_not_text_writes_nothing(self):
        with open("run.csv", "w") as f:
            f.write("a\n1\n")
        payload = {"csvPath": "run.csv", "data": {"a": 2, 5: 3}}
        with pytest.raises(TypeError) as info:
            flenmor.call("csv_sink", payload)
        assert str(info.value) == cast_message("int")
        assert lines("run.csv") == ["a", "1"]
        assert "status" not in payload

    def test_key_that_is_not_text_on_a_new_file_leaves_it_empty(self):
        with pytest.raises(TypeError):
            flenmor.call("csv_sink", {"csvPath": "new.csv", "data": {None: 1}})
        assert os.path.getsize("new.csv") == 0
        sink({"csvPath": "new.csv", "data": {"a": 1}})
        assert lines("new.csv") == ["a", "1"]

    def test_value_whose_text_fails_writes_nothing(self):
        payload = {"csvPath": "run.csv", "data": {"a": 1, "b": Unprintable()}}
        with pytest.raises(ValueError) as info:
            flenmor.call("csv_sink", payload)
        assert str(info.value) == "no text for this"
        assert os.path.getsize("run.csv") == 0

    @pytest.mark.parametrize("earlier", [None, b"", b"a,b\n1,2\n"], ids=["new", "empty", "rows"])
    @pytest.mark.parametrize(
        "value", [Unprintable(), UnprintableStr("text")], ids=["object", "str subclass"]
    )
    def test_str_that_raises_leaves_the_file_as_it_was(self, earlier, value):
        if earlier is not None:
            with open("run.csv", "wb") as f:
                f.write(earlier)
        payload = {"csvPath": "run.csv", "data": {"a": 1, "b": value}}
        before = dict(payload)
        with pytest.raises(ValueError) as info:
            flenmor.call("csv_sink", payload)
        assert str(info.value) == "no text for this"
        with open("run.csv", "rb") as f:
            assert f.read() == (earlier or b"")  # a new file stays, empty
        assert payload == before

    @pytest.mark.parametrize(
        "handle, message",
        [
            ({"csvPath": "o4/c.csv\0.txt"}, "csv_sink_op: csvPath must not contain NUL characters"),
            ({"csvPath": b"o4/c.csv\0"}, "csv_sink_op: csvPath must not contain NUL characters"),
            ({"csvPath": "\0"}, "csv_sink_op: csvPath must not contain NUL characters"),
            (
                {"handleUri": "csv://o4/c.csv\0.txt", "csvPath": "run.csv"},
                "csv_sink_op: handleUri must not contain NUL characters",
            ),
            (
                {"handle": bytearray(b"csv://o4/c.csv\0.txt")},
                "csv_sink_op: handle must not contain NUL characters",
            ),
        ],
        ids=["csvPath", "csvPath bytes", "csvPath only NUL", "handleUri", "handle bytearray"],
    )
    @pytest.mark.parametrize("row", [{"stats": STATS}, {}], ids=["row", "no row"])
    def test_path_with_nul_refused(self, tmp_path, handle, message, row):
        payload = {**handle, **row}
        before = dict(payload)
        with pytest.raises(ValueError) as info:
            flenmor.call("csv_sink", payload)
        assert str(info.value) == message
        assert payload == before
        assert os.listdir(tmp_path) == []

    def test_handle_that_is_not_utf8_fails_after_the_row(self):
        payload = {"csvPath": b"\xff.csv", "mean": 1}
        with pytest.raises(UnicodeDecodeError):
            flenmor.call("csv_sink", payload)
        assert lines(b"\xff.csv") == ["mean", "1"]
        assert "status" not in payload


def test_failed_write_is_reported_and_leaves_no_partial_line(tmp_path):
    # A file-size limit makes the write fail part way, as a full disk would.
    target = tmp_path / "run.csv"
    target.write_text("mean,se\n1.0,0.1\n")
    before = target.read_bytes()
    done = run_python(child("csv_sink_size_limit"), target, len(before) + 5)
    assert done.returncode == 0, done.stderr
    message, payload = json.loads(done.stdout)
    assert message == f"csv_sink_op: failed to write file: {target}"
    assert "status" not in payload
    assert target.read_bytes() == before


EARLIER = b"mean,se\n1.0,0.1\n"
OTHER_WRITER = b"other,writer\n"


@pytest.mark.parametrize(
    "earlier, meanwhile, at_path, moved",
    [
        # Lines appended by another writer after the open stay; only this call's bytes go.
        (EARLIER, "append", EARLIER + OTHER_WRITER, None),
        # The file written to is the one cut back; the file now at the path is left alone.
        (EARLIER, "move", b"new\n", EARLIER),
        # A new file loses its header with the partial line: it stays, empty.
        (None, "nothing", b"", None),
    ],
    ids=["appended meanwhile", "moved meanwhile", "new file"],
)
def test_failed_write_cuts_back_the_open_file(tmp_path, earlier, meanwhile, at_path, moved):
    target = tmp_path / "run.csv"
    if earlier is not None:
        target.write_bytes(earlier)
    # Room for the earlier bytes, the other writer's line and a few bytes of this call's text.
    limit = len(earlier or b"") + len(OTHER_WRITER) + 5
    done = run_python(child("csv_sink_cut_back"), target, limit, meanwhile)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == [f"csv_sink_op: failed to write file: {target}", False]
    assert target.read_bytes() == at_path
    moved_path = tmp_path / "run.csv.moved"
    assert (moved_path.read_bytes() if moved_path.exists() else None) == moved


# Text rich in what CSV must quote (separator, quote, CR, LF, CR LF), and other characters; no
# NUL, which Python 3.10's csv module does not read.
CSV_PIECES = [",", '"', "\r", "\n", "\r\n", " ", "é", "日", "\U0001f600"]
csv_text = st.lists(
    st.one_of(
        st.sampled_from(CSV_PIECES),
        st.text(st.characters(blacklist_characters="\x00", codec="utf-8"), max_size=3),
    ),
    max_size=4,
).map("".join)
csv_values = st.one_of(
    csv_text,
    st.floats(),
    st.integers(),
    st.booleans(),
    st.none(),
    st.lists(st.integers(), max_size=2),
)


@st.composite
def csv_tables(draw):
    """Column names and rows of values, one value per column."""
    columns = draw(st.lists(csv_text, min_size=1, max_size=4, unique=True))
    row = st.lists(csv_values, min_size=len(columns), max_size=len(columns))
    return columns, draw(st.lists(row, min_size=1, max_size=3))


csv_files = itertools.count()


# Every row read back by the csv module is the row's str() fields under the keys as header.
# The working directory (the autouse fixture) is shared by the examples: each has its own file.
@settings(suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(csv_tables())
def test_rows_read_back_as_written(tmp_path, table):
    columns, rows = table
    path = tmp_path / f"{next(csv_files)}.csv"
    for row in rows:
        sink({"csvPath": str(path), "data": dict(zip(columns, row, strict=True))})
    with open(path, newline="", encoding="utf-8") as f:
        assert list(csv.reader(f)) == [columns, *([str(v) for v in row] for row in rows)]


# A line of a single empty field (a one-column row holding "", or an empty column name alone)
# is written as "", as Python's csv writer writes it: an empty line would be skipped by readers,
# losing the row or taking the next line for the header.
@pytest.mark.parametrize(
    "row, written",
    [
        pytest.param({"a": ""}, b'a\n""\n""\n', id="empty field"),
        pytest.param({"": "v"}, b'""\nv\nv\n', id="empty name"),
        pytest.param({"": ""}, b'""\n""\n""\n', id="both"),
        pytest.param({"a": "", "b": ""}, b"a,b\n,\n,\n", id="two empty fields"),
    ],
)
def test_single_empty_field_reads_back(tmp_path, row, written):
    sink({"csvPath": "run.csv", "data": row})
    sink({"csvPath": "run.csv", "data": row})
    assert (tmp_path / "run.csv").read_bytes() == written
    with open("run.csv", newline="") as f:
        assert list(csv.reader(f)) == [list(row), *[list(row.values())] * 2]
