"""`flenmor view`: the live view's page for runs that database files or a lake hold
(velsarin.view), read over HTTP and in headless chromium: a finished run, a plant of files and
its runs, a stored day thinned over its whole span, a lake read again while runs write into it,
and what keeps a store from being viewed."""

import contextlib
import datetime
import json
import math
import pathlib
import re
import signal

import duckdb
import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

import flenmor
import velsarin._store as store
from conftest import (
    child_env,
    count,
    csv_rows,
    events,
    ph_meter_sim,
    query,
    run_python,
    running_python,
    shown_points,
    view_state,
    viewing,
    wait_for_line,
    wait_until,
)
from flenmor import live
from labkit import stored_runs
from velsarin import plant, view

# A meter of our own for a run: reading 7 + n/10, NaN at sample 4, none at sample 6 (its
# repetition fails and is skipped: a missed one).
LAB_STEPS = """
def read(payload):
    n = payload["sample_id"]
    if n == 6:
        raise RuntimeError("no reading at 6")
    payload["values"] = [float("nan") if n == 4 else 7.0 + n / 10]
"""
DAY = 86_400
HELD = (
    "{store} is held by process {pid}, a run writing into it: view it once the run has ended, "
    "or watch a run while it goes on with flenmor run --serve"
)


pytestmark = pytest.mark.usefixtures("closed_stores")


def refused(*args, cwd=None, env=None):
    """`flenmor view ARGS`, which is to refuse them: (exit status, standard output, standard
    error). Its time is bounded: a view that served instead would never end."""
    done = run_python("-m", "flenmor", "view", *args, cwd=cwd, env=env, timeout=60)
    return done.returncode, done.stdout, done.stderr


def flenmor_run(folder, document, name, *args):
    """`flenmor run` of the pipeline document saved as name in folder, run there; returns its
    standard error."""
    (folder / name).write_text(json.dumps(document))
    done = run_python("-m", "flenmor", "run", name, *args, cwd=folder)
    assert done.returncode == 0, done.stderr
    return done.stderr


@pytest.fixture(scope="module")
def stored_run(tmp_path_factory):
    """A finished run of eight repetitions stored by duckdb_checkpoint_cpp in a database file
    (NaN at sample 4, sample 6 missed): its path and run_id."""
    folder = tmp_path_factory.mktemp("stored")
    (folder / "lab_steps.py").write_text(LAB_STEPS)
    document = {
        "modules": ["velsarin._melquerin", "velsarin._drovakis"],
        "payload": {"fifoId": "ph", "windowSize": 3, "duckdb_path": "ph.duckdb"},
        "steps": [
            {"python": "lab_steps:read"},
            "fifo_window_buffer",
            "average",
            {"op": "duckdb_checkpoint_cpp", "settings": {"step": "ph"}},
        ],
    }
    errors = flenmor_run(
        folder, document, "demo.json", "--repeat", "8", "--interval", "0", "--on-error", "skip"
    )
    return folder / "ph.duckdb", re.search(r"^flenmor: run_id (\S+)$", errors, re.M)[1]


def stored_payloads(path):
    """The payloads of the file's checkpoints, read back with the json module, by sample_id."""
    payloads = [
        json.loads(text) for (text,) in query(path, "SELECT payload_json FROM pipeline_state")
    ]
    return {payload["sample_id"]: payload for payload in payloads}


def epoch(text):
    return datetime.datetime.fromisoformat(text).timestamp()


