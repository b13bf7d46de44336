"""`flenmor view PATH... [--run RUN]`: the live view's page (flenmor.serve) for runs that a
store holds: database files (a plant writes one per meter) or one lake ("ducklake:...").

Every checkpoint's whole payload is a row of pipeline_state. Each (run_id, step) of the chosen
run that holds checkpoints is an instance with a chart of its own (flenmor.live.StoredRun), its
values picked from the payloads by the live view's own pick (flenmor.hooks.live_values): what is
charted has one definition, stored or live. A run of instances is named by what their run_ids
begin with (plant_20261215T091944Z for plant_20261215T091944Z_meter01, ...: flenmor.run_ids);
without --run, the run of the newest sample is shown.

A stored day at 1 Hz is 86,400 checkpoints. SQL keeps at most flenmor.live.LIMIT of them, evenly
over the whole span, before a payload is parsed here, and finds the NaN readings among the
payloads that hold a NaN at all. The runner numbers every repetition, completed or not, so a gap
in an instance's sample_ids (wider than its usual step: a checkpoint may run every N) is a
repetition whose checkpoint never came: a missed one.

Database files are read once and closed again: a checkpoint into a file meets its lock only
while it is read (a run's --retries ride that out), and a run that keeps its store open holds
the file until it ends. A lake is read again every POLL_SECONDS while runs write into it, and
what they add reaches the open pages.
"""

import argparse
import bisect
import collections
import dataclasses
import datetime
import itertools
import json
import math
import os
import pathlib
import re
import signal
import sys
import threading
import time
from collections.abc import Callable, Iterable, Mapping, Sequence
from typing import Any, TypeVar

import duckdb

from flenmor import hooks, live, serve
from flenmor.run_ids import run_of

from . import plant

POLL_SECONDS = 2.0
# How long a file is waited for while another process holds it: a checkpoint holds it for its
# call, a store kept open for the whole run.
LOCK_WAIT_SECONDS = 3.0
# Payloads holding a NaN parsed at most, evenly over the run, to find the NaN readings.
NAN_CANDIDATES = 4 * live.MARKS
# Runs listed at most when the one asked for is not there.
LISTED_RUNS = 10
LAKE = "ducklake:"
HELD = re.compile(r"Conflicting lock is held in .* \(PID (\d+)\)")

# (sample_id, epoch seconds) of a sample.
Sample = tuple[int, float]
# (sample_id, epoch seconds, payload) of a checkpoint.
Row = tuple[int, float, Mapping[str, Any]]

_T = TypeVar("_T")


class ViewError(Exception):
    """Stored runs that cannot be viewed as asked: a path that names no store or one held by a
    run, no checkpoints, no such run."""


@dataclasses.dataclass(frozen=True)
class Source:
    """A store on the connection: its database's name there, its path as given and the name
    that tells it from the others (its file's name without extension)."""

    database: str
    path: str
    name: str


@dataclasses.dataclass(frozen=True)
class Found:
    """A run_id and step with checkpoints in source, and the time of its newest sample (epoch
    seconds; None when it has none)."""

    source: Source
    run_id: str
    step: str
    newest: float | None


@dataclasses.dataclass(frozen=True)
class Choice:
    """The run shown: a run_id (exact), or what the run_ids of its instances begin with."""

    run: str
    exact: bool

    def holds(self, run_id: str) -> bool:
        return run_id == self.run if self.exact else run_of(run_id) == self.run


@dataclasses.dataclass
class Shown:
    """What a read of the stores found: the page's title, the run, its instances (Instance),
    and for a lake the last row of its pipeline_state then (its rowid; None for files)."""

    title: str
    choice: Choice
    instances: list["Instance"]
    last_row: int | None


def samples(table: str) -> str:
    """SQL: the rows of table (a pipeline_state) with their rowid as row, and the sample_id and
    the sample_time (in epoch seconds) of their payload, NULL where it has none: the payload
    parsed once for both."""
    return (
        "SELECT *, TRY_CAST(sample[1] AS BIGINT) AS sample_id, "
        "epoch(TRY_CAST(sample[2] AS TIMESTAMPTZ)) AS seconds FROM (SELECT rowid AS row, *, "
        "json_extract_string(payload_json, ['$.sample_id', '$.sample_time']) AS sample "
        f"FROM {table})"
    )


