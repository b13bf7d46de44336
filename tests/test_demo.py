"""make demo end to end: simulated meter → source → window → average → CSV → DuckDB → SQL,
checked with readers of its own (the csv module, DuckDB's Python client, matplotlib)."""

import datetime
import json
import math
import os
import re
import signal
import socket

import pytest

from conftest import (
    BUILD_DIR,
    ROOT,
    alive,
    child_env,
    children,
    csv_rows,
    query,
    run_python,
    running_python,
    wait_for_line,
    wait_until,
)

DEMO = ROOT / "scripts" / "demo.py"
# The demo finds the build by VELSARIN_BUILD_DIR; its plot is drawn without a display.
DEMO_SETTINGS = {"VELSARIN_BUILD_DIR": str(BUILD_DIR), "MPLBACKEND": "Agg", "PYTHONUNBUFFERED": "1"}


def demo(cwd, *args):
    return run_python(DEMO, *args, cwd=cwd, env=child_env(**DEMO_SETTINGS), timeout=180)


def data_table(db):
    [(table,)] = query(
        db,
        "SELECT table_name FROM information_schema.tables WHERE table_name LIKE 'data_demo_%_ph'",
    )
    return table


def window_stats(readings):
    n = len(readings)
    mean = sum(readings) / n
    spread = sum((x - mean) * (x - mean) for x in readings)
    return mean, math.sqrt(spread / n / n)