def test_a_finished_run_in_a_database_file(stored_run):
    path, run_id = stored_run
    payloads = stored_payloads(path)
    with viewing(path) as (process, port):
        shown = view_state(port)
        streamed = list(events(port))  # the run has ended: the stream closes
    assert (process.returncode, process.said) == (0, "")
    assert shown["title"] == f"stored run {run_id} in {path}"
    assert [name for name, _ in streamed] == ["state", "ended"]
    assert streamed[0][1] == shown
    [state] = shown["runs"]
    began = epoch(payloads[1]["sample_time"])
    assert state["label"] == run_id
    assert state["began"] == pytest.approx(began)
    times = {n: epoch(p["sample_time"]) - began for n, p in payloads.items()}
    assert sorted(payloads) == [1, 2, 3, 4, 5, 7, 8]
    assert state["points"] == [
        [
            n,
            pytest.approx(times[n], abs=1e-3),
            {
                "reading": None if math.isnan(p["window"][-1]) else p["window"][-1],
                "mean": None if math.isnan(p["mean"]) else p["mean"],
                "se": None if math.isnan(p["se"]) else p["se"],
            },
        ]
        for n, p in sorted(payloads.items())
    ]
    assert state["points"][1][2]["reading"] == 7.2
    assert state["marks"] == [
        [4, pytest.approx(times[4], abs=1e-3), "nan", ""],
        [6, pytest.approx((times[5] + times[7]) / 2, abs=1e-3), "missed", "not stored"],
    ]
    assert state["counts"] == {
        "taken": 7,
        "missed": 1,
        "retried": None,
        "late": None,
        "skipped": None,
    }
    assert (state["lastFailure"], state["rule"], state["endpoint"]) == (None, None, None)
    first = datetime.datetime.fromisoformat(payloads[1]["sample_time"])
    last = datetime.datetime.fromisoformat(payloads[8]["sample_time"])
    assert state["ended"]["status"] == "stored"
    assert re.fullmatch(
        rf"{run_id}, 7 samples, {first:%Y-%m-%d %H:%M:%S}–(\d{{4}}-\d\d-\d\d )?"
        rf"{last:%H:%M:%S} UTC",
        state["ended"]["message"],
    )


def test_a_person_looks_at_a_stored_run(stored_run, browser, tmp_path):
    path, _ = stored_run
    with viewing(path) as (process, port):
        browser.get(f"http://127.0.0.1:{port}/")
        WebDriverWait(browser, 60).until(
            lambda page: (
                page.find_elements(By.CSS_SELECTOR, "section.run") and shown_points(page) == 7
            )
        )
        WebDriverWait(browser, 60).until(
            lambda page: page.find_element(By.TAG_NAME, "body").get_attribute("data-ended")
        )
        [state] = view_state(port)["runs"]
        browser.save_screenshot(str(tmp_path / "stored.png"))
    assert (process.returncode, process.said) == (0, "")
    # The run is stored: the page says that it has ended, and how it was stored.
    assert browser.find_element(By.ID, "status").text == "the run has ended"
    assert browser.find_element(By.CSS_SELECTOR, "section.run .ended").text == (
        f"ended (stored): {state['ended']['message']}"
    )
    assert (count(browser, "taken"), count(browser, "missed")) == (7, 1)
    assert (tmp_path / "stored.png").stat().st_size > 10_000


@pytest.fixture(scope="module")
def plant_runs(tmp_path_factory):
    """Two runs of a plant of three meters, each meter its own database file (m1.duckdb, ...),
    the first from early.json, then one from late.json: (folder, early run, late run)."""
    folder = tmp_path_factory.mktemp("plant")
    runs = []
    for name in ("early", "late"):
        document = {
            "modules": ["velsarin._melquerin", "velsarin._drovakis"],
            "payload": {"windowSize": 2},
            "steps": [
                "fifo_window_buffer",
                "average",
                {"op": "duckdb_checkpoint_cpp", "settings": {"step": "ph"}},
            ],
            "instances": [
                {"fifoId": f"m{n}", "values": [7.0 + n], "duckdb_path": f"m{n}.duckdb"}
                for n in (1, 2, 3)
            ],
        }
        errors = flenmor_run(folder, document, f"{name}.json", "--repeat", "3", "--interval", "0")
        runs.append(
            re.search(rf"^flenmor: m1: run_id ({name}_\d{{8}}T\d{{6}}Z)_m1$", errors, re.M)[1]
        )
    return folder, *runs


def plant_files(folder):
    return sorted(str(path) for path in folder.glob("m*.duckdb"))


@pytest.mark.parametrize(
    "args, run_ids, labels, title",
    [
        (
            [],
            ["{late}_m1", "{late}_m2", "{late}_m3"],
            ["m1", "m2", "m3"],
            "stored run {late} in 3 files in {folder}/",
        ),
        (
            ["--run", "{early}"],
            ["{early}_m1", "{early}_m2", "{early}_m3"],
            ["m1", "m2", "m3"],
            "stored run {early} in 3 files in {folder}/",
        ),
        (
            ["--run", "{early}_m2"],
            ["{early}_m2"],
            ["{early}_m2"],
            "stored run {early}_m2 in {folder}/m2.duckdb",
        ),
    ],
    ids=["the newest by default", "an older run", "one instance of it"],
)
def test_a_plant_of_database_files(plant_runs, args, run_ids, labels, title):
    folder, early, late = plant_runs
    names = {"folder": folder, "early": early, "late": late}
    with viewing(*plant_files(folder), *(arg.format(**names) for arg in args)) as (process, port):
        shown = view_state(port)
    assert (process.returncode, process.said) == (0, "")
    assert shown["title"] == title.format(**names)
    assert [state["label"] for state in shown["runs"]] == [x.format(**names) for x in labels]
    for state, run_id in zip(shown["runs"], run_ids, strict=True):
        meter = int(run_id[-1])  # m1 reads 8.0, m2 9.0, m3 10.0
        assert [point[0] for point in state["points"]] == [1, 2, 3]
        assert {point[2]["reading"] for point in state["points"]} == {7.0 + meter}
        assert state["ended"]["message"].startswith(f"{run_id.format(**names)}, 3 samples, ")
        assert state["counts"]["taken"] == 3