def _message(error: BaseException) -> str:
    """duckdb's message without its kind ("IO Error: ...")."""
    return re.sub(r"^[A-Za-z ]*Error: ", "", str(error))


def _one(result: duckdb.DuckDBPyConnection) -> tuple[Any, ...]:
    """The row of a query that yields one (an aggregate over a whole table)."""
    row = result.fetchone()
    if row is None:  # never: an aggregate without GROUP BY has its row
        raise ViewError("a query for one row returned none")
    return row


def _held(path: str, error: BaseException) -> ViewError | None:
    found = HELD.search(str(error))
    if found is None:
        return None
    return ViewError(
        f"{path} is held by process {found[1]}, a run writing into it: view it once the run "
        "has ended, or watch a run while it goes on with flenmor run --serve"
    )


def _opened(path: str, open: Callable[[], _T]) -> _T:
    """open(), tried again while another process holds path's file for a moment."""
    deadline = time.monotonic() + LOCK_WAIT_SECONDS
    while True:
        try:
            return open()
        except duckdb.Error as error:
            held = _held(path, error)
            if held is None:
                raise ViewError(f"cannot read {path}: {_message(error)}") from None
            if time.monotonic() > deadline:
                raise held from None
        time.sleep(0.05)


def _catalog_file(path: str) -> str | None:
    """The catalog file of a lake whose catalog is a file (SQLite's, DuckDB's), else None."""
    if path.startswith("ducklake:postgres:"):
        return None
    prefix = "ducklake:sqlite:" if path.startswith("ducklake:sqlite:") else LAKE
    return path[len(prefix) :]


def _open_lake(path: str) -> duckdb.DuckDBPyConnection:
    catalog = _catalog_file(path)
    if catalog is not None and not os.path.isfile(os.path.expanduser(catalog)):
        raise ViewError(f"no lake catalog file {catalog}")
    try:
        return _opened(path, lambda: plant.open_lake(path))
    except plant.PlantError as error:
        raise ViewError(str(error)) from None


def _attach(con: duckdb.DuckDBPyConnection, database: str, path: str) -> None:
    if not os.path.isfile(path):
        raise ViewError(f"no database file {path}")
    literal = path.replace("'", "''")
    _opened(path, lambda: con.execute(f"ATTACH '{literal}' AS {database} (READ_ONLY)"))


class Stores:
    """The stores that paths name, attached read-only to one in-memory DuckDB connection:
    database files (store1, store2, ...), or one lake (lake). Raises ViewError."""

    def __init__(self, paths: Sequence[str]) -> None:
        lakes = [path for path in paths if path.startswith(LAKE)]
        if lakes and len(paths) > 1:
            raise ViewError(f"a lake is viewed on its own, not with other paths: {lakes[0]}")
        self.lake = bool(lakes)
        self.con = _open_lake(paths[0]) if self.lake else duckdb.connect()
        try:
            if self.lake:
                self.sources = [Source("lake", paths[0], paths[0])]
            else:
                self.sources = self._attach_files(paths)
            for source in self.sources:
                self._refuse_without_checkpoints(source)
        except BaseException:
            self.con.close()
            raise

    def _attach_files(self, paths: Sequence[str]) -> list[Source]:
        once: dict[str, str] = {}  # a file given twice (a glob and its name) is read once
        for path in paths:
            once.setdefault(os.path.realpath(path), path)
        paths = list(once.values())
        stems = collections.Counter(pathlib.Path(path).stem for path in paths)
        sources: list[Source] = []
        for n, path in enumerate(paths, 1):
            _attach(self.con, f"store{n}", path)
            stem = pathlib.Path(path).stem
            sources.append(Source(f"store{n}", path, stem if stems[stem] == 1 else path))
        return sources

    def _refuse_without_checkpoints(self, source: Source) -> None:
        (held,) = _one(
            self.con.execute(
                "SELECT count(*) FROM duckdb_tables() WHERE database_name = ? "
                "AND schema_name = 'main' AND table_name = 'pipeline_state'",
                [source.database],
            )
        )
        if not held:
            raise ViewError(f"{source.path} holds no checkpoints: it has no pipeline_state table")

    def close(self) -> None:
        self.con.close()

    def read(
        self, run: str | None = None, limit: int = live.LIMIT, marks: int = live.MARKS
    ) -> Shown:
        """The run asked for (None: the run of the newest sample), read: a Shown. Raises
        ViewError."""
        con = self.con
        try:
            con.execute("BEGIN TRANSACTION")
            try:
                found = self._found()
                choice, chosen = choose(found, run, self.where())
                instances = []
                for item, label in zip(chosen, labels(chosen, choice.run), strict=True):
                    instance = _read(con, item, label, limit, marks, ended=not self.lake)
                    if instance is not None:
                        instances.append(instance)
                last_row: int | None = None
                if self.lake:
                    (last_row,) = _one(con.execute("SELECT max(rowid) FROM lake.pipeline_state"))
            finally:
                con.execute("ROLLBACK")
        except duckdb.Error as error:
            raise ViewError(f"cannot read {self.where()}: {_message(error)}") from None
        if not instances:
            raise ViewError(
                f"run {choice.run} in {self.where()} has no checkpoints with a sample_id and a "
                "sample_time"
            )
        instances.sort(key=lambda instance: instance.view.label)
        if self.lake:
            title = f"run {choice.run} in the lake {self.where()}, read every {POLL_SECONDS:g} s"
        else:
            held = sorted({instance.found.source.path for instance in instances})
            title = f"stored run {choice.run} in {where(held)}"
        return Shown(title, choice, instances, last_row)

    def where(self) -> str:
        return where([source.path for source in self.sources])

    def _found(self) -> list[Found]:
        found: list[Found] = []
        for source in self.sources:
            table = f"{source.database}.pipeline_state"
            rows = self.con.execute(
                f"SELECT run_id, step, max(rowid) FROM {table} GROUP BY run_id, step"
            ).fetchall()
            if not rows:
                continue
            # The newest sample of each is the one it stored last: one payload read of each.
            newest = dict(
                self.con.execute(
                    f"SELECT row, seconds FROM ({samples(table)}) WHERE row IN "
                    f"({', '.join(str(last) for _, _, last in rows)})"
                ).fetchall()
            )
            found += [Found(source, run_id, step, newest.get(last)) for run_id, step, last in rows]
        if not found:
            raise ViewError(f"{self.where()} holds no checkpoints")
        return found


