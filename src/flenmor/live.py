"""What a live view of a run shows, kept up to date as the run goes on (LiveRun, a subscriber
to the engine's events, or fed the records (Recorder) that an instance's worker process sends):
per completed repetition the values that packages chart (see flenmor.hooks.add_live_values: a
reading, a window's mean and its standard error), marks on the time axis for what was not an
ordinary sample (a NaN reading, a missed repetition), the counts a run keeps, the last failure,
a stop rule's standing and where it held, and how the run ended.

Memory does not grow with the run's length: a trace keeps at most LIMIT points, and when full it
thins its older half to every other point, so that a day-long run keeps its whole span, its
latest stretch at full resolution; marks are kept up to MARKS, the newest. A page that follows
the run asks for what came after the last point it holds (Trace.since): each point carries the
repetition it came from, which only grows.

A run read back from where it was stored (StoredRun) is shown the same way: a package that
reads its store gives the points and marks, at most LIMIT and MARKS of them over the run's
whole span, then what a run that still writes adds.
"""

import dataclasses
import math
import threading
import time

from . import hooks

LIMIT = 2_000
MARKS = 500


@dataclasses.dataclass(frozen=True)
class Point:
    """A completed repetition: its number, when it began (seconds after the run began) and its
    values by name (None where a package gave none)."""

    repetition: int
    seconds: float
    values: dict


class Trace:
    """The points of a run, at most limit of them (at least 4)."""

    def __init__(self, limit=LIMIT):
        self.limit = max(4, limit)
        self.points = []

    def add(self, point):
        self.points.append(point)
        if len(self.points) > self.limit:
            half = len(self.points) // 2
            self.points[:half] = self.points[:half:2]

    def since(self, repetition):
        """The points after repetition (0 for all), oldest first."""
        # Points are in repetition order: the newest are at the end.
        at = len(self.points)
        while at > 0 and self.points[at - 1].repetition > repetition:
            at -= 1
        return self.points[at:]


@dataclasses.dataclass(frozen=True)
class Mark:
    """Something at a point of the time axis: kind "nan" (a reading that was NaN) or "missed"
    (a repetition skipped after its step failed, with the failure's text)."""

    repetition: int
    seconds: float
    kind: str
    text: str = ""


def _counts(log):
    return {
        "taken": log.completed,
        "missed": log.missed,
        "retried": log.retries,
        "late": log.late_starts,
        "skipped": log.skipped_slots,
    }


class Recorder:
    """Turns a run's events into records: the JSON-ready news of the run that a LiveRun takes
    (LiveRun.apply), made where the run goes on (an instance's worker process sends them to its
    runner). describe(endpoint), the stop rule's, words the endpoint where it held.

        {"kind": "started", "at": time of day}
        {"kind": "point", "repetition", "seconds", "values", "counts"}   a completed repetition
        {"kind": "missed", "repetition", "seconds", "text", "failure", "counts"}
        {"kind": "retried", "counts"}
        {"kind": "judged", "rule"}          the stop rule's standing after a repetition
        {"kind": "ended", "status", "message", "endpoint", "counts"}

    seconds count from the run's start; endpoint is None, or {"seconds", "text"}."""

    def __init__(self, describe=None, wall_clock=time.time):
        self.describe = describe
        self.wall_clock = wall_clock
        self.began = None

    def _seconds(self, log):
        return log.started - self.began if self.began is not None else 0.0

    def __call__(self, event):
        """The record of event, or None for one the view does not show."""
        log = event.log
        if event.kind == "started":
            self.began = event.time
            return {"kind": "started", "at": self.wall_clock()}
        if event.kind == "completed":
            values = hooks.live_values(event.payload)
            return {
                "kind": "point",
                "repetition": log.repetition,
                "seconds": self._seconds(log),
                "values": values,
                "counts": _counts(log),
            }
        if event.kind == "failed":
            return {
                "kind": "missed",
                "repetition": log.repetition,
                "seconds": self._seconds(log),
                "text": event.failure.detail,
                "failure": str(event.failure),
                "counts": _counts(log),
            }
        if event.kind == "retried":
            return {"kind": "retried", "counts": _counts(log)}
        if event.kind == "judged" and event.judgement is not None:
            return {"kind": "judged", "rule": event.judgement}
        if event.kind == "finished":
            outcome = event.outcome
            endpoint = None
            if outcome.endpoint is not None:
                text = self.describe(outcome.endpoint) if self.describe else ""
                endpoint = {"seconds": outcome.endpoint["seconds"], "text": text}
            return {
                "kind": "ended",
                "status": outcome.status,
                "message": outcome.message,
                "endpoint": endpoint,
                "counts": _counts(log),
            }
        return None