def test_a_run_that_is_not_there_is_refused_naming_those_that_are(plant_runs):
    folder, early, late = plant_runs
    assert refused(*plant_files(folder), "--run", "nosuch") == (
        2,
        "",
        f"flenmor: error: no run nosuch in 3 files in {folder}/; the runs there: {late}, {early}\n",
    )


@pytest.mark.parametrize(
    "nan_every, every_mark", [(997, True), (1, False)], ids=["some NaN", "a meter down all day"]
)
def test_a_stored_day_is_thinned_over_its_whole_span(tmp_path, nan_every, every_mark):
    path = tmp_path / "day.duckdb"
    gap = (50_001, 50_010)
    stored_runs.write(path, "day_20261215T000000Z", DAY, nan_every=nan_every, missing=gap)
    stored = [n for n in range(1, DAY + 1) if not gap[0] <= n <= gap[1]]
    nans = [n for n in stored if n % nan_every == 0]
    with viewing(path) as (process, port):
        [state] = view_state(port)["runs"]
    assert (process.returncode, process.said) == (0, "")
    points = state["points"]
    reps = [point[0] for point in points]
    assert len(points) <= live.LIMIT
    assert (points[0][:2], points[-1][:2]) == ([1, 0.0], [DAY, DAY - 1.0])
    assert reps == sorted(set(reps)) and set(reps) <= set(stored)
    gaps = [b - a for a, b in zip(reps, reps[1:], strict=False)]
    assert max(gaps) <= 2 * DAY / live.LIMIT  # evenly apart
    assert all(point[1] == point[0] - 1 for point in points)  # a sample a second
    assert all((point[2]["reading"] is None) == (point[0] % nan_every == 0) for point in points)
    assert state["counts"]["taken"] == len(stored) and state["counts"]["missed"] == 10
    marks = state["marks"]
    assert [mark[0] for mark in marks] == sorted(mark[0] for mark in marks)
    assert {mark[0] for mark in marks if mark[2] == "nan"} <= set(nans)
    assert {mark[0] for mark in marks if mark[2] == "missed"} <= set(range(gap[0], gap[1] + 1))
    if every_mark:
        assert [mark[0] for mark in marks] == sorted([*nans, *range(gap[0], gap[1] + 1)])
    else:
        assert len(marks) <= live.MARKS and (marks[0][0], marks[-1][0]) == (1, DAY)


def lake_checkpoints(path):
    """The checkpoints the lake at path holds, as a notebook reads them: 0 before its first."""
    try:
        with contextlib.closing(plant.open_lake(path)) as con:
            return con.execute("SELECT count(*) FROM pipeline_state").fetchone()[0]
    except duckdb.Error:
        return 0