def where(paths: Sequence[str]) -> str:
    """The stores' paths as a message names them: one by its path, several by their number
    and, when they share it, their folder."""
    if len(paths) == 1:
        return paths[0]
    folders = {os.path.dirname(path) for path in paths}
    within = f" in {folders.pop() or '.'}/" if len(folders) == 1 else ""
    return f"{len(paths)} files{within}"


def choose(found: Sequence[Found], run: str | None, where_text: str) -> tuple[Choice, list[Found]]:
    """The Choice of run (None: the run of the newest sample) and the Found of its instances.
    Raises ViewError for a run the stores do not hold, naming the runs they hold."""
    timed = [(item.newest, item) for item in found if item.newest is not None]
    if run is None:
        if not timed:
            raise ViewError(f"{where_text} holds no checkpoints with a sample_time")
        run = run_of(max(timed, key=lambda pair: pair[0])[1].run_id)
    choice = Choice(run, any(item.run_id == run for item in found))
    chosen = [item for item in found if choice.holds(item.run_id)]
    if not chosen:
        raise ViewError(f"no run {run} in {where_text}; the runs there: {runs_listed(found)}")
    return choice, chosen


def runs_listed(found: Iterable[Found]) -> str:
    """The runs of found, newest first, the newest LISTED_RUNS of them."""
    newest: dict[str, float] = {}
    for item in found:
        run = run_of(item.run_id)
        at = -math.inf if item.newest is None else item.newest
        newest[run] = max(newest.get(run, -math.inf), at)
    runs = sorted(newest, key=lambda run: (-newest[run], run))
    more = len(runs) - LISTED_RUNS
    return ", ".join(runs[:LISTED_RUNS]) + (f" and {more} older" if more > 0 else "")


def labels(chosen: Sequence[Found], run: str) -> list[str]:
    """A label for each Found of run that tells it from the others: its instance's part of
    its run_id, with its step where that run_id has several, and its store's name where that
    run_id and step are in several stores; a run of its own is labelled with its run_id."""
    steps: collections.defaultdict[str, set[str]] = collections.defaultdict(set)
    stores: collections.defaultdict[tuple[str, str], set[str]] = collections.defaultdict(set)
    for item in chosen:
        steps[item.run_id].add(item.step)
        stores[item.run_id, item.step].add(item.source.name)
    found = []
    for item in chosen:
        words = [item.run_id[len(run) + 1 :] if item.run_id != run else ""]
        if len(steps[item.run_id]) > 1:
            words.append(item.step)
        if len(stores[item.run_id, item.step]) > 1:
            words.append(item.source.name)
        found.append(" · ".join(filter(None, words)) or item.run_id)
    return found