class LiveRun:
    """What the live view shows of one run, label naming it (an instance's label, or "" for a
    run of its own). As a subscriber (flenmor.engine.drive) it records the run's events itself
    (Recorder, with describe and wall_clock); a runner of instances hands it their workers'
    records instead (apply). Runs write it from their threads while a server reads it from
    others: every access holds a lock. Whoever pushes its news (a server) listens for changes
    (listen) rather than polling it."""

    def __init__(self, label="", limit=LIMIT, marks=MARKS, describe=None, wall_clock=time.time):
        self.label = label
        self.recorder = Recorder(describe, wall_clock)
        self.trace = Trace(limit)
        self.marks = []
        self.mark_limit = marks
        self.lock = threading.Lock()
        self.began_at = None  # the run's start, as a time of day
        self.counts = {"taken": 0, "missed": 0, "retried": 0, "late": 0, "skipped": 0}
        self.last_failure = None
        self.rule = None  # the stop rule's latest standing
        self.endpoint = None  # where the stop rule held
        self.ended = None  # the Outcome's status and message, once the run has finished
        self.changes = 0  # counts every change, for a server that pushes only news
        self.listeners = []

    def listen(self, listener):
        """Calls listener() after every change from now on, from the thread that made it."""
        self.listeners.append(listener)

    def _tell(self):
        for listener in self.listeners:
            listener()

    def __call__(self, event):
        record = self.recorder(event)
        if record is not None:
            self.apply([record])

    def apply(self, records):
        """Takes the records (Recorder) of the run, oldest first."""
        with self.lock:
            for record in records:
                self._take(record)
                self.changes += 1
        self._tell()

    def _take(self, record):
        kind = record["kind"]
        if kind == "started":
            self.began_at = record["at"]
        elif kind == "point":
            point = Point(record["repetition"], record["seconds"], record["values"])
            self.trace.add(point)
            reading = point.values.get("reading")
            if isinstance(reading, float) and math.isnan(reading):
                self._mark(point.repetition, point.seconds, "nan")
        elif kind == "missed":
            self._mark(record["repetition"], record["seconds"], "missed", record["text"])
            self.last_failure = record["failure"]
        elif kind == "judged":
            self.rule = record["rule"]
        elif kind == "ended":
            self.ended = {"status": record["status"], "message": record["message"]}
            self.endpoint = record["endpoint"]
        if "counts" in record:
            self.counts = dict(record["counts"])

    def _mark(self, repetition, seconds, kind, text=""):
        self._keep(Mark(repetition, seconds, kind, text))

    def _keep(self, mark):
        self.marks.append(mark)
        if len(self.marks) > 2 * self.mark_limit:
            del self.marks[: -self.mark_limit]

    def state(self, since=0):
        """What the view shows, as JSON-ready data: the points and the newest marks of the
        repetitions after since (all for 0), the counts, the last failure, the stop rule's
        standing and endpoint, and the end; "changes" tells a caller whether anything happened
        since it last asked."""
        with self.lock:
            return {
                "label": self.label,
                "began": self.began_at,
                "points": [
                    [p.repetition, round(p.seconds, 3), _json_ready(p.values)]
                    for p in self.trace.since(since)
                ],
                "marks": [
                    dataclasses.astuple(m)
                    for m in self.marks[-self.mark_limit :]
                    if m.repetition > since
                ],
                "counts": dict(self.counts),
                "lastFailure": self.last_failure,
                "rule": _json_ready(self.rule),
                "endpoint": _json_ready(self.endpoint),
                "ended": self.ended,
                "changes": self.changes,
            }


class StoredRun(LiveRun):
    """What a view shows of a run read from its store rather than followed, as a LiveRun shows
    it: label naming it, began the time of day (epoch seconds) of its first sample. The reader
    of the store gives what it found with add(), from a thread of its own while a server reads.
    What a store does not keep (retries, late starts, skipped slots, failures) is None, and a
    stop rule is none."""

    def __init__(self, label, began, limit=LIMIT, marks=MARKS):
        super().__init__(label, limit, marks)
        self.began_at = began
        self.counts = {"taken": 0, "missed": 0, "retried": None, "late": None, "skipped": None}

    def add(self, points=(), marks=(), taken=0, missed=0, ended=None):
        """Adds Points and Marks after those given before (kept as a live run keeps its own),
        taken samples and missed repetitions to the counts, and ended ({"status", "message"})
        when given."""
        with self.lock:
            for point in points:
                self.trace.add(point)
            for mark in marks:
                self._keep(mark)
            self.counts["taken"] += taken
            self.counts["missed"] += missed
            self.ended = ended if ended is not None else self.ended
            self.changes += 1
        self._tell()


def _json_ready(value):
    """value (dicts, lists and numbers) with NaN and the infinities as None."""
    if isinstance(value, dict):
        return {key: _json_ready(item) for key, item in value.items()}
    if isinstance(value, list):
        return [_json_ready(item) for item in value]
    if isinstance(value, float) and not math.isfinite(value):
        return None
    return value