def test_a_lake_is_viewed_while_a_run_writes_into_it(tmp_path):
    path = f"ducklake:sqlite:{tmp_path}/catalog.sqlite"
    document = {
        "modules": ["velsarin._melquerin", "velsarin._store"],
        "payload": {
            "fifoId": "lake",
            "windowSize": 3,
            "values": [7.2],
            "duckdb_path": path,
            "lake_data_path": str(tmp_path / "data"),
        },
        "steps": [
            "fifo_window_buffer",
            "average",
            {"op": "store_checkpoint", "settings": {"step": "ph"}},
        ],
    }
    (tmp_path / "lake.json").write_text(json.dumps(document))
    with running_python(
        "-m", "flenmor", "run", "lake.json", "--interval", "0.1", cwd=tmp_path
    ) as run:
        run_id = wait_for_line(run, run.stderr, r"flenmor: run_id (\S+)$")[1]
        wait_until(lambda: lake_checkpoints(path) > 0, what="the run's first checkpoint")
        with viewing(path) as (process, port):
            first = view_state(port)
            [before] = first["runs"]
            with contextlib.closing(events(port)) as stream:
                assert next(stream)[0] == "state"
                name, pushed = next(stream)  # once the lake holds more
            run.send_signal(signal.SIGINT)
            assert run.wait(60) == 130
            stored = lake_checkpoints(path)
            wait_until(lambda: view_state(port)["runs"][0]["counts"]["taken"] == stored)
            [after] = view_state(port)["runs"]
    assert (process.returncode, process.said) == (0, "")
    assert first["title"] == f"run {run_id} in the lake {path}, read every 2 s"
    assert before["label"] == run_id and before["ended"] is None
    assert name == "update"
    assert min(point[0] for point in pushed["runs"][0]["points"]) > before["points"][-1][0]
    assert before["counts"]["taken"] < stored
    assert [point[0] for point in after["points"]] == list(range(1, stored + 1))
    assert {point[2]["reading"] for point in after["points"]} == {7.2}
    assert after["changes"] > before["changes"] and after["ended"] is None


@pytest.fixture(params=["sqlite", "postgres"])
def shared_lake(request, tmp_path, monkeypatch):
    """(duckdb_path, lake_data_path) of a new lake that many processes write and read: its
    catalog a SQLite file, or in PostgreSQL (the session's server; its password in the
    environment, as libpq reads it)."""
    if request.param == "sqlite":
        return f"ducklake:sqlite:{tmp_path}/catalog.sqlite", str(tmp_path / "data")
    postgres = request.getfixturevalue("postgres")
    monkeypatch.setenv("PGPASSWORD", postgres.password)
    return f"ducklake:postgres:{request.getfixturevalue('lake_db')}", str(tmp_path / "data")


def checkpoint(lake, run_id, sample_id, reading):
    """Stores a sample of a meter with store_checkpoint, sample_id seconds after 09:19:40."""
    path, data_path = lake
    payload = {
        "run_id": run_id,
        "step": "ph",
        "sample_id": sample_id,
        "sample_time": f"2026-12-15T09:19:{40 + sample_id}.000+00:00",
        "window": [reading],
        "mean": reading,
        "se": 0.0,
        "values": [reading],
        "duckdb_path": path,
        "lake_data_path": data_path,
    }
    flenmor.call("store_checkpoint", payload)


def test_a_lake_gives_the_view_what_runs_add(shared_lake):
    run = "plant_20261215T091940Z"
    for n in (1, 2):
        checkpoint(shared_lake, f"{run}_a", n, 7.0)
    with viewing(shared_lake[0]) as (process, port):
        first = view_state(port)
        with contextlib.closing(events(port)) as stream:
            assert next(stream)[0] == "state"
            checkpoint(shared_lake, f"{run}_a", 3, float("nan"))
            checkpoint(shared_lake, f"{run}_a", 6, 7.0)  # 4 and 5 missed
            for n in (2, 3):  # meter b's first sample comes once the view is open
                checkpoint(shared_lake, f"{run}_b", n, 8.0)
            # an open page is sent the new meter too
            pushed = next(
                state for _, data in stream for state in data["runs"] if state["label"] == "b"
            )
        wait_until(
            lambda: [s["counts"]["taken"] for s in view_state(port)["runs"]] == [4, 2],
            what="every sample in the view",
        )
        a, b = view_state(port)["runs"]
    assert (process.returncode, process.said) == (0, "")
    assert first["title"] == f"run {run} in the lake {shared_lake[0]}, read every 2 s"
    assert [state["label"] for state in first["runs"]] == ["a"]
    assert (a["label"], b["label"]) == ("a", "b")
    assert [point[:2] for point in a["points"]] == [[1, 0.0], [2, 1.0], [3, 2.0], [6, 5.0]]
    assert a["points"][2][2] == {"reading": None, "mean": None, "se": 0.0}
    assert a["marks"] == [
        [3, 2.0, "nan", ""],
        [4, 3.0, "missed", "not stored"],
        [5, 4.0, "missed", "not stored"],
    ]
    assert a["counts"]["missed"] == 2
    assert pushed["points"][0][:2] == [2, 0.0]
    assert b["began"] == epoch("2026-12-15T09:19:42.000+00:00")
    assert [point[:2] for point in b["points"]] == [[2, 0.0], [3, 1.0]] and b["marks"] == []


