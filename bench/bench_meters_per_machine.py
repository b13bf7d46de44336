"""How many pH meters `flenmor run` keeps on schedule at one sample per second each on this
machine, against plain Python doing the same work the way a Python user would write it.

Ours: a pipeline file with one instance per meter and the demo's six steps (opcua_ph_source,
fifo_window_buffer, average, csv_sink, duckdb_checkpoint_cpp, the duckdb_sql_cpp step that
builds "ph_readings"), run by `python -m flenmor run FILE --interval 1 --duration ... --json`:
a worker process per meter, and every op call opens its own OPC UA connection or DuckDB
database. The peer: a process per meter that keeps an asyncua Client and a duckdb connection
open for the run and, each second, reads pH and temperature, keeps a deque window, takes the
mean and standard error, appends a CSV row, stores the reading and the payload in one
transaction and rebuilds ph_readings with the same SQL.

Ours again with the store kept open ("ours, store kept open"): store_checkpoint and store_sql
in place of the two per-call DuckDB ops, so each worker opens its database file once for the
run; opcua_ph_source still connects once per sample. And with the meter's session kept open too
("ours, store and session kept open"): session_ph_source in place of opcua_ph_source, so each
worker connects once for the run, as the peer does.

A side keeps up with K meters when, over a trial, every meter takes a sample in every slot but
the last, misses none and starts each within LATE_LIMIT of its slot (ours as its runner counts
it: slots from its first repetition on, counted afresh after one that overran; the peer against
the common grid, its first slot included). K doubles from 2 while a side keeps up, then is
bisected. One simulator serves the K meters on the same cores: its CPU
is load on both sides, and is reported on its own.

    VELSARIN_BENCH_METER_SECONDS  seconds per trial (default 60)
    VELSARIN_BENCH_MAX_METERS     the highest K tried (default 128: a peer holds ~75 MB)
    VELSARIN_BENCH_METER_SIDES    the sides of ours to measure, by name, comma-separated
                                  (default all: "ours", "store", "session"); the peer always

`python bench/bench_meters_per_machine.py peer SETTINGS_JSON` is one peer process.
"""

import asyncio
import collections
import contextlib
import csv
import dataclasses
import datetime
import json
import logging
import math
import os
import pathlib
import resource
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import duckdb
import numpy as np
from bench_demo_pipeline import step_times, with_store
from bench_duckdb_checkpoint_cpp import DATA_CREATE, STATE_CREATE

import velsarin._session as session
import velsarin._store as store
from flenmor import runner
from harness import (
    ROOT,
    Row,
    child_environment,
    format_seconds,
    machine_cpu,
    per_call,
    process_cpu,
)
from labkit import ph_meter_sim

LATE_LIMIT = 0.1  # seconds a sample may start after its slot
CPU_METERS = 4  # the K at which CPU per sample is compared
STEPS = (
    "opcua_ph_source",
    "fifo_window_buffer",
    "average",
    "csv_sink",
    "duckdb_checkpoint_cpp",
    "duckdb_sql_cpp",
)
RUN_ID = "bench"
# Peers get the start time once all have connected; this leaves them time to read it.
PEER_START_MARGIN = 1.0
# Other processes of the machine compete with the trials: a trial waits until they use less
# than QUIET_CORES (at most QUIET_WAIT seconds), and is run again when they took more than
# DISTURBED of the machine's CPU during it.
QUIET_CORES = 0.2
QUIET_WAIT = 600
DISTURBED = 0.05
ATTEMPTS = 3
PEER_NAME = "plain Python: a process per meter, asyncua and duckdb kept open"


def node(meter, variable):
    return f"ns=2;s=MarleskMeter{meter:02d}.{variable}"


