"""The demo pipeline (examples/demo.json), one sample at a time against the simulated meter:
opcua_ph_source → fifo_window_buffer → average → keys_into_row → csv_sink →
duckdb_checkpoint_cpp → duckdb_sql_cpp twice, run by flenmor's runner, beside the same pipeline
written in plain Python with asyncua, a deque, the csv module and the duckdb package. Both sides
connect to the meter and open the database file once per sample and per step, as the ops do.

Then the same pipeline with the store kept open (store_checkpoint and store_sql on one file
for the whole run) beside plain Python that keeps its DuckDB connection and its OPC UA client
open for the run; our opcua_ph_source still connects once per sample.
"""

import asyncio
import collections
import contextlib
import copy
import csv
import json
import logging
import math
import os
import statistics
import tempfile
import time

import duckdb
from bench_duckdb_checkpoint_cpp import python_checkpoint
from bench_opcua_ph_source import PH_NODE, TEMPERATURE_NODE, asyncua_sequence, open62541_open_reads
from bench_store_checkpoint import KeptOpenPeer

import velsarin._store as store
from flenmor import run, runner
from harness import ROOT, Row, format_seconds, interleaved, per_call
from labkit import ph_meter_sim


def python_pipeline(loop, settings, sql_steps, *, read_meter=None, database=None):
    """The pipeline's steps in plain Python, its SQL steps the (sql, out_table) pairs in
    sql_steps; returns the function that takes one sample. read_meter (a coroutine function
    giving pH and temperature) and database (a KeptOpenPeer) are what a run keeps open;
    without them the sample connects to the meter and opens the database file per step, as
    the ops do."""
    window = collections.deque(maxlen=settings["windowSize"])
    read_meter = read_meter or asyncua_sequence(settings["endpoint"])

    def sql(payload, statement, out_table):
        statement = statement.replace("{in_table}", payload["data_table"]).replace(
            "{out_table}", out_table
        )
        if database is None:
            with duckdb.connect(payload["duckdb_path"]) as con:
                con.execute(statement)
        else:
            database.con.execute(statement)
        payload["data_table"] = out_table

    def sample(sample_id):
        ph, temperature = loop.run_until_complete(read_meter())
        payload = dict(
            settings,
            sample_id=sample_id,
            sample_time=runner.utc_now(),
            values=[ph],
            opcua_sample={"pH": ph, "temperature": temperature, "timestamp": None},
        )
        window.append(ph)
        values = list(window)
        mean = sum(values) / len(values)
        se = math.sqrt(sum((x - mean) ** 2 for x in values) / len(values) / len(values))
        payload.update(
            window=values,
            stats={
                "sample_time": payload["sample_time"],
                "sample_id": sample_id,
                "mean": mean,
                "se": se,
                "standardError": se,
            },
            mean=mean,
            se=se,
            standardError=se,
        )
        new = not os.path.exists(settings["csvPath"]) or os.path.getsize(settings["csvPath"]) == 0
        with open(settings["csvPath"], "a", newline="") as f:
            writer = csv.writer(f)
            if new:
                writer.writerow(payload["stats"])
            writer.writerow(
                [repr(v) if isinstance(v, float) else v for v in payload["stats"].values()]
            )
        payload["status"] = "handled via csv://" + settings["csvPath"]
        if database is None:
            python_checkpoint(payload)
        else:
            database.checkpoint(payload)
        for statement, out_table in sql_steps:
            sql(payload, statement, out_table)
        return payload

    return sample


@contextlib.asynccontextmanager
async def asyncua_kept_open(endpoint):
    """A coroutine function reading pH and temperature on one asyncua client kept connected."""
    from asyncua import Client

    client = Client(endpoint)
    await client.connect()
    ph_node, temperature_node = client.get_node(PH_NODE), client.get_node(TEMPERATURE_NODE)

    async def read():
        return await ph_node.read_value(), await temperature_node.read_value()

    try:
        yield read
    finally:
        await client.disconnect()


def step_times(pipeline, overrides, samples):
    """Median seconds of each step of ours over samples samples, keyed by op (or Python
    step) name, "name (2)" for its second step in the pipeline."""
    times = collections.defaultdict(list)
    payload = None
    for i in range(samples):
        payload = runner.initial_payload(pipeline, overrides)
        payload["sample_id"] = 10_000 + i
        payload.setdefault("sample_time", runner.utc_now())
        seen = collections.Counter()
        for step in pipeline["steps"]:
            op, settings = step
            seen[op] += 1
            target = getattr(step, "function", None) or op
            start = time.perf_counter()
            run([(target, copy.deepcopy(settings))], payload)
            times[op if seen[op] == 1 else f"{op} ({seen[op]})"].append(time.perf_counter() - start)
    return {op: statistics.median(t) for op, t in times.items()}


STORE_OPS = {"duckdb_checkpoint_cpp": "store_checkpoint", "duckdb_sql_cpp": "store_sql"}


def with_store(document):
    """The pipeline file's content with its duckdb_checkpoint_cpp and duckdb_sql_cpp steps
    replaced by store_checkpoint and store_sql."""
    steps = [
        dict(step, op=STORE_OPS[step["op"]])
        if isinstance(step, dict) and step.get("op") in STORE_OPS
        else step
        for step in document["steps"]
    ]
    return {**document, "modules": [*document["modules"], "velsarin._store"], "steps": steps}


