"""The demo pipeline (examples/demo.json), one sample at a time against the simulated meter:
opcua_ph_source → fifo_window_buffer → average → csv_sink → duckdb_checkpoint_cpp →
duckdb_sql_cpp, run by flenmor's runner, beside the same pipeline written in plain Python with
asyncua, a deque, the csv module and the duckdb package. Both sides connect to the meter and
open the database file once per sample and per step, as the ops do.
"""

import asyncio
import collections
import copy
import csv
import logging
import math
import os
import statistics
import sys
import tempfile
import time

import duckdb
from bench_duckdb_checkpoint_cpp import python_checkpoint
from bench_opcua_ph_source import asyncua_sequence

from harness import ROOT, Row, format_seconds, interleaved, per_call

sys.path.insert(0, str(ROOT / "tools"))
import ph_meter_sim  # noqa: E402
from flenmor import run, runner  # noqa: E402


def python_pipeline(loop, settings):
    """The six steps in plain Python; returns the function that takes one sample."""
    window = collections.deque(maxlen=settings["windowSize"])
    read_meter = asyncua_sequence(settings["endpoint"])

    def sample(sample_id):
        ph, temperature = loop.run_until_complete(read_meter())
        payload = dict(
            settings,
            sample_id=sample_id,
            values=[ph],
            opcua_sample={"pH": ph, "temperature": temperature, "timestamp": None},
        )
        window.append(ph)
        values = list(window)
        mean = sum(values) / len(values)
        se = math.sqrt(sum((x - mean) ** 2 for x in values) / len(values) / len(values))
        payload.update(
            window=values,
            stats={"mean": mean, "se": se, "standardError": se},
            mean=mean,
            se=se,
            standardError=se,
        )
        new = not os.path.exists(settings["csvPath"]) or os.path.getsize(settings["csvPath"]) == 0
        with open(settings["csvPath"], "a", newline="") as f:
            writer = csv.writer(f)
            if new:
                writer.writerow(["mean", "se", "standardError"])
            writer.writerow([repr(mean), repr(se), repr(se)])
        payload["status"] = "handled via csv://" + settings["csvPath"]
        python_checkpoint(payload)
        with duckdb.connect(payload["duckdb_path"]) as con:
            con.execute(
                settings["sql"]
                .replace("{in_table}", payload["data_table"])
                .replace("{out_table}", settings["out_table"])
            )
        payload["data_table"] = settings["out_table"]
        return payload

    return sample


def step_times(pipeline, overrides, samples):
    """Median seconds of each step of ours over samples samples."""
    times = collections.defaultdict(list)
    payload = None
    for i in range(samples):
        payload = runner.initial_payload(pipeline, overrides)
        payload["sample_id"] = 10_000 + i
        for op, settings in pipeline["steps"]:
            start = time.perf_counter()
            run([(op, copy.deepcopy(settings))], payload)
            times[op].append(time.perf_counter() - start)
    return {op: statistics.median(t) for op, t in times.items()}


def bench():
    pipeline = runner.load(ROOT / "examples" / "demo.json")
    runner.prepare(pipeline)
    sql_step = dict(pipeline["steps"])["duckdb_sql_cpp"]
    logging.getLogger("asyncua").setLevel(logging.ERROR)
    loop = asyncio.new_event_loop()
    try:
        with (
            tempfile.TemporaryDirectory() as folder,
            ph_meter_sim.running(None, "--signal", "--rate", "50") as endpoint,
        ):
            ours_settings = {
                "endpoint": endpoint,
                "fifoId": "bench-pipeline",
                "windowSize": 10,
                "csvPath": os.path.join(folder, "ours.csv"),
                "run_id": "bench",
                "duckdb_path": os.path.join(folder, "ours.duckdb"),
            }
            peer_settings = {
                **pipeline["payload"],
                **ours_settings,
                **sql_step,
                "step": "ph",
                "csvPath": os.path.join(folder, "peer.csv"),
                "duckdb_path": os.path.join(folder, "peer.duckdb"),
            }
            peer_sample = python_pipeline(loop, peer_settings)
            counter = iter(range(1, 1_000_000))

            def ours():
                for _ in runner.repetitions(
                    pipeline, 1, 0, {**ours_settings, "sample_id": next(counter)}
                ):
                    pass

            def peer():
                peer_sample(next(counter))

            ours()
            peer()
            ours_time, peer_time = interleaved(ours, peer, calls=20, repeats=7)
            steps = step_times(pipeline, ours_settings, 60)
            # Creating a DuckDB database instance (catalog, built-in functions, statically
            # linked extensions) with nothing on disk: each of the two DuckDB ops pays it once
            # per call, whoever calls DuckDB.
            instance = per_call(lambda: duckdb.connect(":memory:").close(), calls=20)
    finally:
        loop.close()

    where = ", ".join(f"{op} {format_seconds(t)}" for op, t in steps.items())
    return [
        Row(
            "demo pipeline, one sample through six ops",
            ours_time,
            "plain Python: asyncua, deque, csv, duckdb package",
            peer_time,
            target=0.3,
            note=f"ours {1 / ours_time:.1f} samples/s, plain Python {1 / peer_time:.1f} "
            f"samples/s; one sample of ours by step: {where}. Creating a DuckDB "
            f"instance alone takes {format_seconds(instance)}; the two per sample are "
            f"{2 * instance / peer_time:.2f} of the plain Python sample's time",
        )
    ]


if __name__ == "__main__":
    for row in bench():
        print(row)