def test_a_lake_that_cannot_be_read_for_a_while_is_read_again(tmp_path):
    lake = (f"ducklake:sqlite:{tmp_path}/catalog.sqlite", str(tmp_path / "data"))
    catalog = tmp_path / "catalog.sqlite"
    for n in (1, 2):
        checkpoint(lake, "bench1", n, 7.0)
    store.close_all()
    with viewing(lake[0]) as (process, port):
        kept = catalog.read_bytes()
        catalog.write_bytes(b"no catalog" * 1000)
        said = wait_for_line(
            process,
            process.stderr,
            r"flenmor: cannot read the lake now \(.*file is not a database\); trying again "
            r"every 2 s$",
        )
        catalog.write_bytes(kept)
        checkpoint(lake, "bench1", 3, 7.0)
        wait_until(lambda: view_state(port)["runs"][0]["counts"]["taken"] == 3)
        store.close_all()
    assert said is not None
    assert (process.returncode, process.said) == (0, "")  # said once, however many failed


def test_a_lake_whose_catalog_is_a_database_file(tmp_path):
    lake = (f"ducklake:{tmp_path}/plant.ducklake", "")
    for n in (1, 2, 3):
        checkpoint(lake, "bench1", n, 7.5)
    store.close_all()  # a DuckDB catalog takes one process at a time
    with viewing(lake[0]) as (process, port):
        [state] = view_state(port)["runs"]
    assert (process.returncode, process.said) == (0, "")
    assert state["label"] == "bench1"
    assert [point[:2] for point in state["points"]] == [[1, 0.0], [2, 1.0], [3, 2.0]]


@pytest.mark.parametrize("path", ["ph.duckdb", "ducklake:ph.ducklake"])
def test_a_store_that_a_running_run_holds_is_refused(tmp_path, path):
    document = {
        "modules": ["velsarin._melquerin", "velsarin._store"],
        "payload": {"fifoId": "held", "values": [7.0], "duckdb_path": path, "csvPath": "ph.csv"},
        # the CSV row comes after the checkpoint: the store holds the file by then
        "steps": ["fifo_window_buffer", "average", "store_checkpoint", "csv_sink"],
    }
    (tmp_path / "held.json").write_text(json.dumps(document))
    with running_python(
        "-m", "flenmor", "run", "held.json", "--interval", "0.1", cwd=tmp_path
    ) as run:
        wait_until(lambda: (tmp_path / "ph.csv").is_file() and csv_rows(tmp_path / "ph.csv"))
        found = refused(path, cwd=tmp_path)
        assert run.poll() is None
    assert found == (2, "", f"flenmor: error: {HELD.format(store=path, pid=run.pid)}\n")


@pytest.fixture
def bad_stores(tmp_path):
    """Files that hold no checkpoints to view, by name: a database without pipeline_state, one
    whose pipeline_state is empty, one whose only checkpoint of run r1 has no sample_time, one
    whose payload is no JSON, and a file that is no database."""
    payloads = {"empty": None, "untimed": '{"sample_id": 1, "mean": 7.0}', "malformed": "no json"}
    files = {name: tmp_path / f"{name}.duckdb" for name in ("plain", "junk", *payloads)}
    with duckdb.connect(str(files["plain"])) as con:
        con.execute("CREATE TABLE readings (ph DOUBLE)")
    for name, payload in payloads.items():
        with duckdb.connect(str(files[name])) as con:
            con.execute(
                "CREATE TABLE pipeline_state (run_id TEXT, step TEXT, duckdb_path TEXT, "
                "data_table TEXT, payload_json TEXT)"
            )
            if payload is not None:
                con.execute("INSERT INTO pipeline_state VALUES ('r1', 'ph', '', '', ?)", [payload])
    files["junk"].write_text("no database\n" * 100)
    return files