def demo_pipeline():
    """examples/demo.json with only its six steps named in STEPS (the first duckdb_sql_cpp)."""
    demo = json.loads((ROOT / "examples" / "demo.json").read_text(encoding="utf-8"))
    steps, ops = [], []
    for step in demo["steps"]:
        op = step if isinstance(step, str) else step.get("op")
        if op in STEPS and op not in ops:
            steps.append(step)
            ops.append(op)
    if tuple(ops) != STEPS:
        raise RuntimeError(f"examples/demo.json's steps changed: found {ops}")
    return demo, steps


def with_session(document):
    """The pipeline file's content with its opcua_ph_source step replaced by session_ph_source."""
    steps = [
        "session_ph_source" if step == "opcua_ph_source" else step for step in document["steps"]
    ]
    if steps == document["steps"]:
        raise RuntimeError("examples/demo.json's opcua_ph_source step is no longer a plain name")
    return {**document, "modules": [*document["modules"], "velsarin._session"], "steps": steps}


def plant(endpoint, meters, folder, kept_open=False, sessions=False):
    """Our pipeline file's content: an instance per meter, each with files of its own; with
    kept_open, store_checkpoint and store_sql in place of the per-call DuckDB ops; with
    sessions, session_ph_source in place of opcua_ph_source."""
    demo, steps = demo_pipeline()
    document = {
        "description": "bench_meters_per_machine",
        "modules": demo["modules"],
        "payload": {
            "endpoint": endpoint,
            "windowSize": demo["payload"]["windowSize"],
            "averageMethod": demo["payload"]["averageMethod"],
            "run_id": RUN_ID,
        },
        "steps": steps,
        "instances": [
            {
                "fifoId": f"meter{n:02d}",
                "phNode": node(n, "pH"),
                "temperatureNode": node(n, "temperature"),
                "csvPath": str(folder / f"ours{n:02d}.csv"),
                "duckdb_path": str(folder / f"ours{n:02d}.duckdb"),
            }
            for n in range(1, meters + 1)
        ],
    }
    document = with_store(document) if kept_open else document
    return with_session(document) if sessions else document


def peer_settings(endpoint, meter, folder):
    demo, steps = demo_pipeline()
    sql = next(s["settings"] for s in steps if not isinstance(s, str) and s["op"] == STEPS[-1])
    checkpoint = next(s for s in steps if not isinstance(s, str) and s["op"] == STEPS[-2])
    return {
        "endpoint": endpoint,
        "phNode": node(meter, "pH"),
        "temperatureNode": node(meter, "temperature"),
        "fifoId": f"meter{meter:02d}",
        "windowSize": demo["payload"]["windowSize"],
        "csvPath": str(folder / f"peer{meter:02d}.csv"),
        "duckdb_path": str(folder / f"peer{meter:02d}.duckdb"),
        "run_id": RUN_ID,
        **checkpoint["settings"],
        **sql,
    }


# ---- the peer process ----------------------------------------------------------------------


def open_database(settings):
    """The peer's DuckDB connection, kept open for the run, with its tables made, and the SQL
    that rebuilds ph_readings."""
    table = f"data_{settings['run_id']}_{settings['step']}"
    con = duckdb.connect(settings["duckdb_path"])
    con.execute(DATA_CREATE.format(table))
    con.execute(STATE_CREATE)
    sql = settings["sql"].replace("{in_table}", table).replace("{out_table}", settings["out_table"])
    return con, sql


def sample_payload(settings, sample_id, sample_time, ph, temperature, window):
    """The reading, the window's mean and standard error, in the payload that ours hold
    when they reach the checkpoint (the SQL step's settings come later)."""
    values = list(window)
    mean = sum(values) / len(values)
    se = math.sqrt(sum((x - mean) ** 2 for x in values) / len(values) / len(values))
    return dict(
        {k: v for k, v in settings.items() if k not in ("sql", "out_table")},
        sample_id=sample_id,
        sample_time=sample_time.isoformat(timespec="milliseconds"),
        values=[ph],
        opcua_sample={"pH": ph, "temperature": temperature, "timestamp": None},
        window=values,
        stats={"mean": mean, "se": se, "standardError": se},
        mean=mean,
        se=se,
        standardError=se,
    )