def evenly(count: int, limit: int) -> Sequence[int]:
    """The indices of at most limit of count items, evenly apart, the first and last among
    them."""
    if count <= limit:
        return range(count)
    return [k * (count - 1) // (limit - 1) for k in range(limit)]


def _utc(seconds: float, form: str = "%Y-%m-%d %H:%M:%S") -> str:
    return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).strftime(form)


def stored_text(run_id: str, taken: int, first: float, last: float) -> str:
    """ "demo_20261215T091944Z, 50 samples, 2026-12-15 09:19:44–09:20:33 UTC"."""
    if taken == 1:
        return f"{run_id}, 1 sample, {_utc(first)} UTC"
    till = _utc(last, "%H:%M:%S") if _utc(first, "%F") == _utc(last, "%F") else _utc(last)
    return f"{run_id}, {taken} samples, {_utc(first)}–{till} UTC"


def _is_nan(value: object) -> bool:
    return isinstance(value, float) and math.isnan(value)


class Instance:
    """A Found and its view, with the last sample read (sample_id, epoch seconds) and the
    usual step between its sample_ids (None until two are known), for what comes next."""

    def __init__(
        self, found: Found, view: live.StoredRun, last: Sample | None, stride: int | None
    ) -> None:
        self.found, self.view, self.last, self.stride = found, view, last, stride

    def extend(self, rows: Sequence[Row]) -> None:
        """Adds rows (sample_id, epoch seconds, payload), in order, to the view."""
        began = self.view.began_at
        points, marks, missed = [], [], 0
        for sample_id, seconds, payload in rows:
            if self.last is not None:
                step = sample_id - self.last[0]
                if self.stride is not None and step > self.stride:
                    count, found = missed_marks(
                        [(self.last, (sample_id, seconds))], self.stride, began
                    )
                    missed += count
                    marks += found
                if step > 0:
                    self.stride = step if self.stride is None else min(self.stride, step)
            values = hooks.live_values(payload)
            points.append(live.Point(sample_id, seconds - began, values))
            if _is_nan(values.get("reading")):
                marks.append(live.Mark(sample_id, round(seconds - began, 3), "nan"))
            self.last = (sample_id, seconds)
        self.view.add(points, marks, taken=len(rows), missed=missed)


