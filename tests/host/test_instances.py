"""Many meters side by side: a pipeline file's "instances", each run by `flenmor run` in a
process of its own on the same schedule; files two instances would share refused before
anything runs; one instance's failure or crash leaving the others running; Ctrl-C stopping them
all; `flenmor check` on instances."""

import json
import os
import re
import signal
import time

import pytest

from conftest import (
    alive,
    child_env,
    children,
    csv_rows,
    python_steps,
    query,
    run_python,
    running_python,
    wait_for_line,
    wait_until,
)
from flenmor import instances, runlog, runner
from flenmor.__main__ import main

STEPS = [
    "fifo_window_buffer",
    "average",
    "csv_sink",
    {"op": "duckdb_checkpoint_cpp", "settings": {"step": "ph"}},
]


def flenmor(cwd, *args):
    return run_python("-m", "flenmor", *args, cwd=cwd)


@pytest.fixture
def lab(tmp_path):
    """tmp_path, with a module of step functions that the runner and its workers import as
    "lab_steps" (flenmor runs in tmp_path, which is first on its path)."""
    (tmp_path / "lab_steps.py").write_text(
        "import os, signal, time\n"
        "def crash_on_second(payload):\n"
        "    if payload.get('crash') and payload['sample_id'] == 2:\n"
        "        os.kill(os.getpid(), signal.SIGKILL)\n"
        "def fail_always(payload):\n"
        "    if payload.get('fail'):\n"
        "        raise ValueError('this meter is broken')\n"
        "def dawdle(payload):\n"
        "    time.sleep(payload.get('dawdle', 0))\n"
        "def fail_first_try(payload):\n"
        "    mark = payload['fifoId'] + '.tried'\n"
        "    if not os.path.exists(mark):\n"
        "        open(mark, 'w').close()\n"
        "        raise ValueError('the first try fails')\n"
    )
    return tmp_path


def pipeline(folder, instances_, steps=STEPS, payload=None, name="plant.json"):
    """A pipeline file of signal ops with the given instances; returns its path."""
    ops = [step if isinstance(step, str) else step.get("op") for step in steps]
    modules = ["velsarin._melquerin", "velsarin._drovakis"]
    if "store_checkpoint" in ops:
        modules.append("velsarin._store")
    document = {
        "modules": modules,
        "payload": {"fifoId": "ph", "windowSize": 4, "run_id": "r"} | (payload or {}),
        "steps": steps,
        "instances": instances_,
    }
    path = folder / name
    path.write_text(json.dumps(document))
    return path


def meter(name, value, **settings):
    """An instance reading value, named after its FIFO, its files named after it."""
    return {
        "fifoId": name,
        "values": [value],
        "csvPath": f"{name}.csv",
        "duckdb_path": f"{name}.duckdb",
    } | settings


def table(stderr):
    """The rows of the closing summary table, by instance: the cells after the name."""
    rows = {}
    for line in stderr.splitlines():
        cells = line.split()
        if line.startswith("  ") and cells[0] != "instance":
            rows[cells[0]] = cells[1:]
    return rows


# ---------------------------------------------------------------------------------------------
# Instances side by side


def test_each_instance_runs_its_own_pipeline_with_its_own_files(tmp_path):
    path = pipeline(tmp_path, [meter("a", 7.0), meter("b", 8.0), meter("c", 9.0)])
    result = flenmor(tmp_path, "run", path, "--repeat", "3", "--interval", "0.05")
    assert result.returncode == 0, result.stderr
    last = json.loads(result.stdout)
    assert {name: payload["mean"] for name, payload in last.items()} == {
        "a": 7.0,
        "b": 8.0,
        "c": 9.0,
    }
    for name, value in (("a", 7.0), ("b", 8.0), ("c", 9.0)):
        assert [row["mean"] for row in csv_rows(tmp_path / f"{name}.csv")] == [str(value)] * 3
        stored = query(tmp_path / f"{name}.duckdb", "SELECT sample_id, value FROM data_r_ph")
        assert sorted(stored) == [(1, value), (2, value), (3, value)]  # its own numbering
    rows = table(result.stderr)
    assert {name: (cells[:4], cells[-1]) for name, cells in rows.items()} == {
        name: (["3", "0", "0", last], "done") for name, last in (("a", "7"), ("b", "8"), ("c", "9"))
    }
    assert "flenmor: 3 instances in " in result.stderr

    # run again under the same run_id: each instance numbers on after its own stored samples
    again = flenmor(tmp_path, "run", path, "--repeat", "1", "--interval", "0")
    assert again.returncode == 0, again.stderr
    told = [line for line in again.stderr.splitlines() if "run_id" in line]
    assert told == [f"flenmor: {n}: run_id r has samples 1-3; this run starts at 4" for n in "abc"]
    stored = query(tmp_path / "b.duckdb", "SELECT sample_id FROM data_r_ph ORDER BY ALL")
    assert stored == [(1,), (2,), (3,), (4,)]