def checkpoint_on(con, payload):
    """bench_duckdb_checkpoint_cpp's python_checkpoint on a connection kept open: the reading
    and the payload as JSON in one transaction (the tables were made when it opened)."""
    values = payload.pop("values")
    column = np.fromiter(values, dtype=np.float64, count=len(values))
    rows = {  # noqa: F841  (scanned by name in the INSERT below)
        "idx": np.arange(column.size, dtype=np.int64),
        "value": column,
        "sample_id": np.full(column.size, payload["sample_id"], dtype=np.int64),
    }
    state = json.dumps(payload)
    table = f"data_{payload['run_id']}_{payload['step']}"
    con.execute("BEGIN TRANSACTION")
    con.execute(f"INSERT INTO {table} SELECT * FROM rows")
    con.execute(
        "INSERT INTO pipeline_state VALUES (?, ?, ?, ?, ?)",
        [payload["run_id"], payload["step"], payload["duckdb_path"], table, state],
    )
    con.execute("COMMIT")
    payload["data_table"] = table


async def peer(settings):
    """One meter in plain Python: connects, says "ready", reads "START SECONDS" on standard
    input, samples on the slots START + n until SECONDS have passed, and prints
    {"taken": N, "max_late_s": S, "cpu_s": its CPU seconds from the start on}."""
    from asyncua import Client

    # duckdb scans the dict of numpy arrays in checkpoint_on through pandas, which it imports
    # on first use (half a second of CPU): imported before the start, as ours import their
    # modules before theirs, so that it does not land on every peer's first slot at once.
    with contextlib.suppress(ImportError):
        import pandas  # noqa: F401

    logging.getLogger("asyncua").setLevel(logging.ERROR)
    window = collections.deque(maxlen=settings["windowSize"])
    taken, max_late = 0, 0.0
    async with Client(settings["endpoint"]) as client:
        ph_node = client.get_node(settings["phNode"])
        temperature_node = client.get_node(settings["temperatureNode"])
        con, sql = open_database(settings)
        with con, open(settings["csvPath"], "a", newline="") as rows:
            writer = csv.writer(rows)
            writer.writerow(["mean", "se", "standardError"])
            print("ready", flush=True)
            # In a thread: the client's own tasks keep running while the others connect.
            line = await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
            start, seconds = map(float, line.split())
            cpu = time.process_time()
            n = 0
            while n < seconds:
                slot = start + n
                now = time.monotonic()
                if now >= start + seconds:
                    break
                if now < slot:
                    await asyncio.sleep(slot - now)
                max_late = max(max_late, time.monotonic() - slot)
                n += 1
                sample_time = datetime.datetime.now(datetime.timezone.utc)
                ph = await ph_node.read_value()
                temperature = await temperature_node.read_value()
                window.append(ph)
                payload = sample_payload(settings, n, sample_time, ph, temperature, window)
                mean, se = payload["mean"], payload["se"]
                writer.writerow([repr(mean), repr(se), repr(se)])
                rows.flush()
                payload["status"] = "handled via csv://" + settings["csvPath"]
                checkpoint_on(con, payload)
                con.execute(sql)
                taken += 1
            cpu = time.process_time() - cpu
    print(json.dumps({"taken": taken, "max_late_s": max_late, "cpu_s": cpu}), flush=True)


# ---- trials --------------------------------------------------------------------------------


