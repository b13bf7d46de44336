"""`flenmor check` and the same check at the start of `flenmor run`: payload keys that no step
reads, values an op does not know, --payload settings that a step overwrites; --strict; the
pipeline file's schema; --payload values kept as text."""

import json
import os

import pytest

from conftest import ROOT, query, run_python
from flenmor import lookups, runner
from flenmor import schema as pipeline_schema
from flenmor.__main__ import main

EXAMPLES = ROOT / "examples"

SIGNAL = {
    "modules": ["velsarin._melquerin"],
    "payload": {"sampleChunk": [7.0, 7.2], "fifoId": "check", "csvPath": "o.csv"},
    "steps": ["fifo_window_buffer", "average", "csv_sink"],
}
TABLESTORE = {
    "modules": ["velsarin._drovakis"],
    "payload": {"values": [1.5], "run_id": "r", "duckdb_path": "t.duckdb"},
    "steps": [
        "duckdb_checkpoint_cpp",
        {"op": "duckdb_sql_cpp", "settings": {"sql": "SELECT 1", "out_table": "o"}},
    ],
}
METHODS = "arithmetic, harmonic, geometric, weighted"
ARITHMETIC = "the op uses the arithmetic mean"
NO_TRIM = "at least 1; the op trims nothing: the window keeps every reading"


def pipeline(base, payload=None, steps=None):
    """base with payload keys added and, when given, other steps."""
    return {
        **base,
        "payload": {**base["payload"], **(payload or {})},
        "steps": base["steps"] if steps is None else steps,
    }


def average_with(settings):
    return ["fifo_window_buffer", {"op": "average", "settings": settings}, "csv_sink"]


def check_here(tmp_path, monkeypatch, capsys, document, *args):
    """Runs `flenmor check p.json ARGS` in this process, in tmp_path; returns its status,
    standard output and standard error."""
    (tmp_path / "p.json").write_text(json.dumps(document))
    monkeypatch.chdir(tmp_path)
    status = main(["check", "p.json", *args])
    out, err = capsys.readouterr()
    return status, out, err


def flenmor(cwd, *args):
    return run_python("-m", "flenmor", *args, cwd=cwd)


