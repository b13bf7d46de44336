"""What a run records besides the repetitions it completes (RunLog), and how a run fails:
a step that failed (StepFailed), repetitions that kept failing (TooManyFailures)."""

import array
import collections
import dataclasses
import datetime
import itertools
import statistics
import time
from collections.abc import Callable

from .pipeline import duration_text


class StepFailed(RuntimeError):
    """An op failed: which repetition, which step (both counted from 1), the op's error, how
    often the step was tried, a hint at the cause when one is known (see add_failure_hint),
    and the steps of the repetition that had completed before (a checkpoint among them may
    have stored it)."""

    def __init__(self, repetition, step, op, error, tries=1, hint=None, completed=()):
        self.detail = f"{type(error).__name__}: {error}" + (f" ({hint})" if hint else "")
        after = f" after {tries} tries" if tries > 1 else ""
        super().__init__(
            f"repetition {repetition}, step {step} ({op}) failed{after}: {self.detail}"
        )
        self.repetition = repetition
        self.step = step
        self.op = op
        self.error = error
        self.tries = tries
        self.hint = hint
        self.completed = list(completed)
        self.time = time.time()

    def record(self):
        """The failure as a JSON-ready dict, its time in UTC (ISO 8601)."""
        when = datetime.datetime.fromtimestamp(self.time, datetime.timezone.utc)
        return {
            "repetition": self.repetition,
            "step": self.step,
            "op": self.op,
            "message": self.detail,
            "tries": self.tries,
            "completed_steps": self.completed,
            "time": when.isoformat(timespec="milliseconds"),
        }


class TooManyFailures(RuntimeError):
    """Repetitions kept failing, one after the other: the fault is not passing. seconds, when
    given, is how long none had completed (the run gave up by time, not by count)."""

    def __init__(self, count, last, seconds=None):
        if seconds is None:
            text = f"{count} repetitions in a row failed; the last: {last}"
        else:
            text = (
                f"no repetition completed in {duration_text(seconds)} ({count} in a row "
                f"failed); the last: {last}"
            )
        super().__init__(text)
        self.count = count
        self.last = last
        self.seconds = seconds


# A repetition that starts more than this share of the interval after its slot (and at least
# LATE_AFTER_MIN seconds) started late: sleeping and waking take a millisecond or two.
LATE_AFTER = 0.1


LATE_AFTER_MIN = 0.01


# The repetitions whose slot and start a run keeps, the latest (for the median gap): a bounded
# record, 16 bytes a repetition, however long the run.
SCHEDULE_KEPT = 10_000


@dataclasses.dataclass
class RunLog:
    """What a run did besides the repetitions it completed; repetitions() keeps it up to date.
    on_failure, when set, is called with each skipped repetition's StepFailed as it happens.

    With an interval, the schedule too: scheduled counts the repetitions started; slot_times
    and start_times hold, for the latest of them (SCHEDULE_KEPT at the least, so that a run of
    months keeps no more), its slot and when it began, in seconds after the first began; a
    repetition started late when it began more than LATE_AFTER of the interval after its slot
    (late_starts); slots that passed while the one before still ran had no repetition
    (skipped_slots)."""

    repetition: int = 0  # the latest one started
    started: float = 0.0  # when it started (time.monotonic)
    late: float = 0.0  # the most seconds a repetition started after its slot (interval > 0)
    completed: int = 0
    retries: int = 0
    failures: list = dataclasses.field(default_factory=list)
    interrupted: bool = False
    last: dict | None = None
    on_failure: Callable | None = None
    # called with (kind, fields) as the run goes: "repetition" when one begins, "step" (op,
    # payload) after each step that completes, "retried" (op, error) before a step is tried
    # again, "failed" (failure) for a skipped repetition (flenmor.engine publishes them)
    on_event: Callable | None = None
    interval: float = 0.0
    late_starts: int = 0
    skipped_slots: int = 0
    scheduled: int = 0
    slot_times: array.array = dataclasses.field(default_factory=lambda: array.array("d"))
    start_times: array.array = dataclasses.field(default_factory=lambda: array.array("d"))
    ended: float | None = None  # when the run ended (time.monotonic)
    # What the remarks (add_remark) said of the completed repetitions: text -> how many.
    remarks: collections.Counter = dataclasses.field(default_factory=collections.Counter)

    def tell(self, kind, **fields):
        if self.on_event is not None:
            self.on_event(kind, fields)

    @property
    def missed(self):
        return len(self.failures)

    def kept_interval(self):
        """False when some repetition started late or a slot was skipped."""
        return self.late_starts == 0 and self.skipped_slots == 0

    def median_gap(self):
        """The median of the seconds between two repetitions' starts, of the latest kept (None
        for fewer than two)."""
        starts = self.start_times
        if len(starts) < 2:
            return None
        return statistics.median(b - a for a, b in itertools.pairwise(starts))

    def _record_start(self, slot, start, first):
        if self.interval <= 0:
            return
        self.scheduled += 1
        self.slot_times.append(slot - first)
        self.start_times.append(start - first)
        if len(self.start_times) >= 2 * SCHEDULE_KEPT:
            del self.slot_times[:-SCHEDULE_KEPT]
            del self.start_times[:-SCHEDULE_KEPT]
        behind = start - slot
        self.late = max(self.late, behind)
        if behind > max(LATE_AFTER * self.interval, LATE_AFTER_MIN):
            self.late_starts += 1