def missed_marks(
    gaps: Sequence[tuple[Sample, Sample]], stride: int, began: float, limit: int = live.MARKS
) -> tuple[int, list[live.Mark]]:
    """The repetitions missed in gaps ((sample_id, epoch seconds) of the samples before and
    after each, more than stride apart): their number, and marks for at most limit of them,
    evenly over all, each at its share of the time between its gap's samples."""
    counts = [(after - before - 1) // stride for (before, _), (after, _) in gaps]
    starts = list(itertools.accumulate(counts, initial=0))
    marks = []
    for k in evenly(starts[-1], limit):
        gap = bisect.bisect_right(starts, k) - 1
        (before, before_seconds), (after, after_seconds) = gaps[gap]
        repetition = before + (k - starts[gap] + 1) * stride
        part = (repetition - before) / (after - before)
        seconds = before_seconds + part * (after_seconds - before_seconds) - began
        marks.append(live.Mark(repetition, round(seconds, 3), "missed", "not stored"))
    return starts[-1], marks


def _read(
    con: duckdb.DuckDBPyConnection,
    found: Found,
    label: str,
    limit: int,
    mark_limit: int,
    ended: bool,
) -> "Instance | None":
    """found's checkpoints as an Instance: at most limit points and mark_limit marks, evenly
    over its whole span; with ended, the view says that the run is stored. None when it has no
    checkpoint with a sample_id and a sample_time."""
    table = f"{found.source.database}.pipeline_state"
    con.execute(
        "CREATE OR REPLACE TEMP TABLE samples AS SELECT row, sample_id, seconds, "
        f"contains(payload_json, 'NaN') AS nan FROM ({samples(table)}) "
        "WHERE run_id = $run AND step = $step AND sample_id IS NOT NULL AND seconds IS NOT NULL",
        {"run": found.run_id, "step": found.step},
    )
    taken, first, last, last_seconds, stride = _one(
        con.execute(
            "SELECT count(*), min(seconds), max(sample_id), arg_max(seconds, sample_id), "
            "min(step) FILTER (WHERE step > 0) FROM (SELECT sample_id, seconds, "
            "sample_id - lag(sample_id) OVER (ORDER BY sample_id, row) AS step FROM samples)"
        )
    )
    if taken == 0:
        return None
    view = live.StoredRun(label, first, limit, mark_limit)
    points = [
        live.Point(sample_id, seconds - first, hooks.live_values(payload))
        for sample_id, seconds, payload in _payloads(con, table, "samples", taken, limit)
    ]
    missed, marks = missed_marks(_gaps(con, stride), stride, first, mark_limit)
    marks = sorted(_nan_marks(con, table, first) + marks, key=lambda mark: mark.repetition)
    marks = [marks[k] for k in evenly(len(marks), mark_limit)]
    text = stored_text(found.run_id, taken, first, last_seconds)
    view.add(
        points,
        marks,
        taken=taken,
        missed=missed,
        ended={"status": "stored", "message": text} if ended else None,
    )
    return Instance(found, view, (last, last_seconds), stride)


def _payloads(
    con: duckdb.DuckDBPyConnection, table: str, samples: str, count: int, limit: int
) -> list[Row]:
    """(sample_id, epoch seconds, payload) of at most limit of the count rows of the table
    samples (row, sample_id, seconds), evenly over them, in order."""
    keep = "" if count <= limit else f"WHERE s.i * {limit - 1} % {count - 1} < {limit - 1}"
    rows = con.execute(
        "SELECT s.sample_id, s.seconds, p.payload_json FROM (SELECT *, row_number() OVER "
        f"(ORDER BY sample_id, row) - 1 AS i FROM {samples}) s JOIN {table} p "
        f"ON p.rowid = s.row {keep} ORDER BY s.sample_id, s.row"
    ).fetchall()
    return [(sample_id, seconds, json.loads(text)) for sample_id, seconds, text in rows]


def _nan_marks(con: duckdb.DuckDBPyConnection, table: str, began: float) -> list[live.Mark]:
    """Marks for the NaN readings among the payloads that hold a NaN: at most NAN_CANDIDATES
    of those are parsed, evenly over the run."""
    con.execute("CREATE OR REPLACE TEMP TABLE nan_samples AS SELECT * FROM samples WHERE nan")
    (count,) = _one(con.execute("SELECT count(*) FROM nan_samples"))
    return [
        live.Mark(sample_id, round(seconds - began, 3), "nan")
        for sample_id, seconds, payload in _payloads(
            con, table, "nan_samples", count, NAN_CANDIDATES
        )
        if _is_nan(hooks.live_values(payload).get("reading"))
    ]


def _gaps(con: duckdb.DuckDBPyConnection, stride: int | None) -> list[tuple[Sample, Sample]]:
    """The gaps in the sample_ids of samples wider than stride: ((sample_id, epoch seconds)
    before, the same after) of each."""
    if stride is None:
        return []
    rows = con.execute(
        "SELECT before, before_seconds, sample_id, seconds FROM (SELECT sample_id, seconds, "
        "lag(sample_id) OVER w AS before, lag(seconds) OVER w AS before_seconds FROM samples "
        "WINDOW w AS (ORDER BY sample_id, row)) WHERE sample_id - before > $stride "
        "ORDER BY sample_id",
        {"stride": stride},
    ).fetchall()
    return [((before, at), (after, then)) for before, at, after, then in rows]


class Follower:
    """Reads what runs add to the lake of stores every interval seconds, from a thread of its
    own, into the views of shown (Shown); an instance of the run whose first checkpoint comes
    later gets a view of its own, handed to add (LiveServer.add). stop() stops it and closes
    the stores."""

    def __init__(
        self,
        stores: Stores,
        shown: Shown,
        add: Callable[[live.StoredRun], object],
        interval: float = POLL_SECONDS,
    ) -> None:
        self.stores = stores
        self.table = f"{stores.sources[0].database}.pipeline_state"
        self.choice = shown.choice
        self.instances = {(i.found.run_id, i.found.step): i for i in shown.instances}
        self.last_row = shown.last_row
        self.add = add
        self.interval = interval
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._follow, daemon=True)

    def start(self) -> "Follower":
        self.thread.start()
        return self

    def stop(self) -> None:
        self.stopping.set()
        self.thread.join()
        self.stores.close()

    def _follow(self) -> None:
        failing = False
        while not self.stopping.wait(self.interval):
            try:
                self.poll()
            except duckdb.Error as error:
                # a catalog busy with a commit, a server away: read again the next time
                if not failing:
                    print(
                        f"flenmor: cannot read the lake now ({_message(error)}); trying again "
                        f"every {self.interval:g} s",
                        file=sys.stderr,
                        flush=True,
                    )
                failing = True
            else:
                failing = False

    def poll(self) -> None:
        """Adds the checkpoints of the run stored since the last read."""
        con = self.stores.con
        con.execute("BEGIN TRANSACTION")
        try:
            (top,) = _one(con.execute(f"SELECT max(rowid) FROM {self.table}"))
            rows = con.execute(
                f"SELECT run_id, step, sample_id, seconds, payload_json FROM "
                f"({samples(self.table)}) WHERE row > $last AND row <= $top "
                "AND (run_id = $run OR starts_with(run_id, $run || '_')) "
                "ORDER BY sample_id, row",
                {"last": self.last_row, "top": top, "run": self.choice.run},
            ).fetchall()
        finally:
            con.execute("ROLLBACK")
        added: collections.defaultdict[tuple[str, str], list[Row]] = collections.defaultdict(list)
        for run_id, step, sample_id, seconds, text in rows:
            if self.choice.holds(run_id) and sample_id is not None and seconds is not None:
                added[run_id, step].append((sample_id, seconds, json.loads(text)))
        for key, new in added.items():
            instance = self.instances.get(key)
            if instance is None:
                instance = self._instance(*key, began=new[0][1])
                instance.extend(new)
                self.add(instance.view)
            else:
                instance.extend(new)
        self.last_row = self.last_row if top is None else max(self.last_row, top)

    def _instance(self, run_id: str, step: str, began: float) -> Instance:
        found = Found(self.stores.sources[0], run_id, step, None)
        known = [instance.found for instance in self.instances.values()]
        label = labels([*known, found], self.choice.run)[-1]
        if label in {instance.view.label for instance in self.instances.values()}:
            label = f"{run_id} · {step}"
        instance = Instance(found, live.StoredRun(label, began), None, None)
        self.instances[run_id, step] = instance
        return instance