@pytest.mark.parametrize(
    "document, args, warnings",
    [
        pytest.param(
            pipeline(SIGNAL, {"csv_path": "o.csv"}),
            [],
            [
                "payload key 'csv_path' is read by no step of this pipeline (did you mean 'csvPath'?)"
            ],
            id="payload key, closest key",
        ),
        pytest.param(
            SIGNAL,
            ["--payload", "windowsize=4"],
            [
                "--payload key 'windowsize' is read by no step of this pipeline "
                "(did you mean 'windowSize'?)"
            ],
            id="--payload key",
        ),
        pytest.param(
            pipeline(SIGNAL, steps=average_with({"averageMetod": "harmonic"})),
            [],
            [
                "step 2 (average): setting 'averageMetod' is read by no step of this pipeline "
                "(did you mean 'averageMethod'?)"
            ],
            id="step setting",
        ),
        pytest.param(
            pipeline(SIGNAL, {"operator": "anna"}),
            [],
            ["payload key 'operator' is read by no step of this pipeline"],
            id="nothing close",
        ),
        pytest.param(
            # "se" is read, and shares two letters with it: too little to be a typo of it
            pipeline(SIGNAL, {"size": 3}),
            [],
            ["payload key 'size' is read by no step of this pipeline"],
            id="nothing close enough",
        ),
        pytest.param(
            SIGNAL,
            ["--payload", "sample_time=2026-12-15T09:19:44.391+00:00", "--strict"],
            [],
            id="--payload sample_time, read by the runner",
        ),
        pytest.param(
            pipeline(TABLESTORE, {"operator": "anna"}),
            [],
            [
                "payload key 'operator' is read by no step of this pipeline; step 1 "
                "(duckdb_checkpoint_cpp) only stores it with the whole payload"
            ],
            id="an op that stores the whole payload",
        ),
        pytest.param(
            pipeline(
                SIGNAL,
                steps=[
                    # a step's settings count when any step reads them
                    {"op": "fifo_window_buffer", "settings": {"averageMethod": "harmonic"}},
                    "average",
                    "csv_sink",
                ],
            ),
            [],
            [],
            id="a setting read by a later step",
        ),
        pytest.param(
            pipeline(SIGNAL, {"averageMethod": "geometirc"}),
            [],
            [
                f"step 2 (average): averageMethod 'geometirc' is not one of {METHODS}; "
                f"{ARITHMETIC} (did you mean 'geometric'?)"
            ],
            id="choice, closest choice",
        ),
        pytest.param(
            pipeline(SIGNAL, {"averageMethod": "median"}),
            [],
            [f"step 2 (average): averageMethod 'median' is not one of {METHODS}; {ARITHMETIC}"],
            id="choice, nothing close",
        ),
        pytest.param(pipeline(SIGNAL, {"averageMethod": "GeoMetric"}), [], [], id="any case"),
        pytest.param(
            pipeline(SIGNAL, {"windowSize": "ten"}),
            [],
            [f"step 1 (fifo_window_buffer): windowSize 'ten' is not a whole number of {NO_TRIM}"],
            id="window length as text",
        ),
        pytest.param(
            pipeline(SIGNAL, {"windowSize": -5}),
            [],
            [f"step 1 (fifo_window_buffer): windowSize -5 is not a whole number of {NO_TRIM}"],
            id="window length below 1",
        ),
        pytest.param(
            SIGNAL,
            ["--payload", "window_size=2.0"],
            [f"step 1 (fifo_window_buffer): window_size 2.0 is not a whole number of {NO_TRIM}"],
            id="window length not whole, under its other name",
        ),
        pytest.param(
            pipeline(SIGNAL, {"windowSize": 1, "window_size": "ten"}),
            [],
            [],
            id="window length, and the other name unread",
        ),
        pytest.param(pipeline(SIGNAL, {"averageMethod": "weighted"}), [], [], id="weighted"),
        pytest.param(
            pipeline(SIGNAL, {"averageMethod": 5}), [], [], id="not text: the op refuses it"
        ),
        pytest.param(
            pipeline(SIGNAL, {"mode": "harmnic"}),
            [],
            [
                f"step 2 (average): mode 'harmnic' is not one of {METHODS}; {ARITHMETIC} "
                "(did you mean 'harmonic'?)"
            ],
            id="mode without averageMethod",
        ),
        pytest.param(
            pipeline(SIGNAL, {"averageMethod": "harmonic", "mode": "harmnic"}),
            [],
            [],
            id="mode unread beside averageMethod",
        ),
        pytest.param(
            pipeline(
                SIGNAL, {"averageMethod": "bogus"}, average_with({"averageMethod": "harmonic"})
            ),
            [],
            [],
            id="a step's setting replaces the payload's value",
        ),
        pytest.param(
            pipeline(
                SIGNAL, {"averageMethod": "harmonic"}, average_with({"averageMethod": "harmnic"})
            ),
            [],
            [
                f"step 2 (average): averageMethod 'harmnic' is not one of {METHODS}; "
                f"{ARITHMETIC} (did you mean 'harmonic'?)"
            ],
            id="a step's setting",
        ),
        pytest.param(
            pipeline(
                SIGNAL,
                steps=[
                    "fifo_window_buffer",
                    "average",
                    {"op": "average", "settings": {"mode": "geometrc"}},
                    "csv_sink",
                ],
            ),
            [],
            [
                f"step 3 (average): mode 'geometrc' is not one of {METHODS}; {ARITHMETIC} "
                "(did you mean 'geometric'?)"
            ],
            id="only the step that sees the value",
        ),
        pytest.param(
            SIGNAL,
            ["--payload", "averageMethod=GEOMETIRC"],
            [
                f"step 2 (average): averageMethod 'GEOMETIRC' is not one of {METHODS}; "
                f"{ARITHMETIC} (did you mean 'geometric'?)"
            ],
            id="--payload choice",
        ),
        pytest.param(
            TABLESTORE,
            ["--payload", "out_table=5", "sql=[1]"],
            [
                "--payload out_table=5 is overwritten by step 2's settings (out_table=o)",
                "--payload sql=[1] is overwritten by step 2's settings (sql=SELECT 1)",
            ],
            id="--payload overwritten",
        ),
        pytest.param(
            pipeline(TABLESTORE, steps=[{"op": "duckdb_checkpoint_cpp", "settings": {"step": 7}}]),
            ["--payload", "step=x", "duckdb_path=[1, 2]"],
            ["--payload step=x is overwritten by step 1's settings (step=7)"],
            id="values shown as given",
        ),
    ],
)
def test_check_warns_of_what_would_go_unnoticed(
    tmp_path, monkeypatch, capsys, document, args, warnings
):
    status, out, err = check_here(tmp_path, monkeypatch, capsys, document, *args)
    assert status == 0
    assert err.splitlines() == [f"flenmor: warning: {w}" for w in warnings]
    # the line that says all is well comes only without warnings
    assert out.startswith("p.json: no problems found (") == (not warnings)


