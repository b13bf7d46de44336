"""store_checkpoint, which keeps its database open for the process, against

- duckdb_checkpoint_cpp, the same checkpoint opening and closing the file on every call;
- the duckdb package on a connection kept open, doing the same transaction from Python;
- four processes of the duckdb package writing into one DuckLake on PostgreSQL, as four of
  store_checkpoint do (bench/lake_writer_timed.py), with the same DuckLake settings, ATTACH
  options and whole-checkpoint retries.

`python bench/bench_store_checkpoint.py sweep [COUNT [WAIT,BACKOFF,RETRIES ...]]` measures our
four lake writers under other DuckLake retry settings (set through store_sql over those compiled
in) instead: by default each of SWEEP.
VELSARIN_BENCH_LAKE_CHECKPOINTS (default 1000) is the number of checkpoints each lake writer
makes.
"""

import contextlib
import dataclasses
import itertools
import json
import os
import pathlib
import re
import statistics
import subprocess
import sys
import tempfile
import time

import duckdb
from bench_duckdb_checkpoint_cpp import DATA_CREATE, STATE_CREATE, content, remove_database

import flenmor
import velsarin._drovakis  # noqa: F401
import velsarin._store as store
from harness import ROOT, Row, child_environment, format_seconds, interleaved
from labkit import postgres_cluster

HERE = pathlib.Path(__file__).resolve().parent
WRITER = HERE / "lake_writer_timed.py"
EXTENSIONS = ROOT / ".deps" / "duckdb-ext" / "duckdb_ext" / "extensions"
LAKE_CHECKPOINTS = int(os.environ.get("VELSARIN_BENCH_LAKE_CHECKPOINTS", "1000"))
LAKE_WRITERS = 4
VALUES = 10


def compiled_lake_settings():
    """native/tablestore/lake.cpp's retry_settings and native/tablestore/store_checkpoint.cpp's lake_attempts, as the
    sources hold them (the build is taken to be up to date): the peer uses the same."""
    lake = (ROOT / "store" / "lake.cpp").read_text()
    literal = re.search(r"retry_settings\[\]\s*=\s*((?:\s*\"[^\"]*\")+)\s*;", lake).group(1)
    settings = "".join(re.findall(r"\"([^\"]*)\"", literal))
    checkpoint = (ROOT / "store" / "store_checkpoint.cpp").read_text()
    attempts = int(re.search(r"lake_attempts\s*=\s*(\d+)", checkpoint).group(1))
    return settings, attempts


class KeptOpenPeer:
    """The checkpoint from Python on one duckdb connection kept open: one transaction with the
    two CREATE IF NOT EXISTS, the rows as one INSERT of the list and the JSON state row."""

    def __init__(self, path):
        self.path = path
        self.con = duckdb.connect(path)

    def checkpoint(self, payload):
        values = payload.pop("values")
        state = json.dumps(payload)
        run_id, step = payload["run_id"], payload.get("step", "C")
        table = f"data_{run_id}_{step}"
        con = self.con
        con.execute("BEGIN TRANSACTION")
        try:
            con.execute(DATA_CREATE.format(table))
            con.execute(
                f"INSERT INTO {table} SELECT i - 1, v, $2 "
                "FROM unnest($1::DOUBLE[]) WITH ORDINALITY AS u(v, i)",
                [values, payload.get("sample_id", 0)],
            )
            con.execute(STATE_CREATE)
            con.execute(
                "INSERT INTO pipeline_state VALUES (?, ?, ?, ?, ?)",
                [run_id, step, self.path, table, state],
            )
            con.execute("COMMIT")
        except BaseException:
            with contextlib.suppress(duckdb.Error):  # a failed COMMIT has ended it already
                con.execute("ROLLBACK")
            raise
        payload["duckdb_path"], payload["data_table"] = self.path, table

    def close(self):
        self.con.close()