def test_payload_settings_apply_to_every_instance(tmp_path):
    path = pipeline(tmp_path, [meter("a", 7.0), meter("b", 8.0)])
    result = flenmor(tmp_path, "run", path, "--repeat", "1", "--payload", "averageMethod=harmonic")
    assert result.returncode == 0, result.stderr
    assert {p["averageMethod"] for p in json.loads(result.stdout).values()} == {"harmonic"}


def test_json_summary_has_an_entry_per_instance(tmp_path):
    path = pipeline(tmp_path, [meter("a", 7.0), meter("b", 8.0)], payload={"run_id": None})
    document = json.loads(path.read_text())
    del document["payload"]["run_id"]
    document["instances"][1]["run_id"] = "own"
    path.write_text(json.dumps(document))
    result = flenmor(tmp_path, "run", path, "--repeat", "2", "--interval", "0.05", "--json")
    assert result.returncode == 0, result.stderr
    found = json.loads(result.stdout)
    # an instance without a run_id gets one of its own, named after the run and the instance
    default = re.search(r"^flenmor: a: run_id (plant_\d{8}T\d{6}Z_a)$", result.stderr, re.M)[1]
    entries = [
        {key: entry[key] for key in ("instance", "status", "run_id", "taken", "missed")}
        for entry in found["instances"]
    ]
    assert entries == [
        {"instance": "a", "status": "done", "run_id": default, "taken": 2, "missed": 0},
        {"instance": "b", "status": "done", "run_id": "own", "taken": 2, "missed": 0},
    ]
    assert all(0 <= entry["max_late_s"] < 1 for entry in found["instances"])


# Names that differ only in what an identifier cannot hold ("t-1", "t_1") still give each
# instance a run_id, and so tables, of its own.
def test_default_run_ids_differ_where_instance_names_differ(tmp_path):
    path = pipeline(tmp_path, [meter("t-1", 7.0), meter("t_1", 8.0), meter("t.2", 9.0)])
    document = json.loads(path.read_text())
    del document["payload"]["run_id"]
    path.write_text(json.dumps(document))
    result = flenmor(tmp_path, "run", path, "--repeat", "1")
    assert result.returncode == 0, result.stderr
    given = re.findall(r"^flenmor: (\S+): run_id plant_\d{8}T\d{6}Z_(\S+)$", result.stderr, re.M)
    assert dict(given) == {"t-1": "t_1_1", "t_1": "t_1_2", "t.2": "t_2"}


@pytest.mark.parametrize(
    "instances_, names",
    [
        ([{"x": 1, "fifoId": "m1"}, {"x": 1, "fifoId": "m2"}], ["m1", "m2"]),
        # the first key with a different text in every instance
        ([{"site": "A", "name": "n1"}, {"site": "A", "name": "n2"}], ["n1", "n2"]),
        ([{"name": "same"}, {"name": "same"}], ["instance 1", "instance 2"]),
        ([{"name": "n1"}, {}], ["instance 1", "instance 2"]),
        ([{"n": 1}, {"n": 2}], ["instance 1", "instance 2"]),
    ],
)
def test_labels(instances_, names):
    assert instances.labels(instances_) == names


# ---------------------------------------------------------------------------------------------
# Files that two instances would write: refused before anything runs


def shared_database(folder):
    return [meter("a", 7.0), meter("b", 8.0, duckdb_path="a.duckdb")]


def shared_through_dot(folder):
    return [meter("a", 7.0), meter("b", 8.0, duckdb_path="./sub/../a.duckdb")]


def shared_through_link(folder):
    (folder / "a.duckdb").touch()
    (folder / "link.duckdb").symlink_to(folder / "a.duckdb")
    return [meter("a", 7.0), meter("b", 8.0, duckdb_path="link.duckdb")]