@dataclasses.dataclass
class Trial:
    side: str  # a key of SIDES
    meters: int
    seconds: float
    taken: list  # per meter
    missed: int
    max_late: float
    cpu: float  # seconds of CPU of the side's processes, the simulator's excluded
    sampling_cpu: float | None  # of the peers from their start on (None for ours)
    simulator_cpu: float
    other_cpu: float  # of the other processes of the machine, which the trial competed with
    wall: float  # seconds the trial took, starting the processes included
    problem: str | None = None  # why a meter did not come to its end
    attempts: int = 1  # how often it was run (see logged_trial)

    @property
    def samples(self):
        return sum(self.taken)

    @property
    def kept_up(self):
        return (
            self.problem is None
            and len(self.taken) == self.meters
            and min(self.taken) >= self.seconds - 1
            and self.missed == 0
            and self.max_late <= LATE_LIMIT
        )

    def text(self):
        if not self.taken:
            return f"failed: {self.problem}"
        verdict = "kept up" if self.kept_up else "fell behind"
        text = (
            f"{verdict} (taken {min(self.taken)}..{max(self.taken)} per meter, missed "
            f"{self.missed}, max late {self.max_late * 1000:.0f} ms; CPU {self.cpu:.1f} s, "
            f"simulator {self.simulator_cpu:.1f} s, other processes {self.other_cpu:.1f} s)"
        )
        return text if self.problem is None else f"{text}: {self.problem}"


def _children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def _tail(text, lines=5):
    return " | ".join(text.strip().splitlines()[-lines:])


def _start_up_allowance(meters):
    # Each process imports asyncua or the ops and connects before the first slot.
    return 120 + 3 * meters


def run_ours(endpoint, meters, seconds, folder, kept_open=False, sessions=False):
    """[(taken, missed, max late, None)] per meter and a problem text (None when all were
    done)."""
    path = folder / "plant.json"
    document = plant(endpoint, meters, folder, kept_open, sessions)
    path.write_text(json.dumps(document, indent=1), encoding="utf-8")
    command = [
        *(sys.executable, "-m", "flenmor", "run", str(path)),
        *("--interval", "1", "--duration", f"{seconds:g}s", "--json"),
        # a failed sample counts as missed rather than ending the meter's run
        *("--on-error", "skip", "--progress-every", "3600"),
    ]
    try:
        result = subprocess.run(
            command,
            capture_output=True,
            text=True,
            env=child_environment(),
            timeout=seconds + _start_up_allowance(meters),
        )
    except subprocess.TimeoutExpired:
        return [], "flenmor run did not end in time"
    try:
        found = json.loads(result.stdout)["instances"]
    except (ValueError, KeyError):
        return [], f"exit status {result.returncode}: {_tail(result.stderr)}"
    problems = [f"{i['instance']}: {i['status']}" for i in found if i["status"] != "done"]
    return (
        [(i["taken"], i["missed"], i["max_late_s"], None) for i in found],
        "; ".join(problems) or None,
    )


def run_peers(endpoint, meters, seconds, folder):
    """The same as run_ours for K peer processes started on one common slot grid, with each
    peer's CPU seconds from the start on in place of None."""
    processes = []
    with tempfile.TemporaryFile("w+") as errors:
        # Kills them all should one hang; the reads below then end.
        deadline = threading.Timer(
            seconds + _start_up_allowance(meters), lambda: [p.kill() for p in processes]
        )
        deadline.start()
        try:
            for meter in range(1, meters + 1):
                settings = json.dumps(peer_settings(endpoint, meter, folder))
                processes.append(
                    subprocess.Popen(
                        [sys.executable, __file__, "peer", settings],
                        stdin=subprocess.PIPE,
                        stdout=subprocess.PIPE,
                        stderr=errors,
                        text=True,
                        env=child_environment(),
                    )
                )
            ready = [p.stdout.readline().strip() == "ready" for p in processes]
            if all(ready):
                start = time.monotonic() + PEER_START_MARGIN
                for p in processes:
                    p.stdin.write(f"{start!r} {seconds!r}\n")
                    p.stdin.flush()
            for p in processes:
                with contextlib.suppress(BrokenPipeError):
                    p.stdin.close()
            ends = [p.stdout.readline() for p in processes]
            codes = [p.wait() for p in processes]
        finally:
            deadline.cancel()
            for p in processes:
                if p.poll() is None:
                    p.kill()
                    p.wait()
                p.stdout.close()
        errors.seek(0)
        error_text = errors.read()
    if not all(ready):
        return [], f"{ready.count(False)} peers did not connect: {_tail(error_text)}"
    found, failed = [], 0
    for end, code in zip(ends, codes, strict=True):
        if code != 0 or not end.strip():
            failed += 1
            continue
        result = json.loads(end)
        found.append((result["taken"], 0, result["max_late_s"], result["cpu_s"]))
    problem = f"{failed} peers failed: {_tail(error_text)}" if failed else None
    return found, problem