def local_rows():
    values = [7.0 + i / 1000 for i in range(VALUES)]
    with tempfile.TemporaryDirectory() as folder:
        paths = {side: os.path.join(folder, f"{side}.duckdb") for side in ("ours", "op", "peer")}

        def payload(side):
            return {"run_id": "r1", "duckdb_path": paths[side], "values": values, "sample_id": 3}

        def ours():
            flenmor.call("store_checkpoint", payload("ours"))

        def op():
            flenmor.call("duckdb_checkpoint_cpp", payload("op"))

        # The same first checkpoint on each side stores the same.
        peer = KeptOpenPeer(paths["peer"])
        ours(), op(), peer.checkpoint(payload("peer"))
        peer.close()
        store.close_all()
        assert content(paths["ours"]) == content(paths["op"]) == content(paths["peer"])
        for path in paths.values():
            remove_database(path)

        peer = KeptOpenPeer(paths["peer"])
        try:
            ours(), op()  # opened before the timing
            ours_op, op_s = interleaved(ours, op, calls=20, repeats=7)
            ours_py, peer_s = interleaved(
                ours, lambda: peer.checkpoint(payload("peer")), calls=200, repeats=7
            )
        finally:
            peer.close()
            store.close_all()
    return [
        Row(
            f"checkpoint of {VALUES} values, file kept open",
            ours_op,
            "duckdb_checkpoint_cpp (opens per call)",
            op_s,
            note=f"{1 / ours_op:.0f} calls/s against {1 / op_s:.0f} calls/s",
        ),
        Row(
            f"checkpoint of {VALUES} values, file kept open",
            ours_py,
            "duckdb package, connection kept open",
            peer_s,
            target=1.0,
            note=f"{1 / ours_py:.0f} calls/s against {1 / peer_s:.0f} calls/s",
        ),
    ]


@dataclasses.dataclass
class LakeRun:
    seconds: list  # of every checkpoint written, all writers
    elapsed: float  # from the first writer's start to the last one's end
    gave_up: int
    retries: int | None  # the peer's attempts past the first; None for ours
    losses: list  # each writer's last checkpoint that gave up: "sample id: error"

    @property
    def per_checkpoint(self):
        """Seconds per checkpoint of all writers together: 1 / throughput."""
        return self.elapsed / len(self.seconds)

    def percentile(self, p):
        return statistics.quantiles(self.seconds, n=100, method="inclusive")[p - 1]

    def summary(self):
        retried = "" if self.retries is None else f", {self.retries} retries"
        return (
            f"{1 / self.per_checkpoint:.0f} checkpoints/s, p50 "
            f"{format_seconds(statistics.median(self.seconds))}, p99 "
            f"{format_seconds(self.percentile(99))}, {self.gave_up} gave up{retried}"
        )


@contextlib.contextmanager
def environment(settings):
    """os.environ with settings while inside (libpq reads the password there)."""
    before = {k: os.environ.get(k) for k in settings}
    os.environ.update(settings)
    try:
        yield
    finally:
        for k, v in before.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


def lake_rows_written(server, path, data_path):
    """(rows per writer's data table, pipeline_state rows) of the lake, read by the duckdb
    package."""
    with environment(server.env()), duckdb.connect() as con:
        con.execute(f"SET extension_directory = '{EXTENSIONS}'")
        con.execute("SET autoinstall_known_extensions = false")
        con.execute("LOAD postgres; LOAD ducklake")
        con.execute(f"ATTACH '{path}' AS lake (DATA_PATH '{data_path}', READ_ONLY)")
        tables = [
            con.execute(f"SELECT count(*) FROM lake.data_plant_meter{w}").fetchone()[0]
            for w in range(1, LAKE_WRITERS + 1)
        ]
        return tables, con.execute("SELECT count(*) FROM lake.pipeline_state").fetchone()[0]