def command(args: argparse.Namespace) -> int:
    """`flenmor view`: serves the view of the stored run until Ctrl-C. Returns the exit
    status: 0 once stopped, 2 for paths, a run or serving options that cannot be used."""
    try:
        server, follower = _serve(args)
    except (ViewError, serve.ServeError) as error:
        print(f"flenmor: error: {error}", file=sys.stderr)
        return 2
    # Ctrl-C, or a service manager's SIGTERM, ends the view: set here, since a process started
    # in the background inherits SIGINT ignored.
    previous = {signum: signal.getsignal(signum) for signum in (signal.SIGINT, signal.SIGTERM)}
    try:
        for signum in previous:
            signal.signal(signum, signal.default_int_handler)
        # Within the try: a page may ask, and Ctrl-C come, as soon as the address is out.
        print(f"flenmor: view at {server.url}", file=sys.stderr, flush=True)
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        return 0
    finally:
        if follower is not None:
            follower.stop()
        server.finish()
        server.close()
        for signum, action in previous.items():
            signal.signal(signum, action)


def _serve(args: argparse.Namespace) -> tuple[serve.LiveServer, "Follower | None"]:
    """The started LiveServer of the run that args ask for, and the Follower of a lake (None
    for database files, read once and closed, whose pages are told that the runs ended)."""
    if args.serve_token_file is not None and args.serve is None:
        raise ViewError("--serve-token-file goes with --serve")
    host, port = ("127.0.0.1", 0) if args.serve is None else serve.parse_address(args.serve)
    token = None if args.serve_token_file is None else serve.read_token(args.serve_token_file)
    server = serve.LiveServer([], host, port, token).start()
    try:
        stores = Stores(args.paths)
        try:
            shown = stores.read(args.run)
        except BaseException:
            stores.close()
            raise
    except BaseException:
        server.close()
        raise
    server.title = shown.title
    for instance in shown.instances:
        server.add(instance.view)
    if not stores.lake:
        stores.close()
        server.finish()
        return server, None
    return server, Follower(stores, shown, server.add).start()