def run_ours_kept_open(endpoint, meters, seconds, folder):
    return run_ours(endpoint, meters, seconds, folder, kept_open=True)


def run_ours_all_kept_open(endpoint, meters, seconds, folder):
    return run_ours(endpoint, meters, seconds, folder, kept_open=True, sessions=True)


KEPT_OPEN = "ours, store kept open"
ALL_KEPT_OPEN = "ours, store and session kept open"
SIDES = {
    "ours": run_ours,
    KEPT_OPEN: run_ours_kept_open,
    ALL_KEPT_OPEN: run_ours_all_kept_open,
    "peer": run_peers,
}
SIDE_NAMES = {"ours": "ours", "store": KEPT_OPEN, "session": ALL_KEPT_OPEN}


@contextlib.contextmanager
def simulator(meters):
    """The simulator's process and endpoint, serving meters meters; always stopped."""
    process, endpoint = ph_meter_sim.start(None, "--meters", str(meters), "--signal")
    try:
        yield process, endpoint
    finally:
        ph_meter_sim.stop(process)


def trial(side, meters, seconds):
    with tempfile.TemporaryDirectory() as folder, simulator(meters) as (process, endpoint):
        # The simulator is started before and stopped after: its CPU stays out of ours.
        simulator_before, before = process_cpu(process.pid), _children_cpu()
        machine_before, own_before = machine_cpu(), time.process_time()
        began = time.monotonic()
        found, problem = SIDES[side](endpoint, meters, seconds, pathlib.Path(folder))
        cpu = _children_cpu() - before
        simulator_cpu = process_cpu(process.pid) - simulator_before
        own = time.process_time() - own_before
        other_cpu = max(0.0, machine_cpu() - machine_before - cpu - simulator_cpu - own)
        wall = time.monotonic() - began
    return Trial(
        side,
        meters,
        seconds,
        [taken for taken, *_ in found],
        sum(missed for _, missed, *_ in found),
        max((late for _, _, late, _ in found), default=0.0),
        cpu,
        None if side != "peer" else sum(cpu for *_, cpu in found),
        simulator_cpu,
        other_cpu,
        wall,
        problem,
    )


def _say(text):
    print(f"  meters_per_machine: {text}", flush=True)


def wait_for_quiet(limit=QUIET_WAIT):
    """Waits, up to limit seconds, until the other processes of the machine use less than
    QUIET_CORES: a trial measures what the machine has left."""
    deadline = time.monotonic() + limit
    waiting = False
    while time.monotonic() < deadline:
        before = machine_cpu()
        time.sleep(2)
        busy = (machine_cpu() - before) / 2
        if busy < QUIET_CORES:
            return
        if not waiting:
            _say(f"other processes keep {busy:.1f} cores busy: waiting for them")
            waiting = True
    _say(f"still busy after {limit:.0f} s: going on")


def logged_trial(side, meters, seconds, trials):
    """A trial, tried again (up to ATTEMPTS in all) when other processes took more than
    DISTURBED of the machine's CPU in it; the least disturbed one counts."""
    found = []
    for _ in range(ATTEMPTS):
        wait_for_quiet()
        _say(f"{side}, {meters} meters for {seconds:g} s ...")
        found.append(trial(side, meters, seconds))
        _say(f"{side}, {meters} meters: {found[-1].text()}")
        cores = os.cpu_count()
        if found[-1].other_cpu <= DISTURBED * found[-1].wall * cores:
            break
        _say(f"other processes took more than {DISTURBED:.0%} of the CPU: trying again")
    best = min(found, key=lambda t: t.other_cpu / t.wall)
    best.attempts = len(found)
    trials.append(best)
    return best