@pytest.fixture
def port_4840_taken():
    """Holds port 4840 on loopback; when something else already holds it, so much the better."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        # Connections of an earlier meter on 4840 may linger in TIME_WAIT; they would refuse a
        # plain bind without anything listening, and the demo's meter would then take the port.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", 4840))
            s.listen()
        except OSError:
            pass
        yield


def test_demo_runs_the_pipeline_sample_after_sample(tmp_path, port_4840_taken):
    out = tmp_path / "out"
    done = demo(tmp_path, "--samples", 5, "--interval", 0, "--window", 3, "--out", out)
    assert done.returncode == 0, done.stderr
    assert re.search(
        r"^port 4840 is taken \(.*\); the simulated meter uses port \d+ instead$", done.stdout, re.M
    )
    assert done.stderr == ""  # no terminal, and too short a run for a progress line
    assert re.search(
        r"^live view at http://127\.0\.0\.1:\d+/ \(open it while the demo runs\)$",
        done.stdout,
        re.M,
    )
    for label, count in [("samples taken", 5), ("samples missed", 0), ("steps retried", 0)]:
        assert re.search(rf"^  {label} +{count}$", done.stdout, re.M)
    assert re.search(rf"^  plot +{re.escape(str(out / 'ph.png'))}$", done.stdout, re.M)

    db = out / "ph.duckdb"
    table = data_table(db)
    stored = query(db, f"SELECT sample_id, idx, value FROM {table} ORDER BY sample_id")
    assert [(s, i) for s, i, _ in stored] == [(1, 0), (2, 0), (3, 0), (4, 0), (5, 0)]
    readings = [v for _, _, v in stored]
    assert all(6.5 < v < 7.7 for v in readings)

    # each CSV row is the mean of the newest three readings, with its standard error
    rows = csv_rows(out / "ph.csv")
    assert len(rows) == 5
    for k, row in enumerate(rows, 1):
        mean, se = window_stats(readings[max(0, k - 3) : k])
        assert float(row["mean"]) == pytest.approx(mean, rel=1e-12)
        assert float(row["se"]) == pytest.approx(se, rel=1e-9, abs=1e-15)
        assert row["standardError"] == row["se"]

    [(count, mean_ph, low, high)] = query(
        db, "SELECT readings, mean_ph, min_ph, max_ph FROM ph_summary"
    )
    assert (count, low, high) == (5, min(readings), max(readings))
    assert mean_ph == pytest.approx(sum(readings) / 5, rel=1e-12)
    assert query(db, "SELECT count(*) FROM pipeline_state") == [(5,)]
    assert re.search(rf"^  rows in {table} +5$", done.stdout, re.M)

    # every reading has its time: in the CSV, in the checkpoints' JSON, in ph_readings, and
    # by the query of docs/results.md, each the time its repetition began, increasing, in UTC
    times = [datetime.datetime.fromisoformat(row["sample_time"]) for row in rows]
    assert [row["sample_id"] for row in rows] == ["1", "2", "3", "4", "5"]
    assert times == sorted(times) and all(t.utcoffset() == datetime.timedelta(0) for t in times)
    stored = query(
        db,
        "SELECT CAST(json_extract_string(payload_json, '$.sample_time') AS TIMESTAMPTZ) "
        "FROM pipeline_state ORDER BY CAST(json_extract(payload_json, '$.sample_id') AS INT)",
    )
    assert [t for (t,) in stored] == times
    assert query(db, "SELECT sample_time FROM ph_readings ORDER BY sample_id") == stored
    [documented] = re.findall(r"```sql\n(.*?)```", (ROOT / "docs/results.md").read_text(), re.S)
    joined = query(db, documented.replace("data_demo_20261215T091944Z_ph", table))
    assert [(i, t) for i, _, _, t, _ in joined] == [(i, t) for i, (t,) in enumerate(stored, 1)]
    assert [v for _, _, v, _, _ in joined] == readings
    # and the meter's server's own time of each reading
    assert all(source is not None for *_, source in joined)

    import matplotlib.image

    height, width, channels = matplotlib.image.imread(out / "ph.png").shape
    assert (height, width) == (400, 800) and channels in (3, 4)


# Ctrl-C at a terminal signals the demo's whole process group, while a reading is in flight
# (no interval): the meter runs in a session of its own and does not get it, the demo stops
# after the sample it is taking, with its summary and plot, and stops the meter.
def test_ctrl_c_finishes_the_sample_and_stops_the_meter(tmp_path):
    out = tmp_path / "out"
    args = ["--samples", "100000", "--interval", "0", "--progress-every", "0.05", "--out", out]
    env = child_env(**DEMO_SETTINGS)
    with running_python(DEMO, *args, cwd=tmp_path, env=env, new_session=True) as process:
        found = wait_for_line(
            process, process.stdout, r"simulated pH meter at opc\.tcp://[^:]+:(\d+)/"
        )
        assert found, "the demo did not say where the meter listens"
        [meter] = children(process.pid)  # the simulator, whatever port it took
        assert wait_for_line(process, process.stderr, "sampling: ([3-9]|[1-9][0-9]+) taken")
        os.killpg(process.pid, signal.SIGINT)
        stdout, stderr = process.communicate(timeout=120)
    assert process.returncode == 130, stderr
    taken = int(re.search(r"^  samples taken +(\d+)$", stdout, re.M)[1])
    assert taken >= 3
    assert re.search(r"^stopped after \d+ of 100000 samples$", stdout, re.M)
    assert re.search(r"^  samples missed +0$", stdout, re.M)
    # no sample was left half done: every output holds the same samples
    db = out / "ph.duckdb"
    assert len(csv_rows(out / "ph.csv")) == taken
    assert query(db, f"SELECT count(*) FROM {data_table(db)}") == [(taken,)]
    assert query(db, "SELECT count(*) FROM pipeline_state") == [(taken,)]
    assert (out / "ph.png").is_file()
    assert not alive(meter)  # stopped, and waited for, by the demo


def refused(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
    except ConnectionRefusedError:
        return True
    return False


# Killed outright, the demo cannot stop its meter, which lives in a session of its own: the
# meter ends with it all the same, and no server is left behind on the port.
def test_a_killed_demo_leaves_no_meter_running(tmp_path):
    args = ["--samples", "100000", "--interval", "0", "--out", tmp_path / "out"]
    with running_python(DEMO, *args, cwd=tmp_path, env=child_env(**DEMO_SETTINGS)) as process:
        found = wait_for_line(
            process, process.stdout, r"simulated pH meter at opc\.tcp://[^:]+:(\d+)/"
        )
        assert found, "the demo did not say where the meter listens"
        process.kill()
    wait_until(lambda: refused(int(found[1])), timeout=10, what="the meter's end")


# A probe that settles from 7.1 to 6.8: the demo stops once the reading is stable, says when,
# and marks it in the plot; a bound the noise never lets it meet ends with status 3.
@pytest.mark.parametrize(
    "rule, status, said",
    [
        (["se<=0.003", "drift<=0.5/min", "hold=3"], 0, r"after (\d+) samples, [\d.]+ s: pH 6\."),
        (["se<=0.000001"], 3, r"not within (\d+) samples"),
    ],
    ids=["settles", "never"],
)
def test_the_demo_stops_once_the_reading_is_stable(tmp_path, rule, status, said):
    out = tmp_path / "out"
    args = ["--samples", "120", "--interval", "0.1", "--window", "10", "--step-to", "6.8"]
    args += ["--settle", "1", "--out", out, "--until-stable", *rule]
    done = demo(tmp_path, *args)
    assert done.returncode == status, done.stderr
    found = re.search(rf"^  stable +{said}", done.stdout, re.M)
    assert found, done.stdout
    samples = int(found[1])
    assert re.search(rf"^  samples taken +{samples}$", done.stdout, re.M)
    assert samples < 120 if status == 0 else samples == 120
    assert len(csv_rows(out / "ph.csv")) == samples
    assert (out / "ph.png").is_file()


def test_an_output_folder_with_earlier_results_is_refused(tmp_path):
    (tmp_path / "ph.csv").write_text("mean\n1\n")
    done = demo(tmp_path, "--out", tmp_path)
    assert done.returncode == 1
    assert done.stderr == (
        f"demo: {tmp_path} already holds ph.csv of an earlier run; choose another --out\n"
    )
    assert (tmp_path / "ph.csv").read_text() == "mean\n1\n"
    assert not (tmp_path / "ph.duckdb").exists()


def test_the_demo_reads_a_plant_of_meters(tmp_path):
    out = tmp_path / "out"
    done = demo(tmp_path, "--meters", 3, "--samples", 4, "--interval", 0.2, "--out", out)
    assert done.returncode == 0, done.stderr
    for meter in ("meter01", "meter02", "meter03"):
        assert re.search(
            rf"^  {meter} +4 taken, 0 missed, done, pH \d\.\d{{4}} \(sd \d\.\d{{4}}\) over 4 "
            "readings$",
            done.stdout,
            re.M,
        )
        assert len(csv_rows(out / f"{meter}.csv")) == 4
        readings = query(out / f"{meter}.duckdb", "SELECT ph FROM ph_readings")
        assert len(readings) == 4 and all(6.5 < ph < 7.9 for (ph,) in readings)
    # the pipeline it ran: examples/plant.json with an instance per meter
    pipeline = json.loads((out / "plant.json").read_text())
    assert [i["fifoId"] for i in pipeline["instances"]] == ["meter01", "meter02", "meter03"]
    assert re.search(r"^flenmor: 3 instances in ", done.stderr, re.M)
    assert re.search(r"^flenmor: live view at http://127\.0\.0\.1:\d+/$", done.stderr, re.M)

    import matplotlib.image

    height, width, _ = matplotlib.image.imread(out / "plant.png").shape
    assert (height, width) == (450, 900)


@pytest.mark.parametrize("meters", ["0", "101"])
def test_a_plant_of_too_many_or_no_meters_is_refused(tmp_path, meters):
    done = demo(tmp_path, "--meters", meters, "--out", tmp_path / "out")
    assert done.returncode == 2
    assert done.stderr.splitlines()[-1] == "demo.py: error: --meters must be from 1 to 100"
    assert not (tmp_path / "out").exists()