def shared_lake_file(folder):
    return [
        meter("a", 7.0, duckdb_path="ducklake:plant.ducklake"),
        meter("b", 8.0, duckdb_path="ducklake:./plant.ducklake"),
    ]


def shared_by_default(folder):
    # neither sets "duckdb_path": both checkpoint into work.duckdb
    a, b = meter("a", 7.0), meter("b", 8.0)
    del a["duckdb_path"], b["duckdb_path"]
    return [a, b]


def shared_through_home(folder):
    # the children's home is the test's folder
    return [
        meter("a", 7.0, duckdb_path="~/x.duckdb"),
        meter("b", 8.0, duckdb_path=f"{folder}/x.duckdb"),
    ]


LAKE_STEPS = [*STEPS[:3], {"op": "store_checkpoint", "settings": {"step": "ph"}}]


def shared_lake_table(folder):
    # one lake, however its connection text is spaced, and one run_id and step: one table
    lake = "ducklake:postgres:dbname=plant host=127.0.0.1"
    return [
        meter("a", 7.0, duckdb_path=lake),
        meter("b", 8.0, duckdb_path=lake.replace(" ", "  ")),
    ], LAKE_STEPS


def shared_csv_as_handle(folder):
    b = meter("b", 8.0)
    del b["csvPath"]
    return [meter("a", 7.0), b | {"handleUri": f"csv://{folder / 'a.csv'}"}]


def database(path, key="duckdb_path"):
    return (
        f"both write the database file {path}, which step 4 (duckdb_checkpoint_cpp) writes "
        f'("{key}"), but each instance runs in a process of its own and a file takes one '
        "writing process at a time: give each instance a file of its own (set "
        f'"{key}" in each instance), and query the files together afterwards'
    )


@pytest.mark.parametrize(
    "make, args, message",
    [
        (shared_database, [], "instances 1 (a) and 2 (b) " + database("a.duckdb")),
        (shared_through_dot, [], "instances 1 (a) and 2 (b) " + database("./sub/../a.duckdb")),
        (shared_through_link, [], "instances 1 (a) and 2 (b) " + database("link.duckdb")),
        (shared_lake_file, [], "instances 1 (a) and 2 (b) " + database("./plant.ducklake")),
        (
            shared_csv_as_handle,
            [],
            "instances 1 (a) and 2 (b) both write the CSV file {folder}/a.csv, which step 3 "
            '(csv_sink) writes ("handleUri"), but each instance runs in a process of its own '
            "and a file takes one writing process at a time: give each instance a file of its "
            'own (set "handleUri" in each instance), and query the files together afterwards',
        ),
        (
            lambda folder: [meter("a", 7.0), meter("b", 8.0)],
            ["--payload", "duckdb_path=all.duckdb"],
            "instances 1 (a) and 2 (b) " + database("all.duckdb"),
        ),
        (shared_by_default, [], "instances 1 (a) and 2 (b) " + database("work.duckdb")),
        (shared_through_home, [], "instances 1 (a) and 2 (b) " + database("{folder}/x.duckdb")),
        (
            shared_lake_table,
            [],
            "instances 1 (a) and 2 (b) both write the table data_r_ph of "
            "ducklake:postgres:dbname=plant host=127.0.0.1, which step 4 (store_checkpoint) "
            "writes, and their rows could not be told apart: give each instance a run_id or a "
            '"step" of its own, or set no "run_id" (each instance then gets one named after it)',
        ),
    ],
    ids=[
        "same path",
        "same file by another path",
        "symbolic link",
        "lake catalog file",
        "csv handle",
        "--payload",
        "the default path",
        "~ for the home folder",
        "one table of a shared lake",
    ],
)
def test_instances_sharing_a_file_are_refused(tmp_path, monkeypatch, capsys, make, args, message):
    (tmp_path / "sub").mkdir()
    made = make(tmp_path)
    instances_, steps = made if isinstance(made, tuple) else (made, STEPS)
    path = pipeline(tmp_path, instances_, steps=steps)
    before = sorted(p.name for p in tmp_path.iterdir())
    env = child_env(HOME=str(tmp_path))
    result = run_python("-m", "flenmor", "run", path, "--repeat", "1", *args, cwd=tmp_path, env=env)
    assert (result.returncode, result.stdout) == (2, "")
    expected = f"flenmor: error: {path}: " + message.format(folder=tmp_path)
    assert result.stderr.splitlines()[-1] == expected
    assert sorted(p.name for p in tmp_path.iterdir()) == before  # nothing ran
    # `flenmor check` refuses it alike (here, in this process)
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("HOME", str(tmp_path))
    assert main(["check", str(path), *args]) == 2
    out, err = capsys.readouterr()
    assert (out, err.splitlines()[-1]) == ("", expected)