def most_meters(side, seconds, limit, trials):
    """The most meters side keeps up with (K doubled from 2, then bisected), up to limit."""
    good, bad = 0, limit + 1
    meters = min(2, limit)
    while True:
        if logged_trial(side, meters, seconds, trials).kept_up:
            good = meters
            if meters == limit:
                break
            meters = min(2 * meters, limit)
        else:
            bad = meters
            break
    while bad - good > 1:
        meters = (good + bad) // 2
        if logged_trial(side, meters, seconds, trials).kept_up:
            good = meters
        else:
            bad = meters
    return good


def cpu_per_sample(side, meters, seconds, trials):
    """CPU seconds per sample of side and of the simulator, at meters meters, over a trial of
    seconds. Starting the processes is left out: the peers count their CPU from the start on;
    ours, whose workers cannot, less a trial of a single slot (the peers' imports vary too much
    from one start to the next for that)."""
    long = next(
        (t for t in trials if (t.side, t.meters, t.seconds) == (side, meters, seconds)), None
    )
    if long is None:
        long = logged_trial(side, meters, seconds, trials)
    simulator_cpu = long.simulator_cpu / long.samples
    if long.sampling_cpu is not None:
        return long.sampling_cpu / long.samples, simulator_cpu
    short = logged_trial(side, meters, 1, trials)
    if long.samples <= short.samples or long.cpu <= short.cpu:
        raise RuntimeError(f"{side}: a {seconds:g} s trial took no more than one of 1 s")
    return (long.cpu - short.cpu) / (long.samples - short.samples), simulator_cpu


# ---- where one sample of ours goes ---------------------------------------------------------


def duckdb_kept_open(endpoint, folder, samples):
    """Median seconds of the peer's DuckDB work of one sample (checkpoint_on, then the
    ph_readings SQL) on its connection kept open."""
    settings = peer_settings(endpoint, 1, folder)
    window = collections.deque(maxlen=settings["windowSize"])
    times = []
    con, sql = open_database(settings)
    with con:
        for n in range(1, samples + 1):
            window.append(7.0 + n / 1000)
            now = datetime.datetime.now(datetime.timezone.utc)
            payload = sample_payload(settings, n, now, window[-1], 21.5, window)
            start = time.perf_counter()
            checkpoint_on(con, payload)
            con.execute(sql)
            times.append(time.perf_counter() - start)
    return statistics.median(times[3:])  # the first imports pandas


def single_meter_steps(endpoint, folder, samples, kept_open, sessions=False):
    """Each step's median seconds for one meter in this process, and the CPU seconds of a
    sample."""
    single = plant(endpoint, 1, folder, kept_open, sessions)
    overrides = single.pop("instances")[0]
    if kept_open:
        overrides["duckdb_path"] = str(folder / f"kept_open{'_session' * sessions}.duckdb")
    pipeline = runner.parse(json.dumps(single), "bench_meters_per_machine")
    runner.prepare(pipeline)
    try:
        step_times(pipeline, overrides, 3)  # warm-up
        cpu = time.process_time()
        steps = step_times(pipeline, overrides, samples)
        cpu = (time.process_time() - cpu) / samples
    finally:
        store.close_all()
        session.close_all()
    return steps, cpu, overrides["duckdb_path"]


@dataclasses.dataclass
class OneMeter:
    """Where one sample goes, one meter in one process with no other load."""

    steps: dict  # side: {op: median seconds}
    cpu: dict  # side: CPU seconds of a sample in the process
    open_close: float  # one DuckDB open and close of the pipeline's file
    open_reads: float  # two reads on an OPC UA connection kept open (C++)
    peer_duckdb: float  # the peer's DuckDB work on its connection kept open


