"""What a live view of a run shows, kept up to date as the run goes on (LiveRun, a subscriber
to the engine's events): per completed repetition the values that packages chart (see
flenmor.hooks.add_live_values: a reading, a window's mean and its standard error), marks on the
time axis for what was not an ordinary sample (a NaN reading, a missed repetition), the counts a
run keeps, the last failure and how the run ended.

Memory does not grow with the run's length: a trace keeps at most LIMIT points, and when full it
thins its older half to every other point, so that a day-long run keeps its whole span, its
latest stretch at full resolution; marks are kept up to MARKS, the newest. A page that follows
the run asks for what came after the last point it holds (Trace.since): each point carries the
repetition it came from, which only grows.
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


class LiveRun:
    """A subscriber (flenmor.engine.drive) that keeps what the live view shows of one run,
    label naming it (an instance's label, or "" for a run of its own). The run calls it from
    its own thread while a server reads it from others: every access holds a lock.
    wall_clock gives the time of day the run began (time.time)."""

    def __init__(self, label="", limit=LIMIT, marks=MARKS, wall_clock=time.time):
        self.label = label
        self.trace = Trace(limit)
        self.marks = []
        self.mark_limit = marks
        self.wall_clock = wall_clock
        self.lock = threading.Lock()
        self.began = None  # the run's start (time.monotonic), then its time of day
        self.began_at = None
        self.counts = {"taken": 0, "missed": 0, "retried": 0, "late": 0, "skipped": 0}
        self.last_failure = None
        self.ended = None  # the Outcome's status and message, once the run has finished
        self.changes = 0  # counts every change, for a server that pushes only news

    def __call__(self, event):
        with self.lock:
            if event.kind == "started":
                self.began, self.began_at = event.time, self.wall_clock()
            elif event.kind == "completed":
                self._completed(event)
            elif event.kind == "failed":
                self._mark(event, "missed", event.failure.detail)
                self.last_failure = str(event.failure)
            elif event.kind == "finished":
                outcome = event.outcome
                self.ended = {"status": outcome.status, "message": outcome.message}
            elif event.kind != "retried":
                return
            self._count(event.log)
            self.changes += 1

    def _seconds(self, event):
        return event.log.started - self.began if self.began is not None else 0.0

    def _completed(self, event):
        values = hooks.live_values(event.payload)
        self.trace.add(Point(event.log.repetition, self._seconds(event), values))
        reading = values.get("reading")
        if isinstance(reading, float) and math.isnan(reading):
            self._mark(event, "nan")

    def _mark(self, event, kind, text=""):
        self.marks.append(Mark(event.log.repetition, self._seconds(event), kind, text))
        if len(self.marks) > 2 * self.mark_limit:
            del self.marks[: -self.mark_limit]

    def _count(self, log):
        self.counts = {
            "taken": log.completed,
            "missed": log.missed,
            "retried": log.retries,
            "late": log.late_starts,
            "skipped": log.skipped_slots,
        }

    def state(self, since=0):
        """What the view shows, as JSON-ready data: the points and the newest marks of the
        repetitions after since (all for 0), the counts, the last failure and the end;
        "changes" tells a caller whether anything happened since it last asked."""
        with self.lock:
            return {
                "label": self.label,
                "began": self.began_at,
                "points": [
                    [p.repetition, round(p.seconds, 3), _json_values(p.values)]
                    for p in self.trace.since(since)
                ],
                "marks": [
                    dataclasses.astuple(m)
                    for m in self.marks[-self.mark_limit :]
                    if m.repetition > since
                ],
                "counts": dict(self.counts),
                "lastFailure": self.last_failure,
                "ended": self.ended,
                "changes": self.changes,
            }


def _json_values(values):
    """values with NaN and the infinities as None: JSON has no such numbers."""
    return {
        name: value if not isinstance(value, float) or math.isfinite(value) else None
        for name, value in values.items()
    }