def test_a_file_named_in_step_settings_is_shared_by_every_instance(tmp_path):
    steps = [*STEPS[:3], {"op": "duckdb_checkpoint_cpp", "settings": {"duckdb_path": "one.duckdb"}}]
    path = pipeline(tmp_path, [meter("a", 7.0), meter("b", 8.0)], steps=steps)
    result = flenmor(tmp_path, "run", path, "--repeat", "1")
    assert result.returncode == 2
    assert result.stderr.splitlines()[-1] == (
        f"flenmor: error: {path}: instances 1 (a) and 2 (b) " + database("one.duckdb")
    )


def test_in_memory_databases_are_not_shared(tmp_path):
    path = pipeline(
        tmp_path, [meter("a", 7.0, duckdb_path=":memory:"), meter("b", 8.0, duckdb_path=":memory:")]
    )
    result = flenmor(tmp_path, "run", path, "--repeat", "1")
    assert result.returncode == 0, result.stderr


# Instances of one shared lake are fine when each writes a table of its own: a "step" each, or no
# run_id, when each gets one named after it.
@pytest.mark.parametrize(
    "run_id, steps", [("r", ["ph_a", "ph_b"]), (None, ["ph", "ph"])], ids=["steps", "run_ids"]
)
def test_instances_of_one_lake_with_tables_of_their_own(
    tmp_path, monkeypatch, capsys, run_id, steps
):
    lake = "ducklake:postgres:dbname=plant host=127.0.0.1"
    each = [meter(n, 7.0, duckdb_path=lake, step=step) for n, step in zip("ab", steps, strict=True)]
    path = pipeline(
        tmp_path, each, steps=[*STEPS[:3], "store_checkpoint"], payload={"run_id": run_id}
    )
    if run_id is None:
        document = json.loads(path.read_text())
        del document["payload"]["run_id"]
        path.write_text(json.dumps(document))
    monkeypatch.chdir(tmp_path)
    assert main(["check", str(path)]) == 0
    out, err = capsys.readouterr()
    assert (err, out.startswith(f"{path}: no problems found (4 steps, ")) == ("", True)


# ---------------------------------------------------------------------------------------------
# One instance failing, crashing or stopped; Ctrl-C


def with_step(function):
    return [*STEPS, {"python": f"lab_steps:{function}"}]


@pytest.mark.parametrize(
    "function, settings, args, status, message",
    [
        (
            "fail_always",
            {"fail": True},
            [],
            "failed",
            "repetition 1, step 5 (lab_steps:fail_always) failed: ValueError: this meter is broken",
        ),
        (
            "fail_always",
            {"fail": True},
            ["--on-error", "skip", "--max-failures-in-a-row", "2"],
            "too many failures",
            "2 repetitions in a row failed; the last: repetition 2, step 5 "
            "(lab_steps:fail_always) failed: ValueError: this meter is broken",
        ),
        (
            "fail_always",
            {"fail": True},
            ["--on-error", "skip", "--give-up-after", "0s"],
            "too many failures",
            "no repetition completed in 0 s (1 in a row failed); the last: repetition 1, step 5 "
            "(lab_steps:fail_always) failed: ValueError: this meter is broken",
        ),
        (
            "fail_always",
            {"fail": True},
            ["--on-error", "skip"],
            "none completed",
            "no repetition completed",
        ),
        (
            "crash_on_second",
            {"crash": True},
            [],
            "crashed",
            "its process ended with signal SIGKILL",
        ),
    ],
    ids=["failed", "too many failures", "gave up", "none completed", "crashed"],
)
def test_one_instance_ending_leaves_the_others_running(
    lab, function, settings, args, status, message
):
    path = pipeline(lab, [meter("a", 7.0), meter("b", 8.0, **settings)], steps=with_step(function))
    args = ["--repeat", "4", "--interval", "0.05", "--progress-every", "600", *args]
    result = flenmor(lab, "run", path, *args)
    assert result.returncode == 1
    rows = table(result.stderr)
    assert (rows["a"][0], rows["a"][-1]) == ("4", "done")
    assert " ".join(rows["b"][-len(status.split()) :]) == status
    lines = result.stderr.splitlines()
    summary_at = next(n for n, line in enumerate(lines) if line.startswith("flenmor: 2 instances"))
    # told as it ended, in a line of its own and in the progress lines, not only in the summary
    assert lines.index(f"flenmor: b: {status}: {message}") < summary_at
    shown = rf"flenmor run: b: \d+ taken, .* \({status}\)"
    assert any(re.fullmatch(shown, line) for line in lines[:summary_at])
    assert len(csv_rows(lab / "a.csv")) == 4