def where_ours_goes(sides, samples=50):
    """One meter, one process, no other load: each step's median seconds and the CPU seconds
    of a sample for each of our sides; one DuckDB open and close of the pipeline's file, two
    reads on an OPC UA connection kept open, and the peer's DuckDB work on a connection kept
    open."""
    from bench_opcua_ph_source import open62541_open_reads

    settings = {"ours": (False, False), KEPT_OPEN: (True, False), ALL_KEPT_OPEN: (True, True)}
    wait_for_quiet()
    with tempfile.TemporaryDirectory() as folder, simulator(1) as (_, endpoint):
        folder = pathlib.Path(folder)
        steps, cpu, database = {}, {}, None
        for side in sides:
            steps[side], cpu[side], database = single_meter_steps(
                endpoint, folder, samples, *settings[side]
            )
        if "ours" not in sides:  # a file as the per-call ops leave it
            database = single_meter_steps(endpoint, folder, 3, False)[2]
        return OneMeter(
            steps,
            cpu,
            per_call(lambda: duckdb.connect(database).close(), calls=20, repeats=5),
            open62541_open_reads(endpoint),
            duckdb_kept_open(endpoint, folder, samples),
        )


# ---- the benchmark -------------------------------------------------------------------------


def chosen_sides():
    """Our sides named by VELSARIN_BENCH_METER_SIDES (all by default), in SIDES' order."""
    names = os.environ.get("VELSARIN_BENCH_METER_SIDES", ",".join(SIDE_NAMES)).split(",")
    unknown = [n for n in names if n.strip() not in SIDE_NAMES]
    if unknown or not names:
        raise ValueError(
            f"VELSARIN_BENCH_METER_SIDES names {', '.join(unknown) or 'nothing'}: give one or "
            f"more of {', '.join(SIDE_NAMES)}, comma-separated"
        )
    picked = {SIDE_NAMES[n.strip()] for n in names}
    return [side for side in SIDES if side in picked]