def lake_run(server, side, count, settings, attempts):
    """LAKE_WRITERS processes of side ("ours" or "peer") making count checkpoints each into a
    new lake in a new database of server, all started together once each has attached and
    made a first checkpoint alone: four first checkpoints at once race to make the catalog's
    tables, which store_checkpoint settles by trying again, and that race is not what is
    measured here."""
    path = f"ducklake:postgres:{server.create_database()}"
    env = child_environment(**server.env())
    with tempfile.TemporaryDirectory() as folder, contextlib.ExitStack() as stack:
        data_path = os.path.join(folder, "data")
        writers = []
        # One after the other: the first makes the lake, which later ones find.
        for w in range(1, LAKE_WRITERS + 1):
            args = (side, path, data_path, w, count, VALUES, settings, attempts)
            errors = stack.enter_context(tempfile.TemporaryFile("w+"))
            process = subprocess.Popen(
                [sys.executable, str(WRITER), *map(str, args)],
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                stderr=errors,
                text=True,
                env=env,
            )
            stack.callback(process.kill)  # nothing when it has ended
            writers.append((process, errors))
            if process.stdout.readline().strip() != "ready":
                errors.seek(0)
                raise RuntimeError(f"lake writer {w} ({side}) did not start: {errors.read()}")
        # Each first checkpoint alone, then all at once.
        for w, (process, errors) in enumerate(writers, 1):
            process.stdin.write("warm\n")
            process.stdin.flush()
            if process.stdout.readline().strip() != "warm":
                errors.seek(0)
                raise RuntimeError(f"lake writer {w} ({side}) failed: {errors.read()}")
        for process, _ in writers:
            process.stdin.write("go\n")
            process.stdin.flush()
        results = []
        for w, (process, errors) in enumerate(writers, 1):
            out, _ = process.communicate(timeout=3600)
            if process.returncode != 0:
                errors.seek(0)
                raise RuntimeError(f"lake writer {w} ({side}) failed: {errors.read()}")
            results.append(json.loads(out.splitlines()[-1]))
        written = [len(r["seconds"]) + 1 for r in results]  # and checkpoint 0
        tables, states = lake_rows_written(server, path, data_path)
        assert tables == [VALUES * n for n in written] and states == sum(written), (
            f"{side}: {written} checkpoints written, the lake holds {tables} rows and "
            f"{states} states"
        )
    return LakeRun(
        seconds=[s for r in results for s in r["seconds"]],
        elapsed=max(r["end"] for r in results) - min(r["start"] for r in results),
        gave_up=sum(r["gave_up"] for r in results),
        retries=None if side == "ours" else sum(r["retries"] for r in results),
        losses=[r["last_loss"] for r in results if r["last_loss"]],
    )


def lake_row(count):
    settings, attempts = compiled_lake_settings()
    with postgres_cluster.running() as server:
        peer = lake_run(server, "peer", count, settings, attempts)
        ours = lake_run(server, "ours", count, "", attempts)
    return Row(
        f"{LAKE_WRITERS} writers x {count:,} checkpoints of {VALUES} values, PostgreSQL lake",
        ours.per_checkpoint,
        f"duckdb package, {LAKE_WRITERS} processes",
        peer.per_checkpoint,
        target=1.0,
        note=f"seconds per checkpoint of all writers together (1 / throughput); ours "
        f"{ours.summary()}; duckdb package {peer.summary()} (both: {settings.strip()} "
        f"{attempts} attempts a checkpoint)",
    )


def bench():
    return [*local_rows(), lake_row(LAKE_CHECKPOINTS)]


# DuckLake's retry settings tried by `sweep`: wait (ms), backoff, max retry count.
SWEEP = list(itertools.product((5, 20, 50), (1.5, 2), (20, 50)))


def sweep(count, grid=SWEEP):
    """Our four lake writers under each (wait ms, backoff, max retry count) of grid, one line
    each."""
    _, attempts = compiled_lake_settings()
    print(f"{LAKE_WRITERS} writers x {count} checkpoints, {attempts} attempts (compiled in)")
    with postgres_cluster.running() as server:
        for wait, backoff, retries in grid:
            settings = (
                f"SET ducklake_max_retry_count = {retries}; SET ducklake_retry_wait_ms = {wait}; "
                f"SET ducklake_retry_backoff = {backoff};"
            )
            started = time.monotonic()
            run = lake_run(server, "ours", count, settings, 0)
            print(
                f"wait {wait} ms, backoff {backoff}, max retries {retries}: {run.summary()} "
                f"({time.monotonic() - started:.0f} s)",
                *(f"\n  last loss of a writer, {loss}" for loss in run.losses),
                flush=True,
            )


if __name__ == "__main__":
    if sys.argv[1:2] == ["sweep"]:
        # sweep [COUNT [WAIT,BACKOFF,RETRIES ...]]
        grid = [
            (int(wait), float(backoff), int(retries))
            for wait, backoff, retries in (arg.split(",") for arg in sys.argv[3:])
        ] or SWEEP
        sweep(int(sys.argv[2]) if len(sys.argv) > 2 else LAKE_CHECKPOINTS, grid)
    else:
        for row in bench():
            print(row)