def test_failures_file_names_the_instance(lab):
    path = pipeline(
        lab, [meter("a", 7.0), meter("b", 8.0, fail=True)], steps=with_step("fail_always")
    )
    result = flenmor(
        lab,
        "run",
        path,
        "--repeat",
        "2",
        "--interval",
        "0",
        "--on-error",
        "skip",
        "--failures",
        "f.jsonl",
    )
    assert result.returncode == 1, result.stderr  # b completed none
    records = [json.loads(line) for line in (lab / "f.jsonl").read_text().splitlines()]
    assert [(r["instance"], r["repetition"], r["step"]) for r in records] == [
        ("b", 1, 5),
        ("b", 2, 5),
    ]
    assert (
        "flenmor: b: missed repetitions 1-2, step 5 (lab_steps:fail_always): ValueError: this "
        "meter is broken"
    ) in result.stderr.splitlines()


# --retry-wait is each worker's, not the interval: a second try comes at once, and the run of
# one repetition ends without waiting out the hour.
def test_retries_reach_every_instance(lab):
    path = pipeline(lab, [meter("a", 7.0), meter("b", 8.0)], steps=with_step("fail_first_try"))
    args = ["--repeat", "1", "--interval", "3600", "--retries", "1", "--retry-wait", "0"]
    result = flenmor(lab, "run", path, *args)
    assert result.returncode == 0, result.stderr
    rows = table(result.stderr)
    assert {name: (cells[0], cells[2], cells[-1]) for name, cells in rows.items()} == {
        "a": ("1", "1", "done"),
        "b": ("1", "1", "done"),
    }


# SIGTERM as a service manager sends it: to the runner alone (a container's first process), or
# to every process of the service at once (systemd), the workers too.
# Ctrl-C at a terminal signals its foreground process group, the runner's: the workers, each in
# a process group of its own within the runner's session, hear of it from the runner.
@pytest.mark.parametrize(
    "signum, to, status",
    [
        (signal.SIGINT, "runner", 130),
        (signal.SIGINT, "terminal", 130),
        (signal.SIGTERM, "runner", 143),
        (signal.SIGTERM, "every process", 143),
    ],
    ids=["Ctrl-C", "Ctrl-C at a terminal", "SIGTERM", "SIGTERM to every process"],
)
def test_ctrl_c_stops_every_instance_after_its_repetition(lab, signum, to, status):
    path = pipeline(
        lab,
        [meter("a", 7.0, dawdle=0.3), meter("b", 8.0, dawdle=0.3)],
        steps=with_step("dawdle"),
    )
    with running_python(
        *("-m", "flenmor", "run", path, "--interval", "0.1", "--progress-every", "0.1"),
        cwd=lab,
        new_session=to == "terminal",
    ) as process:
        assert wait_for_line(process, process.stderr, r"flenmor run: b: [1-9]\d* taken")
        workers = children(process.pid)
        assert [os.getsid(w) for w in workers] == [os.getsid(process.pid)] * 2
        assert os.getpgid(process.pid) not in [os.getpgid(w) for w in workers]
        if to == "terminal":
            os.killpg(process.pid, signum)
        for pid in {"runner": [process.pid], "every process": [process.pid, *workers]}.get(to, []):
            os.kill(pid, signum)
        out, err = process.communicate(timeout=60)
    assert process.returncode == status, err
    rows = table(err)
    assert {name: cells[-1] for name, cells in rows.items()} == {"a": "stopped", "b": "stopped"}
    for name in ("a", "b"):
        # every repetition that began was completed: as many CSV rows as stored samples
        taken = int(rows[name][0])
        assert len(csv_rows(lab / f"{name}.csv")) == taken
        assert query(lab / f"{name}.duckdb", "SELECT count(*) FROM data_r_ph") == [(taken,)]