SINK_ONLY = {
    "modules": ["velsarin._melquerin"],
    "payload": {"csvPath": "o.csv"},
    "steps": ["csv_sink"],
}
APPENDED = "its rows would be appended under that header (move the file away, or name another)"


def header_warning(step, header, columns):
    return (
        f"step {step} (csv_sink): o.csv begins with the header {header!r}, but this pipeline "
        f"writes the columns {columns!r}: {APPENDED}"
    )


@pytest.mark.parametrize(
    "document, existing, warnings",
    [
        pytest.param(
            SIGNAL,
            "ph,temperature\n7.0,25.0\n",
            [header_warning(3, "ph,temperature", "mean,se,standardError")],
            id="the average's stats under another header",
        ),
        pytest.param(SIGNAL, "mean,se,standardError\n7.0,0.1,0.1\n", [], id="same header"),
        pytest.param(SIGNAL, "", [], id="empty file: the sink writes the header"),
        pytest.param(SIGNAL, None, [], id="no file"),
        pytest.param(
            pipeline(SINK_ONLY, {"data": {"ph": 7.0, "t": 25.0}}),
            "mean,se\n",
            [header_warning(1, "mean,se", "ph,t")],
            id="a dict under data",
        ),
        pytest.param(
            pipeline(SINK_ONLY, {"data": [7.0, 7.1]}),
            "mean,se\n",
            [header_warning(1, "mean,se", "value")],
            id="a list under data is the column value",
        ),
        pytest.param(
            pipeline(SINK_ONLY, {"mean": 7.0, "se": 0.1}), "mean,se\n", [], id="mean and se"
        ),
        pytest.param(
            pipeline(SINK_ONLY, {"mean": 7.0}),
            "mean,se\n",
            [header_warning(1, "mean,se", "mean")],
            id="mean alone",
        ),
        pytest.param(
            {**SINK_ONLY, "payload": {"handleUri": "csv://o.csv", "data": {"x": 1}}},
            "y\n",
            [header_warning(1, "y", "x")],
            id="handleUri",
        ),
        pytest.param(
            {**SINK_ONLY, "payload": {"handle": "o.csv", "data": {"x": 1}}},
            "y\n",
            [],
            id="no csv:// handle: the sink writes nothing",
        ),
        pytest.param(
            pipeline(
                SIGNAL,
                steps=[
                    "fifo_window_buffer",
                    "average",
                    {"op": "csv_sink", "settings": {"stats": {"ph": 7.0}}},
                ],
            ),
            "ph\n",
            [],
            id="a step's settings set what an earlier step wrote",
        ),
        pytest.param(
            {
                **SIGNAL,
                "payload": {"sampleChunk": [7.0], "fifoId": "check"},
                "instances": [{"csvPath": "o.csv"}, {"csvPath": "other.csv"}],
            },
            "ph\n",
            [f"instance 1 (o.csv): {header_warning(3, 'ph', 'mean,se,standardError')}"],
            id="one instance's file",
        ),
    ],
)
def test_check_warns_of_a_csv_file_with_another_header(
    tmp_path, monkeypatch, capsys, document, existing, warnings
):
    if existing is not None:
        (tmp_path / "o.csv").write_text(existing)
    status, _, err = check_here(tmp_path, monkeypatch, capsys, document)
    assert status == 0
    assert err.splitlines() == [f"flenmor: warning: {w}" for w in warnings]
    # the check reads the file and leaves it as it was
    if existing is not None:
        assert (tmp_path / "o.csv").read_text() == existing


# A FIFO (or a terminal) where the file would be is not read: reading its header would wait for
# a writer. Run in a child, whose time-out ends a check that waits.
def test_the_header_check_reads_no_fifo(tmp_path):
    os.mkfifo(tmp_path / "o.csv")
    (tmp_path / "p.json").write_text(json.dumps(SIGNAL))
    done = flenmor(tmp_path, "check", "p.json")
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.startswith("p.json: no problems found (")