def bench():
    seconds = float(os.environ.get("VELSARIN_BENCH_METER_SECONDS", "60"))
    limit = int(os.environ.get("VELSARIN_BENCH_MAX_METERS", "128"))
    if seconds < 3 or limit < 1:
        raise ValueError("VELSARIN_BENCH_METER_SECONDS must be 3 or more, MAX_METERS 1 or more")
    ours_sides = chosen_sides()
    sides = [*ours_sides, "peer"]
    if (
        "--meters"
        not in subprocess.run(
            [str(ph_meter_sim.binary()), "--help"], capture_output=True, text=True
        ).stdout
    ):
        raise RuntimeError(f"{ph_meter_sim.binary()} has no --meters: rebuild it")
    cores = os.cpu_count()
    trials = []
    most = {side: most_meters(side, seconds, limit, trials) for side in sides}
    cpu_meters = max(1, min(CPU_METERS, *most.values()))
    cpu = {side: cpu_per_sample(side, cpu_meters, seconds, trials) for side in sides}
    one = where_ours_goes(ours_sides)

    def by_step(found):
        return ", ".join(f"{op} {format_seconds(t)}" for op, t in found.items())

    tried = "; ".join(
        f"{side} K = "
        + ", ".join(str(t.meters) for t in trials if t.side == side and t.seconds == seconds)
        for side in sides
    )

    def meters_text(side):
        capped = " (the upper bound tried)" if most[side] == limit else ""
        return f"{most[side]}{capped}"

    def busy(side):
        # the share of the cores that the side's meters keep busy on average at its limit
        return f"{most[side] * cpu[side][0] / cores:.0%}"

    def inverse(meters):
        return 1 / meters if meters else math.inf

    def one_meter(side):
        steps = one.steps[side]
        sample = sum(steps.values())
        return (
            (
                f"One meter in one process: a sample takes {format_seconds(sample)} "
                f"({by_step(steps)}; {format_seconds(one.cpu[side])} CPU in the process)"
            ),
            steps,
            sample,
        )

    def bound(side):
        text, steps, sample = one_meter(side)
        if side == "ours":
            opens = 2 * one.open_close  # duckdb_checkpoint_cpp and duckdb_sql_cpp each open it
            databases = steps["duckdb_checkpoint_cpp"] + steps["duckdb_sql_cpp"]
            return (
                f"{text}; the two DuckDB ops take {format_seconds(databases)} "
                f"({databases / sample:.0%} of the sample), of which opening and closing the "
                f"DuckDB file (one open per op) takes {format_seconds(opens)} "
                f"({opens / sample:.0%})"
            )
        databases = steps["store_checkpoint"] + steps["store_sql"]
        return f"{text}; the two store ops take {format_seconds(databases)}"

    source = {
        "ours": "opcua_ph_source (a session per sample)",
        KEPT_OPEN: "opcua_ph_source (a session per sample)",
        ALL_KEPT_OPEN: "session_ph_source (a session kept open)",
    }
    what = {
        "ours": "the per-call ops",
        KEPT_OPEN: "store_checkpoint and store_sql in place of the per-call DuckDB ops",
        ALL_KEPT_OPEN: (
            "store_checkpoint, store_sql and session_ph_source in place of the per-call ops"
        ),
    }
    common = (
        f"every sample started within {LATE_LIMIT * 1000:.0f} ms of its slot for {seconds:g} "
        f"s; the ratio is plain Python's meters over ours; tried {tried}. At their limits the "
        "meters keep "
        + ", ".join(f"{busy(side)} ({side})" for side in sides)
        + " of the cores busy on average (meters x CPU per sample): all meters share the "
        "slots, so each second's work arrives at once and the lateness of the last one "
        "started bounds every side. The simulator serving the meters runs on the same cores; "
        "other processes of the machine used at most "
        f"{max(t.other_cpu for t in trials):.1f} s of CPU during a trial "
        f"({sum(t.attempts - 1 for t in trials)} trials run again for them). Plain Python's "
        f"DuckDB work of a sample on its connection kept open takes "
        f"{format_seconds(one.peer_duckdb)}; two reads on an OPC UA connection kept open "
        f"(C++) {format_seconds(one.open_reads)}"
    )
    rows = []
    for side in ours_sides:
        label = "" if side == "ours" else f", {side[len('ours, ') :]}"
        rows.append(
            Row(
                f"CPU per sample{label}, {cpu_meters} meters at 1 sample/s",
                cpu[side][0],
                PEER_NAME,
                cpu["peer"][0],
                note=(
                    f"{what[side]}; CPU of the side's processes per sample over a {seconds:g} "
                    "s trial, starting them left out (ours: the CPU of the run, its runner's "
                    "included, less that of a run of one slot; plain Python: each process's "
                    "CPU from the start on); the simulator's own CPU per sample, not counted "
                    f"above: {format_seconds(cpu[side][1])} serving {source[side]}, "
                    f"{format_seconds(cpu['peer'][1])} serving plain Python (reads on open "
                    "sessions)"
                ),
            )
        )
        rows.append(
            Row(
                f"meters on schedule at 1 sample/s{label}, {cores} cores (1 / meters)",
                inverse(most[side]),
                PEER_NAME,
                inverse(most["peer"]),
                target=None if side == "ours" else 1.0,
                note=(
                    f"flenmor run with {what[side]} keeps {meters_text(side)} meters on "
                    f"schedule, plain Python {meters_text('peer')} ({common}). {bound(side)}"
                ),
            )
        )
    return rows


if __name__ == "__main__":
    if sys.argv[1:2] == ["peer"]:
        asyncio.run(peer(json.loads(sys.argv[2])))
    else:
        for row in bench():
            print(row)