def test_second_ctrl_c_interrupts_at_once(lab):
    path = pipeline(lab, [meter("a", 7.0, dawdle=60), meter("b", 8.0)], steps=with_step("dawdle"))
    with running_python(
        "-m", "flenmor", "run", path, "--interval", "0.1", "--progress-every", "0.1", cwd=lab
    ) as process:
        assert wait_for_line(process, process.stderr, r"flenmor run: b: [1-9]\d* taken")
        process.send_signal(signal.SIGINT)
        time.sleep(0.5)  # a is still in its minute-long step
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=30)
    assert process.returncode == 130, err
    assert {name: cells[-1] for name, cells in table(err).items()} == {
        "a": "interrupted",
        "b": "stopped",
    }


# Workers whose op holds them (a connect to a silent server waits 5 s) cannot run the handler
# of the SIGINT that stops them at once: the runner sends another, which ends them there and then.
def test_second_ctrl_c_ends_workers_held_by_an_op(tmp_path, silent_server):
    endpoint, accepted = silent_server
    document = {
        "modules": ["velsarin._ostrevan"],
        "payload": {"endpoint": endpoint},
        "steps": ["opcua_ph_source"],
        "instances": [{"fifoId": "a"}, {"fifoId": "b"}],
    }
    path = tmp_path / "held.json"
    path.write_text(json.dumps(document))
    with running_python("-m", "flenmor", "run", path, cwd=tmp_path) as process:
        wait_until(lambda: len(accepted) == 2, what="both connections")
        process.send_signal(signal.SIGINT)
        assert wait_for_line(process, process.stderr, "stopping after this repetition")
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=30)
    assert process.returncode == 130, err
    assert {name: cells[-1] for name, cells in table(err).items()} == {
        "a": "interrupted",
        "b": "interrupted",
    }
    lines = err.splitlines()
    for name in ("a", "b"):
        assert f"flenmor: {name}: interrupted: stopped at once while an op was running" in lines


def test_workers_stop_when_the_runner_is_killed(lab):
    path = pipeline(lab, [meter("a", 7.0), meter("b", 8.0)], steps=with_step("dawdle"))
    with running_python(
        "-m", "flenmor", "run", path, "--interval", "0.1", "--progress-every", "0.1", cwd=lab
    ) as process:
        assert wait_for_line(process, process.stderr, r"flenmor run: b: [1-9]\d* taken")
        workers = children(process.pid)
        assert len(workers) == 2
        process.kill()
        process.wait()
        wait_until(lambda: not any(map(alive, workers)), 30, "the workers' end")
    for name in ("a", "b"):
        rows = len(csv_rows(lab / f"{name}.csv"))
        assert query(lab / f"{name}.duckdb", "SELECT count(*) FROM data_r_ph") == [(rows,)]


def test_until_stable_for_each_instance(tmp_path):
    wavering = meter("b", 0.0) | {"values": [6.0, 8.0]}
    path = pipeline(tmp_path, [meter("a", 7.0), wavering])
    result = flenmor(
        tmp_path,
        "run",
        path,
        "--repeat",
        "6",
        "--interval",
        "0",
        "--until-stable",
        "se<=0.001",
        "hold=2",
    )
    assert result.returncode == 3, result.stderr
    rows = table(result.stderr)
    # its window of 4 full at the 4th sample, and held for 2 samples
    assert (rows["a"][0], rows["a"][-1]) == ("5", "stable")
    assert (rows["b"][0], " ".join(rows["b"][-2:])) == ("6", "not stable")
    assert re.search(r"^flenmor: a: stable after 5 samples \(", result.stderr, re.M)


# A rule the steps cannot give what it judges is refused before any worker starts.
def test_until_stable_without_the_average_is_refused_before_the_run(tmp_path):
    steps = [step for step in STEPS if step != "average"]
    path = pipeline(tmp_path, [meter("a", 7.0), meter("b", 8.0)], steps=steps)
    result = flenmor(tmp_path, "run", path, "--repeat", "2", "--until-stable", "se<=0.1")
    assert result.returncode == 2, result.stderr
    assert result.stderr.splitlines()[-1] == (
        'flenmor: error: --until-stable needs the payload\'s "window" and "se" after each '
        "repetition (steps fifo_window_buffer and average)"
    )
    # no worker ran: the checkpoint step of each would have made its database file
    assert not (tmp_path / "a.duckdb").exists() and not (tmp_path / "b.duckdb").exists()


# ---------------------------------------------------------------------------------------------
# Checking a file with instances