def test_every_kind_of_warning_in_one_pipeline_comes_in_order(tmp_path, monkeypatch, capsys):
    args = ["--payload", "csv_path=x.csv", "averageMethod=geometirc", "step=x"]
    status, out, err = check_here(
        tmp_path, monkeypatch, capsys, json.loads((EXAMPLES / "demo.json").read_text()), *args
    )
    assert (status, out) == (0, "")
    assert err.splitlines() == [
        "flenmor: warning: --payload key 'csv_path' is read by no step of this pipeline (did "
        "you mean 'csvPath'?); step 6 (duckdb_checkpoint_cpp) only stores it with the whole "
        "payload",
        f"flenmor: warning: step 3 (average): averageMethod 'geometirc' is not one of {METHODS}; "
        f"{ARITHMETIC} (did you mean 'geometric'?)",
        "flenmor: warning: --payload step=x is overwritten by step 6's settings (step=ph)",
    ]


def test_an_op_nobody_describes_turns_off_the_unread_key_check_only(
    tmp_path, monkeypatch, capsys, host_probe
):
    document = {
        "modules": ["velsarin._melquerin"],
        "payload": {"csv_path": "x", "averageMethod": "bogus"},
        "steps": ["host_probe_throw", "average", "host_probe_twice"],
    }
    status, out, err = check_here(tmp_path, monkeypatch, capsys, document)
    assert (status, out) == (0, "")
    assert err.splitlines() == [
        "flenmor: note: payload keys are not checked against what the steps read: no package "
        "describes the ops of steps 1 (host_probe_throw), 3 (host_probe_twice), which may read "
        "any key",
        f"flenmor: warning: step 2 (average): averageMethod 'bogus' is not one of {METHODS}; "
        f"{ARITHMETIC}",
    ]


@pytest.mark.parametrize(
    "example, line",
    [
        ("demo.json", "examples/demo.json: no problems found (8 steps, 12 payload keys)"),
        ("opcua.json", "examples/opcua.json: no problems found (1 step, 3 payload keys)"),
        ("signal.json", "examples/signal.json: no problems found (3 steps, 5 payload keys)"),
        (
            "tablestore.json",
            "examples/tablestore.json: no problems found (2 steps, 5 payload keys)",
        ),
    ],
)
def test_the_examples_have_no_problems(example, line):
    done = flenmor(ROOT, "check", f"examples/{example}", "--strict")
    assert (done.returncode, done.stdout, done.stderr) == (0, line + "\n", "")


TYPO = (
    "flenmor: warning: payload key 'csv_path' is read by no step of this pipeline "
    "(did you mean 'csvPath'?)"
)


@pytest.mark.parametrize(
    "args, status, then, ran",
    [
        (["check"], 0, [], False),
        (["check", "--strict"], 2, ["flenmor: error: p.json: 1 warning with --strict"], False),
        # after the warning, the run's own lines
        (["run", "--repeat", "2", "--interval", "0"], 0, None, True),
        (
            ["run", "--repeat", "2", "--interval", "0", "--strict"],
            2,
            ["flenmor: error: p.json: 1 warning with --strict; nothing was run"],
            False,
        ),
    ],
)
def test_warnings_stop_a_run_only_with_strict(tmp_path, args, status, then, ran):
    (tmp_path / "p.json").write_text(json.dumps(pipeline(SIGNAL, {"csv_path": "x.csv"})))
    done = flenmor(tmp_path, args[0], "p.json", *args[1:])
    assert done.returncode == status, done.stderr
    first, *rest = done.stderr.splitlines()
    assert first == TYPO
    if then is not None:
        assert rest == then
    assert (done.stdout != "", (tmp_path / "o.csv").exists()) == (ran, ran)
    assert not (tmp_path / "x.csv").exists()


PASSWORD = (
    "duckdb_path must not hold a password: it is stored as given in every pipeline_state row; "
    "give the password through PGPASSWORD, a ~/.pgpass file (PGPASSFILE) or a service file "
    "(PGSERVICE)"
)
LAKE_STORE = {
    "modules": ["velsarin._melquerin", "velsarin._store"],
    "payload": {"values": [7.0], "csvPath": "o.csv", "run_id": "r"},
    "steps": ["average", "csv_sink", "store_checkpoint"],
}


def other_data_path(folder):
    """A lake file whose data lie in folder/kept, and a checkpoint into it naming folder/other."""
    import flenmor
    import velsarin._store

    lake = f"ducklake:{folder / 'plant.ducklake'}"
    payload = {"run_id": "r", "values": [1.0], "duckdb_path": lake}
    flenmor.call("store_checkpoint", {**payload, "lake_data_path": str(folder / "kept")})
    velsarin._store.close_all()
    message = (
        f"the lake {lake} keeps its data in {folder / 'kept'}/, not in {folder / 'other'} "
        '("lake_data_path"), and a lake has one data folder: leave "lake_data_path" out, or '
        f"set it to {folder / 'kept'}/"
    )
    return {"duckdb_path": lake, "lake_data_path": str(folder / "other")}, message