@pytest.mark.parametrize(
    "args, message",
    [
        (["{folder}/none.duckdb"], "no database file {folder}/none.duckdb"),
        (["{plain}"], "{plain} holds no checkpoints: it has no pipeline_state table"),
        (["{stored}", "{plain}"], "{plain} holds no checkpoints: it has no pipeline_state table"),
        (["{empty}"], "{empty} holds no checkpoints"),
        (
            ["{junk}"],
            'cannot read {junk}: The file "{junk}" exists, but it is not a valid DuckDB database '
            "file!",
        ),
        (["{untimed}"], "{untimed} holds no checkpoints with a sample_time"),
        (
            ["{untimed}", "--run", "r1"],
            "run r1 in {untimed} has no checkpoints with a sample_id and a sample_time",
        ),
        (
            ["{malformed}"],
            "cannot read {malformed}: Malformed JSON at byte 0 of input: invalid literal.  "
            'Input: "no json"',
        ),
        (["{stored}", "--run", "nosuch"], "no run nosuch in {stored}; the runs there: {run_id}"),
        (["ducklake:sqlite:{folder}/none.sqlite"], "no lake catalog file {folder}/none.sqlite"),
        (
            ["{stored}", "ducklake:sqlite:{folder}/none.sqlite"],
            "a lake is viewed on its own, not with other paths: "
            "ducklake:sqlite:{folder}/none.sqlite",
        ),
        (
            ["{stored}", "--serve-token-file", "{folder}/token"],
            "--serve-token-file goes with --serve",
        ),
        (
            ["{stored}", "--serve", "host:port"],
            "--serve takes [HOST:]PORT (a port up to 65535, 0 for any free one), not 'host:port'",
        ),
        (
            ["{stored}", "--serve", "0.0.0.0:{free}"],
            "serving on 0.0.0.0 needs --serve-token-file: the page's address then carries its "
            "token, and a request without it is refused",
        ),
    ],
)
def test_what_cannot_be_viewed(stored_run, bad_stores, tmp_path, args, message):
    path, run_id = stored_run
    names = {
        "folder": tmp_path,
        "stored": path,
        "run_id": run_id,
        "free": ph_meter_sim.free_port(),
        **bad_stores,
    }
    found = refused(*(arg.format(**names) for arg in args))
    assert found == (2, "", f"flenmor: error: {message.format(**names)}\n")


def test_a_lake_needs_its_extensions(tmp_path):
    catalog = tmp_path / "catalog.sqlite"
    catalog.touch()
    # an installation without the lake's extra: its duckdb_ext package holds no extensions
    (tmp_path / "bare" / "duckdb_ext").mkdir(parents=True)
    (tmp_path / "bare" / "duckdb_ext" / "__init__.py").touch()
    env = child_env([tmp_path / "bare"])
    assert refused(f"ducklake:sqlite:{catalog}", env=env) == (
        2,
        "",
        f"flenmor: error: reading ducklake:sqlite:{catalog} needs the DuckLake extensions of "
        "DuckDB: pip install 'velsarin[lake]'\n",
    )


def found(path, run_id, step):
    return view.Found(view.Source("", path, pathlib.Path(path).stem), run_id, step, 0.0)


@pytest.mark.parametrize(
    "run, chosen, labels",
    [
        (
            "plant_20261215T091944Z",
            [
                ("m1.duckdb", "plant_20261215T091944Z_m1", "ph"),
                ("m2.duckdb", "plant_20261215T091944Z_m2", "ph"),
            ],
            ["m1", "m2"],
        ),
        (
            "plant_20261215T091944Z",
            [
                ("lake", "plant_20261215T091944Z_meter01", "meter01"),
                ("lake", "plant_20261215T091944Z_meter02", "meter02"),
            ],
            ["meter01", "meter02"],
        ),
        (
            "demo_20261215_091944",
            [
                ("out/meter01.duckdb", "demo_20261215_091944", "ph"),
                ("out/meter02.duckdb", "demo_20261215_091944", "ph"),
            ],
            ["meter01", "meter02"],
        ),
        (
            "bench1",
            [("lab.duckdb", "bench1", "ph"), ("lab.duckdb", "bench1", "temperature")],
            ["ph", "temperature"],
        ),
        (
            "plant_20261215T091944Z",
            [
                ("m1.duckdb", "plant_20261215T091944Z_m1", "ph"),
                ("m1.duckdb", "plant_20261215T091944Z_m1", "temperature"),
                ("m2.duckdb", "plant_20261215T091944Z_m2", "ph"),
            ],
            ["m1 · ph", "m1 · temperature", "m2"],
        ),
        (
            "demo_20261215T091944Z",
            [("ph.duckdb", "demo_20261215T091944Z", "ph")],
            ["demo_20261215T091944Z"],
        ),
    ],
    ids=[
        "a plant of files",
        "a plant in one lake",
        "one run_id in many files",
        "two steps of one run",
        "an instance with two steps",
        "a run of its own",
    ],
)
def test_each_instance_is_labelled_by_what_tells_it_apart(run, chosen, labels):
    assert view.labels([found(*item) for item in chosen], run) == labels