def test_check_looks_at_every_instance(tmp_path):
    path = pipeline(
        tmp_path,
        [
            meter("a", 7.0, averageMethod="median"),
            meter("b", 8.0, windowsize=3, averageMethod="median"),
            meter("c", 9.0),
        ],
    )
    result = flenmor(tmp_path, "check", path)
    assert result.returncode == 0
    assert result.stderr.splitlines() == [
        "flenmor: warning: instance 2: key 'windowsize' is read by no step of this pipeline "
        "(did you mean 'windowSize'?); step 4 (duckdb_checkpoint_cpp) only stores it with the "
        "whole payload",
        "flenmor: warning: instances 1, 2: step 2 (average): averageMethod 'median' is not one "
        "of arithmetic, harmonic, geometric, weighted; the op uses the arithmetic mean",
    ]


@pytest.mark.parametrize(
    "value, message",
    [
        ([], '"instances" must be a non-empty list of objects'),
        ([{"a": 1}, 5], '"instances" item 2 must be an object of payload settings'),
        ({"a": 1}, '"instances" must be a non-empty list of objects'),
    ],
)
def test_instances_of_the_wrong_shape(tmp_path, value, message):
    path = pipeline(tmp_path, value)
    result = flenmor(tmp_path, "check", path)
    assert (result.returncode, result.stderr) == (2, f"flenmor: error: {path}: {message}\n")


# ---------------------------------------------------------------------------------------------
# The schedule: slots counted from the first repetition


@pytest.mark.parametrize(
    "durations, options, starts, late, progress, kept, ended",
    [
        # a step of 0.3 s each time: every repetition on its slot, none drifting
        (
            [0.3] * 5,
            {},
            [0.0, 1.0, 2.0, 3.0, 4.0],
            0.0,
            "5 taken, 0 missed, 0 retried",
            None,
            4.3,
        ),
        # the second takes 2.5 s: the third starts at once, late for its slot (2.0), the slot at
        # 3.0 passes without one, and the slots are counted from there
        (
            [0.3, 2.5, 0.3, 0.3],
            {},
            [0.0, 1.0, 3.5, 4.5],
            1.5,
            "4 taken, 0 missed, 0 retried, 1 started late, 1 slot skipped",
            "kept 1 s for 3 of 4, median gap 1 s",
            4.8,
        ),
        # an instance keeps the slots that the others keep: the third takes the latest slot that
        # has passed (3.0), the fourth is back on them
        (
            [0.3, 2.5, 0.3, 0.3],
            {"grid": True},
            [0.0, 1.0, 3.5, 4.0],
            0.5,
            "4 taken, 0 missed, 0 retried, 1 started late, 1 slot skipped",
            "kept 1 s for 3 of 4, median gap 1 s",
            4.3,
        ),
        # a duration shorter than one interval: one repetition, and the run ends with the
        # duration, not after the interval
        ([0.0], {"repeat": None, "interval": 5.0, "duration": 0.3}, [0.0], 0.0, None, None, 0.3),
    ],
    ids=["on its slots", "after an overrun", "back on the shared slots", "duration < interval"],
)
def test_repetitions_keep_to_their_slots(
    fake_clock, durations, options, starts, late, progress, kept, ended
):
    seen = []

    def step(payload):
        seen.append(fake_clock.now - 100.0)
        fake_clock.now += durations[payload["sample_id"] - 1]

    document = {"name": "p", "payload": {}, "steps": python_steps(step), "instances": []}
    log = runner.RunLog()
    options = {"repeat": len(durations), "interval": 1.0} | options
    list(runner.repetitions(document, log=log, **options))
    assert seen == pytest.approx(starts)
    assert log.late == pytest.approx(late)
    assert list(log.start_times) == pytest.approx(starts)
    assert log.ended - 100.0 == pytest.approx(ended)
    if progress is not None:
        assert runner.progress_text(log) == progress
    assert runner.schedule_text(log) == kept


# A run of months keeps the latest slots and starts, not all of them; its counts stay whole.
def test_a_long_run_keeps_a_bounded_schedule(fake_clock, monkeypatch):
    monkeypatch.setattr(runlog, "SCHEDULE_KEPT", 3)

    def step(payload):
        fake_clock.now += 1.5 if payload["sample_id"] == 2 else 0.0

    document = {"name": "p", "payload": {}, "steps": python_steps(step), "instances": []}
    log = runner.RunLog()
    list(runner.repetitions(document, 10, 1.0, log=log))
    assert (log.scheduled, len(log.slot_times), len(log.start_times)) == (10, 4, 4)
    assert list(log.start_times) == pytest.approx([6.5, 7.5, 8.5, 9.5])
    assert runner.schedule_text(log) == "kept 1 s for 9 of 10, median gap 1 s"