# What an op would refuse when its step comes fails the run before anything is written: not at
# that step of the first repetition, after the steps before it have written their rows.
@pytest.mark.parametrize("command", [["check"], ["run", "--repeat", "1"]], ids=["check", "run"])
@pytest.mark.parametrize(
    "make",
    [
        # a "?" in the password ends no user part: libpq reads up to the last "@"
        lambda folder: (
            {"duckdb_path": "ducklake:postgres:postgresql://r2:ab?cd@127.0.0.1:5432/db"},
            PASSWORD,
        ),
        # a keyword percent-encoded, a value too
        lambda folder: (
            {
                "duckdb_path": "ducklake:postgres:postgresql://r2@127.0.0.1:5432/db?%70assword=ab%3Fcd"
            },
            PASSWORD,
        ),
        other_data_path,
    ],
    ids=["password in the user part", "encoded password keyword", "another lake data path"],
)
def test_what_an_op_would_refuse_stops_check_and_run_before_any_op(
    tmp_path, monkeypatch, capsys, command, make
):
    settings, message = make(tmp_path)
    (tmp_path / "p.json").write_text(json.dumps(pipeline(LAKE_STORE, settings)))
    monkeypatch.chdir(tmp_path)
    assert main([command[0], "p.json", *command[1:]]) == 2
    out, err = capsys.readouterr()
    assert (out, err) == ("", f"flenmor: error: p.json: step 3 (store_checkpoint): {message}\n")
    assert not (tmp_path / "o.csv").exists()


@pytest.mark.parametrize(
    "text, text_keys, expected",
    [
        ("run_id=42", {"run_id"}, ("run_id", "42")),
        ("run_id=4.50", {"run_id"}, ("run_id", "4.50")),
        ("run_id=[1, 2]", {"run_id"}, ("run_id", "[1, 2]")),
        ("run_id=null", {"run_id"}, ("run_id", "null")),
        ('run_id="42"', {"run_id"}, ("run_id", "42")),
        ("run_id=r 1", {"run_id"}, ("run_id", "r 1")),
        ("sample_id=42", {"run_id"}, ("sample_id", 42)),
    ],
)
def test_a_payload_value_for_a_key_read_as_text_stays_text(text, text_keys, expected):
    assert runner.parse_assignment(text, text_keys) == expected


@pytest.mark.parametrize(
    "reads, text",
    [
        ([{"k": "text"}], True),
        ([{"k": "text"}, {"k": "text"}], True),
        ([{"k": "text"}, {"k": "integer"}], False),
        ([{"k": "any"}, {"k": "text"}], False),
        ([{"k": "list"}], False),
        ([{}], False),
    ],
)
def test_a_key_is_text_when_every_op_that_reads_it_reads_text(reads, text):
    table = {
        f"op{i}": {"reads": {k: {"kind": kind} for k, kind in r.items()}, "writes": []}
        for i, r in enumerate(reads)
    }
    parsed = {"steps": [(op, {}) for op in table] + [("undescribed", {"k": 1})]}
    assert lookups.text_keys(parsed, table) == ({"k"} if text else set())


def test_a_text_key_given_as_a_number_reaches_the_op_as_text(tmp_path):
    done = flenmor(
        tmp_path,
        "run",
        EXAMPLES / "tablestore.json",
        "--repeat",
        "1",
        "--payload",
        "run_id=42",
        "step=7",
        "sample_id=5",
    )
    assert done.returncode == 0, done.stderr
    last = json.loads(done.stdout)
    assert (last["run_id"], last["step"], last["sample_id"]) == ("42", "7", 5)
    assert query(tmp_path / "tablestore.duckdb", "SELECT DISTINCT sample_id FROM data_42_7") == [
        (5,)
    ]


def test_the_schema_is_a_valid_2020_12_schema_and_the_examples_point_at_it():
    schema = json.loads(pipeline_schema.SCHEMA_PATH.read_text())
    assert schema["$schema"] == "https://json-schema.org/draft/2020-12/schema"
    pipeline_schema.validator()  # checks the schema itself
    for example in sorted(EXAMPLES.glob("*.json")):
        document = json.loads(example.read_text())
        assert pipeline_schema.problem(document, example.name) is None
        assert (example.parent / document["$schema"]).resolve() == pipeline_schema.SCHEMA_PATH