def bench():
    demo = ROOT / "examples" / "demo.json"
    pipeline = runner.load(demo)
    runner.prepare(pipeline)
    store_pipeline = runner.parse(
        json.dumps(with_store(json.loads(demo.read_text()))), f"{demo} (kept-open store)"
    )
    runner.prepare(store_pipeline)
    checkpoint_step = dict(pipeline["steps"])["duckdb_checkpoint_cpp"]
    sql_steps = [
        (s["sql"], s["out_table"]) for op, s in pipeline["steps"] if op == "duckdb_sql_cpp"
    ]
    logging.getLogger("asyncua").setLevel(logging.ERROR)
    loop = asyncio.new_event_loop()
    try:
        with (
            tempfile.TemporaryDirectory() as folder,
            ph_meter_sim.running(None, "--signal", "--rate", "50") as endpoint,
        ):

            def settings(side):
                return {
                    "endpoint": endpoint,
                    "fifoId": f"bench-{side}",
                    "windowSize": 10,
                    "csvPath": os.path.join(folder, f"{side}.csv"),
                    "run_id": "bench",
                    "duckdb_path": os.path.join(folder, f"{side}.duckdb"),
                }

            def peer_settings(side):
                return {**pipeline["payload"], **settings(side), **checkpoint_step}

            ours_settings = settings("ours")
            peer_sample = python_pipeline(loop, peer_settings("peer"), sql_steps)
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
            # linked extensions) with nothing on disk: each DuckDB op pays it once per call,
            # whoever calls DuckDB.
            instance = per_call(lambda: duckdb.connect(":memory:").close(), calls=20)

            # One run of ours, which keeps the store open until it ends; the peer keeps its
            # client and connection for as long.
            kept_settings = settings("ours-kept")
            kept_run = runner.repetitions(store_pipeline, None, 0, kept_settings)
            database = KeptOpenPeer(os.path.join(folder, "peer-kept.duckdb"))
            client = asyncua_kept_open(endpoint)
            try:
                read_meter = loop.run_until_complete(client.__aenter__())
                peer_kept_sample = python_pipeline(
                    loop,
                    peer_settings("peer-kept"),
                    sql_steps,
                    read_meter=read_meter,
                    database=database,
                )

                def ours_kept():
                    next(kept_run)

                def peer_kept():
                    peer_kept_sample(next(counter))

                ours_kept()
                peer_kept()
                ours_kept_time, peer_kept_time = interleaved(
                    ours_kept, peer_kept, calls=20, repeats=7
                )
                peer_reads = per_call(
                    lambda: loop.run_until_complete(read_meter()), calls=50, repeats=5
                )
            finally:
                kept_run.close()  # the run's end closes the store
                loop.run_until_complete(client.__aexit__(None, None, None))
                database.close()
            kept_steps = step_times(store_pipeline, kept_settings, 60)
            store.close_all()
            open_reads = open62541_open_reads(endpoint)
    finally:
        loop.close()

    duckdb_steps = sum(op.startswith("duckdb_") for op in steps)
    store_time = sum(t for op, t in kept_steps.items() if op.startswith("store_"))
    source = kept_steps["opcua_ph_source"]
    whole = sum(kept_steps.values())
    return [
        Row(
            "demo pipeline, one sample, store opened per step",
            ours_time,
            "plain Python: asyncua, deque, csv, duckdb package",
            peer_time,
            target=0.3,
            note=f"ours {1 / ours_time:.1f} samples/s, plain Python {1 / peer_time:.1f} "
            f"samples/s; one sample of ours by step: {by_step(steps)}. Creating a DuckDB "
            f"instance alone takes {format_seconds(instance)}; the {duckdb_steps} per sample "
            f"are {duckdb_steps * instance / peer_time:.2f} of the plain Python sample's time",
        ),
        Row(
            "demo pipeline, one sample, store kept open",
            ours_kept_time,
            "plain Python, duckdb connection and asyncua client kept open",
            peer_kept_time,
            target=0.7,
            note=f"ours {1 / ours_kept_time:.1f} samples/s, plain Python "
            f"{1 / peer_kept_time:.1f} samples/s. Of our sample's steps ({format_seconds(whole)}, "
            f"medians): opcua_ph_source {format_seconds(source)} ({source / whole:.0%}), of "
            f"which connecting and closing (all but the two reads, which take "
            f"{format_seconds(open_reads)} on a connection kept open) "
            f"{format_seconds(source - open_reads)} ({(source - open_reads) / whole:.0%}); the "
            f"store (store_checkpoint, store_sql twice) {format_seconds(store_time)} "
            f"({store_time / whole:.0%}); by step: {by_step(kept_steps)}. Plain Python's two "
            f"reads on its open asyncua client take {format_seconds(peer_reads)}",
        ),
    ]


def by_step(steps):
    return ", ".join(f"{op.rpartition(':')[2]} {format_seconds(t)}" for op, t in steps.items())


if __name__ == "__main__":
    for row in bench():
        print(row)