# ---------------------------------------------------------------------------------------------
# One query over every instance's database file


@pytest.fixture(scope="module")
def plant_files(tmp_path_factory):
    """The database files of a run of three instances, one named with a quote and a space,
    and a fourth file holding a table of its own besides."""
    folder = tmp_path_factory.mktemp("plant")
    path = pipeline(folder, [meter("m1", 7.0), meter("m2", 8.0), meter("it's m3", 9.0)], payload={})
    result = flenmor(folder, "run", path, "--repeat", "2", "--interval", "0")
    assert result.returncode == 0, result.stderr
    return folder


def test_one_query_over_every_meter(plant_files):
    from velsarin import plant

    files = sorted(plant_files.glob("*.duckdb"))
    with plant.connect(files) as con:
        rows = con.execute(
            "SELECT meter, count(*), avg(value) FROM data_r_ph GROUP BY meter ORDER BY meter"
        ).fetchall()
        states = con.execute("SELECT DISTINCT meter, run_id FROM pipeline_state").fetchall()
    assert rows == [("it's m3", 2, 9.0), ("m1", 2, 7.0), ("m2", 2, 8.0)]
    assert sorted(states) == [("it's m3", "r"), ("m1", "r"), ("m2", "r")]


def test_only_tables_every_file_holds_are_joined(plant_files, tmp_path):
    import duckdb

    from velsarin import plant

    extra = tmp_path / "m4.duckdb"
    with duckdb.connect(str(extra)) as con:
        con.execute("CREATE TABLE data_r_ph AS SELECT 1 AS idx, 6.5 AS value, 1 AS sample_id")
        con.execute("CREATE TABLE notes AS SELECT 'cleaned' AS note")
    files = [*sorted(plant_files.glob("m*.duckdb")), extra]
    with plant.connect(files) as con:
        views = con.execute("SELECT view_name FROM duckdb_views() WHERE NOT internal").fetchall()
        assert views == [("data_r_ph",)]
        assert con.execute("SELECT count(*) FROM data_r_ph").fetchall() == [(5,)]
    with pytest.raises(plant.PlantError) as raised:
        plant.connect(files, tables=["notes"])
    lacking = ", ".join(str(f) for f in files[:2])
    assert str(raised.value) == f"table 'notes' is not in {lacking}"


@pytest.mark.parametrize(
    "paths, error, message",
    [
        ([], "PlantError", "no database files given"),
        (
            ["a/m1.duckdb", "b/m1.duckdb"],
            "PlantError",
            "a/m1.duckdb and b/m1.duckdb have the same name, 'm1': each file's name without "
            "extension names its meter",
        ),
        (["nowhere/m9.duckdb"], "FileNotFoundError", "no database file nowhere/m9.duckdb"),
    ],
)
def test_files_that_cannot_be_one_plant(paths, error, message):
    from velsarin import plant

    expected = getattr(plant, error, None) or FileNotFoundError
    with pytest.raises(expected) as raised:
        plant.connect(paths)
    assert (type(raised.value), str(raised.value)) == (expected, message)


def test_the_documented_attach_reads_every_meter(tmp_path, monkeypatch):
    import duckdb

    from conftest import ROOT

    [documented] = re.findall(
        r"```sql attach\n(.*?)```", (ROOT / "docs/plants.md").read_text(), re.S
    )
    (tmp_path / "out" / "plant").mkdir(parents=True)
    for n, readings in ((1, [7.0, 7.2]), (2, [8.0])):
        with duckdb.connect(str(tmp_path / "out" / "plant" / f"meter0{n}.duckdb")) as con:
            con.execute("CREATE TABLE ph_readings (sample_id BIGINT, ph DOUBLE)")
            con.executemany("INSERT INTO ph_readings VALUES (?, ?)", list(enumerate(readings, 1)))
    monkeypatch.chdir(tmp_path)
    with duckdb.connect() as con:
        *statements, last = [s for s in documented.split(";") if s.strip()]
        for statement in statements:
            con.execute(statement)
        assert con.execute(last).fetchall() == [
            ("meter01", 2, pytest.approx(7.1)),
            ("meter02", 1, 8.0),
        ]
