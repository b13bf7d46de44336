"""csv_sink: one row of results appended to the CSV file of a "csv://" sink handle."""

import csv
import json
import os

import pytest

import flenmor
import velsarin._melquerin  # noqa: F401
from conftest import cast_message, child, run_python

STATS = {"mean": 7.0, "se": 0.01, "standardError": 0.01}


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
        assert payload == {"csvPath": "out/run.csv", "stats": STATS,
                           "status": "handled via csv://out/run.csv"}

    def test_existing_empty_file_gets_a_header(self):
        open("run.csv", "w").close()
        assert sink({"handleUri": "csv://run.csv", "mean": 7.0, "se": 0.01}) == (
            "handled via csv://run.csv")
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
        ({"handleUri": "", "handle": "csv://run.csv", "csvPath": "run.csv", "stats": STATS},
         "handled via "),
        ({"csvPath": "dir/run.csv"}, "handled via csv://dir/run.csv"),
        ({"csvPath": "dir/run.csv", "se": 0.1}, "handled via csv://dir/run.csv"),
        ({"csvPath": "dir/run.csv", "data": []}, "handled via csv://dir/run.csv"),
        ({"csvPath": "dir/run.csv", "data": None, "stats": {}}, "handled via csv://dir/run.csv"),
        ({"stats": STATS}, "handled via "),
    ],
    ids=["plain path handle", "upper-case prefix", "empty handleUri wins", "no row source",
         "se without mean", "empty data list", "empty stats", "no handle"],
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
        ({"data": {"f": 1e-05, "n": float("nan"), "i": float("-inf"), "b": True, "x": None,
                   "big": 10**20, "s": "text"}},
         ["f,n,i,b,x,big,s", "1e-05,nan,-inf,True,None,100000000000000000000,text"]),
    ],
    ids=["data dict wins", "stats when data is no dict", "data pairs", "data as value",
         "str data is a value", "stats pairs", "mean and se fallback", "None mean",
         "python text of values"],
)
def test_row_selection_and_field_text(row_source, expected):
    sink({"csvPath": "run.csv", **row_source})
    assert lines("run.csv") == expected


def test_fields_and_names_that_need_quoting_read_back_unchanged():
    row = {"a,b": 'say "hi"', "line\nbreak": "x\r\ny", "plain": "[1, 2]", "q": '"'}
    sink({"csvPath": "run.csv", "data": row})
    sink({"csvPath": "run.csv", "data": row})
    with open("run.csv", newline="") as f:
        assert list(csv.reader(f)) == [list(row), list(row.values()), list(row.values())]
    data_line = '"say ""hi""","x\r\ny","[1, 2]",""""\n'
    with open("run.csv", newline="") as f:
        assert f.read() == '"a,b","line\nbreak",plain,q\n' + data_line * 2


def test_bytes_handle_and_keys_are_taken_byte_for_byte():
    assert sink({"csvPath": b"run.csv", "data": {"k": 1}}) == "handled via csv://run.csv"
    assert sink({"handleUri": bytearray(b"csv://run.csv"), "data": {"k": 2}}) == (
        "handled via csv://run.csv")
    assert lines("run.csv") == ["k", "1", "2"]


class Unprintable:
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
        assert str(info.value) == (
            "filesystem error: cannot get file size: Is a directory [dir]")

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
