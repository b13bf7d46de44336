"""Pipelines described in JSON files, run repeatedly: what `python -m flenmor run` does.

A pipeline file is a JSON object:

    {
      "description": "optional text",
      "modules": ["velsarin._melquerin"],
      "payload": {"fifoId": "ph", "windowSize": 10},
      "steps": ["fifo_window_buffer", {"op": "average", "settings": {"mode": "arithmetic"}}]
    }

"modules" are imported first (importing a module registers its ops). Each repetition starts
from a fresh copy of "payload" and runs the steps in order; a step is an op name, or an object
with "op" and optional "settings" that are written into the payload before the op runs. The
runner numbers repetitions from 1 into "sample_id" and writes the time each starts into
"sample_time" (UTC), each unless the initial payload sets it.

A file may also hold "instances": a list of payload settings, one per meter, each written over
"payload" to make an instance of the pipeline that runs in a process of its own
(flenmor.instances).

The file's shape is described once, in pipeline.schema.json beside this file (JSON Schema),
which editors can take too: a file's "$schema" key may point at it.
"""

import array
import collections
import contextlib
import copy
import ctypes
import dataclasses
import datetime
import functools
import importlib
import itertools
import json
import os
import re
import signal
import statistics
import sys
import threading
import time
from collections.abc import Callable

from . import call_step, check, registered, run, schema


class PipelineFileError(ValueError):
    """A pipeline file, or a setting given for it, that cannot be run as it stands."""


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


def duration_text(seconds):
    """Seconds as the text of a duration: "15 min", "2 h", "0.3 s"."""
    for unit in ("d", "h", "min"):
        if seconds >= DURATION_UNITS[unit] and seconds % DURATION_UNITS[unit] == 0:
            return f"{seconds / DURATION_UNITS[unit]:g} {unit}"
    return f"{seconds:g} s"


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
    on_step: Callable | None = None  # called with (op, payload) after each step that completes
    interval: float = 0.0
    late_starts: int = 0
    skipped_slots: int = 0
    scheduled: int = 0
    slot_times: array.array = dataclasses.field(default_factory=lambda: array.array("d"))
    start_times: array.array = dataclasses.field(default_factory=lambda: array.array("d"))
    ended: float | None = None  # when the run ended (time.monotonic)
    # What the remarks (add_remark) said of the completed repetitions: text -> how many.
    remarks: collections.Counter = dataclasses.field(default_factory=collections.Counter)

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


# op name: hint(payload, error) -> text or None, a likely cause of that op's failure.
FAILURE_HINTS = {}


# Called with no arguments when a run ends, however it ends: e.g. to close what ops keep open.
CLEANUPS = []


def add_cleanup(cleanup):
    """Registers cleanup() to be called whenever a run (repetitions) ends: completed, failed,
    stopped or abandoned. A cleanup that raises is reported on standard error and the others
    still run."""
    CLEANUPS.append(cleanup)


def run_cleanups():
    for cleanup in CLEANUPS:
        try:
            cleanup()
        except Exception as error:
            print(f"flenmor: cleanup failed: {type(error).__name__}: {error}", file=sys.stderr)


# remark(payload) -> text or None, said of each completed repetition (see add_remark).
REMARKS = []


def add_remark(remark):
    """Registers remark(payload), called with each completed repetition's payload: a text it
    returns (None for none) is counted in the run's log, and the run's progress and summary
    say how many repetitions it was said of, e.g. "3 of 50 readings were NaN: ..."."""
    REMARKS.append(remark)


def _remark(log, payload):
    for remark in REMARKS:
        try:
            text = remark(payload)
        except Exception as error:  # a remark is a help: its fault must not end the run
            text = f"remark failed: {type(error).__name__}: {error}"
        if text:
            log.remarks[text] += 1


def remark_lines(log):
    """ "N of M <remark>" for each remark said of the completed repetitions."""
    return [f"{count} of {log.completed} {text}" for text, count in log.remarks.items()]


def add_failure_hint(op, hint):
    """Registers hint(payload, error) for op: the text it returns (None for none) is added to
    the message of the op's failures in a run, e.g. why a connection failed."""
    FAILURE_HINTS[op] = hint


def _hint(op, payload, error):
    hint = FAILURE_HINTS.get(op)
    if hint is None:
        return None
    try:
        return hint(payload, error)
    except Exception as failure:  # a hint is a help: its own fault must not hide the error
        return f"no hint: {type(failure).__name__}: {failure}"


class Step(tuple):
    """A step of a pipeline: the pair (name, settings), which it unpacks as, and its options.
    name is an op's name, or for a Python step its "package.module:function" text (python is
    then true, and function the callable once prepare() has imported it). every: the step runs
    on every N-th repetition only."""

    def __new__(cls, name, settings, every=1, python=False):
        step = super().__new__(cls, (name, settings))
        step.every = every
        step.python = python
        step.function = None
        return step


def _step(step):
    """A step of a file that has the schema's shape, as a Step."""
    if isinstance(step, str):
        return Step(step, {})
    python = "python" in step
    name = step["python"] if python else step["op"]
    return Step(name, step.get("settings", {}), step.get("every", 1), python)


def parse(text, name="<pipeline>"):
    """The pipeline held in the JSON text: a dict with "description", "modules", "payload"
    and "steps" (a list of Step: (name, settings) pairs with options). Raises PipelineFileError for text that
    is not JSON or does not have the shape of pipeline.schema.json."""
    try:
        document = json.loads(text)
    except json.JSONDecodeError as error:
        raise PipelineFileError(f"{name} is not valid JSON: {error}") from None
    problem = schema.problem(document, name)
    if problem is not None:
        raise PipelineFileError(problem)
    return {
        "name": name,
        "description": document.get("description", ""),
        "modules": document.get("modules", []),
        "payload": document.get("payload", {}),
        "steps": [_step(step) for step in document["steps"]],
        "instances": document.get("instances", []),
        "text": text,
    }


def load(path):
    """The pipeline in the JSON file at path (see parse)."""
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except (OSError, UnicodeDecodeError) as error:
        raise PipelineFileError(f"cannot read {path}: {error}") from None
    return parse(text, str(path))


def _function(where, text):
    """The callable that "package.module:function" names; PipelineFileError when there is
    none."""
    module_name, _, name = text.partition(":")
    try:
        module = importlib.import_module(module_name)
    except ImportError as error:
        raise PipelineFileError(f"{where}: cannot import module '{module_name}': {error}") from None
    except Exception as error:  # the module itself fails as it runs
        raise PipelineFileError(
            f"{where}: cannot import module '{module_name}': {type(error).__name__}: {error}"
        ) from None
    function = getattr(module, name, None)
    if function is None:
        raise PipelineFileError(f"{where}: module '{module_name}' has no function '{name}'")
    if not callable(function):
        raise PipelineFileError(f"{where}: '{text}' is not a function")
    return function


def _find_steps_nearby(pipeline):
    """Puts the current folder and the pipeline file's folder on the import path, where missing:
    a module of steps beside the file, or in the folder the run starts in, is found the same
    way under `python -m flenmor` (which has the current folder) and the `flenmor` command
    (which has only its own)."""
    here = os.getcwd()
    folders = [os.path.abspath(entry or os.curdir) for entry in sys.path]
    if here not in folders:
        sys.path.insert(0, here)
        folders.insert(0, here)
    beside = os.path.dirname(os.path.abspath(pipeline["name"]))
    if beside not in folders and os.path.isfile(pipeline["name"]):
        sys.path.insert(folders.index(here) + 1, beside)


def prepare(pipeline):
    """Imports the pipeline's modules and its Python steps' functions, and checks that every
    other step names a registered op. Modules are looked for in the current folder and the
    pipeline file's folder too."""
    _find_steps_nearby(pipeline)
    for module in pipeline["modules"]:
        try:
            importlib.import_module(module)
        except ImportError as error:
            raise PipelineFileError(
                f"{pipeline['name']}: cannot import module '{module}': {error}"
            ) from None
    known = set(registered())
    for i, step in enumerate(pipeline["steps"], 1):
        op = step[0]
        if getattr(step, "python", False):
            step.function = _function(f"{pipeline['name']}: step {i}", op)
        elif op not in known:
            raise PipelineFileError(
                f"{pipeline['name']}: step {i} names the op '{op}', which no imported module "
                f"registers (registered: {', '.join(registered()) or 'none'})"
            )


def parse_assignment(text, text_keys=()):
    """KEY=VALUE as (key, value): VALUE is read as JSON when it is valid JSON (numbers, true,
    false, null, lists, objects, quoted strings) and taken as plain text otherwise. For a key
    in text_keys (one the pipeline's ops read as text) VALUE stays text: run_id=42 gives "42",
    and a quoted string gives the text it holds."""
    key, sep, value = text.partition("=")
    if not sep or not key:
        raise PipelineFileError(f"a payload setting is KEY=VALUE, not {text!r}")
    try:
        parsed = json.loads(value)
    except json.JSONDecodeError:
        return key, value
    if key in text_keys and not isinstance(parsed, str):
        return key, value
    return key, parsed


def initial_payload(pipeline, overrides=None):
    """A fresh copy of the pipeline's payload with the overrides written over it."""
    payload = copy.deepcopy(pipeline["payload"])
    payload.update(copy.deepcopy(overrides or {}))
    return payload


def _wait_until(due, stopped):
    while not stopped() and (left := due - time.monotonic()) > 0:
        time.sleep(min(left, 0.05))


DURATION_UNITS = {"s": 1, "min": 60, "h": 3600, "d": 86400}


def parse_duration(text):
    """Seconds in a duration such as "45s", "30min", "8h", "1.5d" or "90" (seconds)."""
    match = re.fullmatch(r"\s*(\d+(?:\.\d*)?|\.\d+)\s*([a-z]*)\s*", text)
    if not match or match[2] not in ("", *DURATION_UNITS):
        raise PipelineFileError(
            f"a duration is a number with one of the units {', '.join(DURATION_UNITS)} "
            f"(8h, 30min), not {text!r}"
        )
    return float(match[1]) * DURATION_UNITS.get(match[2], 1)


# What _run_step returns for a step cut short by a stop.
INTERRUPTED = object()


def _run_step(step, payload, stopped, retries, retry_wait, log):
    """Runs one step, trying it again up to retries times. Returns None when it ran, the
    error and the number of tries when it still failed, or INTERRUPTED when a stop was asked
    while it ran (the error is then the interrupt's doing: a connect cut short)."""
    op, settings = step
    function = getattr(step, "function", None)
    tries = 0
    while True:
        asked_before = stopped()
        tries += 1
        try:
            # A failed op leaves the payload as it was (or as its documented failure leaves
            # it), so running the step again starts from the same state.
            if function is None:
                run([(op, copy.deepcopy(settings))], payload)
            else:
                payload.update(copy.deepcopy(settings))
                call_step(function, payload)
            return None
        except Exception as error:
            if stopped() and not asked_before:
                return INTERRUPTED
            if tries > retries:
                return error, tries
        log.retries += 1
        _wait_until(time.monotonic() + retry_wait, stopped)
        if stopped():
            return INTERRUPTED


def _repetitions(
    pipeline,
    repeat=1,
    interval=0.0,
    overrides=None,
    stopped=lambda: False,
    *,
    duration=None,
    retries=0,
    retry_wait=0.5,
    on_error="stop",
    max_failures_in_a_row=None,
    give_up_after=None,
    grid=False,
    log=None,
    first_sample_id=1,
):
    """Runs the pipeline and yields (repetition, payload) after each repetition it completes.

    Repetitions start on slots interval seconds apart, counted from the first, so that a long
    run keeps to its schedule; when one takes longer than its interval the next starts at once
    and the slots are counted from there (with grid, the next after it is back on the slots
    counted from the first, as other processes keep them). They run repeat times, or
    until duration seconds have passed since the first began; with neither (None), until
    stopped. Each starts from initial_payload; "sample_id" is the repetition number (counted
    from first_sample_id: a run adding to its run_id's samples) unless the initial payload sets
    it, and "sample_time" the time it starts (UTC, see utc_now) unless
    the initial payload sets that. A step that fails is tried again up to retries times,
    retry_wait seconds apart. A step that still fails raises StepFailed with on_error "stop";
    with "skip" the repetition is recorded in log.failures and the run goes on with the next
    one, until max_failures_in_a_row repetitions in a row have failed, or none has completed
    for give_up_after seconds (TooManyFailures; None: no such limit). What earlier
    repetitions wrote stays. However the run ends, the cleanups (add_cleanup) run. Once
    stopped() is true no further repetition starts; a step that fails because of the stop
    ends the run too (log.interrupted).
    """
    if repeat is not None and repeat < 1:
        raise PipelineFileError(f"repeat must be at least 1, not {repeat}")
    if interval < 0:
        raise PipelineFileError(f"interval must not be negative, not {interval}")
    if on_error not in ("stop", "skip"):
        raise PipelineFileError(f"on_error is 'stop' or 'skip', not {on_error!r}")
    log = RunLog() if log is None else log
    log.interval = interval
    try:
        yield from _scheduled(
            pipeline,
            repeat,
            interval,
            overrides,
            stopped,
            duration,
            (retries, retry_wait),
            on_error,
            (max_failures_in_a_row, give_up_after),
            grid,
            log,
            first_sample_id,
        )
    finally:
        log.ended = time.monotonic()


def _scheduled(
    pipeline,
    repeat,
    interval,
    overrides,
    stopped,
    duration,
    tries,
    on_error,
    limits,
    grid,
    log,
    first_sample_id,
):
    retries, retry_wait = tries
    max_failures_in_a_row, give_up_after = limits
    initial = initial_payload(pipeline, overrides)
    numbered = "sample_id" not in initial
    timed = "sample_time" not in initial
    first = anchor = None
    slots = 0  # slots since anchor
    in_a_row = 0
    failing_since = None  # when the first repetition since the last completed one began
    for repetition in itertools.count(1):
        if repeat is not None and repetition > repeat:
            return
        due = None
        overran = False
        if anchor is not None:
            slots += 1
            due = anchor + slots * interval
            now = time.monotonic()
            overran = now >= due
            if overran:
                # The last one overran: this one starts at once, late for its slot, and the
                # slots that have passed since had none.
                passed = int((now - due) // interval) if interval > 0 else 0
                log.skipped_slots += passed
                if grid:  # it takes the latest slot that has passed
                    slots += passed
                    due += passed * interval
            else:
                _wait_until(due if duration is None else min(due, first + duration), stopped)
        now = time.monotonic()
        if stopped() or (duration is not None and first is not None and now >= first + duration):
            return
        first = now if first is None else first
        slot = now if due is None else due
        if anchor is None or (overran and not grid):
            anchor, slots = now, 0  # the slots are counted from here
        log.repetition = repetition
        log.started = now
        log._record_start(slot, now, first)
        payload = initial_payload(pipeline, overrides)
        if numbered:
            payload["sample_id"] = first_sample_id - 1 + repetition
        if timed:
            payload["sample_time"] = utc_now()
        completed = []
        for number, step in enumerate(pipeline["steps"], 1):
            if repetition % getattr(step, "every", 1):
                continue
            op = step[0]
            outcome = _run_step(step, payload, stopped, retries, retry_wait, log)
            if outcome is None:
                completed.append(number)
                if log.on_step is not None:
                    log.on_step(op, payload)
                continue
            if outcome is INTERRUPTED:
                log.interrupted = True
                return
            error, tries_made = outcome
            failure = StepFailed(
                repetition, number, op, error, tries_made, _hint(op, payload, error), completed
            )
            if on_error == "stop":
                raise failure from error
            log.failures.append(failure)
            if log.on_failure is not None:
                log.on_failure(failure)
            in_a_row += 1
            failing_since = now if failing_since is None else failing_since
            if max_failures_in_a_row is not None and in_a_row >= max_failures_in_a_row:
                raise TooManyFailures(in_a_row, failure) from error
            if give_up_after is not None and time.monotonic() - failing_since >= give_up_after:
                raise TooManyFailures(in_a_row, failure, give_up_after) from error
            break
        else:
            in_a_row = 0
            failing_since = None
            log.completed += 1
            log.last = payload
            _remark(log, payload)
            yield repetition, payload


@functools.wraps(_repetitions)
def repetitions(*args, **kwargs):
    # However the run ends (completed, failed, stopped, or the generator dropped), the cleanups
    # run: what ops keep open is closed.
    try:
        yield from _repetitions(*args, **kwargs)
    finally:
        run_cleanups()


def run_name(pipeline, now=None):
    """A run_id for a run of the pipeline starting now: the file's name and the UTC time,
    e.g. "demo_20261215T091944Z"."""
    now = datetime.datetime.now(datetime.timezone.utc) if now is None else now
    stem = os.path.splitext(os.path.basename(pipeline["name"]))[0] or "run"
    return f"{stem}_{now:%Y%m%dT%H%M%SZ}"


def utc_now():
    """The time now in UTC, ISO 8601 with milliseconds: "2026-12-15T09:19:44.391+00:00"."""
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="milliseconds")


def make_folders(pipeline, overrides=None, keys=("duckdb_path",)):
    """Creates the parent folder of each file path under keys, in the initial payload and in
    the steps' settings, as csv_sink does for its own file; for a DuckLake whose catalog is a
    file ("ducklake:out/plant.ducklake"), the catalog file's. Paths that DuckDB resolves itself
    (":memory:", "md:...", "s3://...") are left alone."""
    paths = [initial_payload(pipeline, overrides).get(key) for key in keys]
    paths += [settings.get(key) for _, settings in pipeline["steps"] for key in keys]
    for path in map(check.local_file, paths):
        if path is None:
            continue
        parent = os.path.dirname(os.path.expanduser(path))
        if parent:
            try:
                os.makedirs(parent, exist_ok=True)
            except OSError as error:
                raise PipelineFileError(f"cannot create the folder of {path}: {error}") from None


# Ctrl-C, and what service managers and container runtimes send to stop a program.
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM)


class Interrupted(KeyboardInterrupt):
    """A run stopped at once by a signal (signum)."""

    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


def exit_status(signum):
    """The exit status of a program stopped by the signal signum: 128 + its number (130 for
    SIGINT, 143 for SIGTERM), as a shell reports one that the signal ended."""
    return 128 + int(signum)


class Stop:
    """Whether a stop was asked for (call it), and by which signal (signum, None before)."""

    def __init__(self):
        self.signum = None

    def __call__(self):
        return self.signum is not None


def _first_signal_text(signum):
    if signum == signal.SIGINT:
        return "\nstopping after this repetition (Ctrl-C again to stop at once)"
    name = signal.Signals(signum).name
    return f"flenmor: {name}: stopping after this repetition (again to stop at once)"


# struct sigaction of the C library on Linux: the handler, a mask of 1024 bits, then the flags.
_SA_FLAGS_OFFSET = 8 + 128
_SA_RESETHAND = 0x80000000


def _reset_on_delivery(signums):
    """Has the kernel restore each signal's default action as it delivers one (SA_RESETHAND):
    an op holds the interpreter for its whole call (a connect waiting for a silent meter, for
    seconds), and Python signal handlers run only once it returns, so the next such signal
    then ends the process at once, as its default action does. False where that cannot be
    had (not Linux): the next signal then waits for the op."""
    if not sys.platform.startswith("linux"):
        return False
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        for signum in signums:
            action = ctypes.create_string_buffer(256)
            if libc.sigaction(int(signum), None, action) != 0:
                return False
            flags = ctypes.c_uint.from_buffer(action, _SA_FLAGS_OFFSET)
            flags.value |= _SA_RESETHAND
            if libc.sigaction(int(signum), action, None) != 0:
                return False
    except (OSError, AttributeError):
        return False
    return True


@contextlib.contextmanager
def stop_on_interrupt(stream=None, *, at_once=()):
    """While active, the first Ctrl-C (SIGINT) or SIGTERM asks to stop once the running
    repetition is complete, so that no repetition is left half done; a second one, or one in
    at_once, interrupts at once: Interrupted is raised in the main thread. While an op holds
    the interpreter the handler cannot run; the signal's default action is then restored, and
    the next one ends the process at once (see _reset_on_delivery). Yields the Stop that tells
    whether a stop was asked for (pass it to repetitions)."""
    stop = Stop()
    if threading.current_thread() is not threading.main_thread():
        yield stop
        return
    stream = sys.stderr if stream is None else stream

    def arm():
        for signum in STOP_SIGNALS:
            signal.signal(signum, handler)
        _reset_on_delivery(STOP_SIGNALS)

    def handler(signum, frame):
        if stop() or signum in at_once:
            raise Interrupted(signum)  # the signal's default action is back: a third ends it
        stop.signum = signum
        arm()
        print(_first_signal_text(signum), file=stream, flush=True)

    previous = {signum: signal.getsignal(signum) for signum in STOP_SIGNALS}
    arm()
    try:
        yield stop
    finally:
        for signum, action in previous.items():
            signal.signal(signum, action)


def last_value(payload):
    """The reading a progress line shows: "mean", else the last of "values" or "window"."""
    candidates = [payload.get("mean")]
    candidates += [
        payload[key][-1] for key in ("values", "window") if _non_empty_list(payload, key)
    ]
    for value in candidates:
        if isinstance(value, (int, float)) and not isinstance(value, bool):
            return value
    return None


def _non_empty_list(payload, key):
    return isinstance(payload.get(key), list) and payload[key]


def log_counts(log):
    """The counts of a run's log as text: "N taken, M missed, R retried, last V" (see
    counts_text)."""
    value = None if log.last is None else last_value(log.last)
    return counts_text(
        log.completed, log.missed, log.retries, value, log.late_starts, log.skipped_slots
    )


def progress_text(log):
    """A progress line: the log's counts, then what remarks said ("; 3 of 50 readings were
    NaN: ...")."""
    return "; ".join([log_counts(log), *remark_lines(log)])


def counts_text(taken, missed, retried, value=None, late=0, skipped=0):
    """ "N taken, M missed, R retried, L started late, S slots skipped, last V": the late and
    skipped parts only when there are some, the last part only with a value."""
    text = f"{taken} taken, {missed} missed, {retried} retried"
    if late:
        text += f", {late} started late"
    if skipped:
        text += f", {skipped} slot{'s' * (skipped != 1)} skipped"
    return text if value is None else f"{text}, last {value:.6g}"


def schedule_text(log):
    """When the run could not keep its interval, a line that says how far it kept it: "kept
    0.1 s for 31 of 50, median gap 0.19 s" (31 of the 50 repetitions started on their slot);
    else None."""
    if log.interval <= 0 or log.kept_interval() or not log.scheduled:
        return None
    started = log.scheduled
    text = f"kept {log.interval:g} s for {started - log.late_starts} of {started}"
    gap = log.median_gap()
    return text if gap is None else f"{text}, median gap {gap:.2g} s"


def missed_lines(records):
    """The skipped repetitions (StepFailed.record() dicts), those in a row with the same failure
    on one line: "missed repetitions 4-9, step 1 (opcua_ph_source): ..."."""
    groups = []
    for record in records:
        key = (record["step"], record["op"], record["message"])
        if groups and groups[-1][0] == key and groups[-1][2] == record["repetition"] - 1:
            groups[-1][2] = record["repetition"]
        else:
            groups.append([key, record["repetition"], record["repetition"]])
    lines = []
    for (step, op, message), first, last in groups:
        which = f"repetition {first}" if first == last else f"repetitions {first}-{last}"
        lines.append(f"missed {which}, step {step} ({op}): {message}")
    return lines


def progress(items, total, description="", stream=None, unit="rep", every=60.0, log=None):
    """Iterates over items and shows progress on stream (default: standard error): a
    progress bar on a terminal (total None: no end known), otherwise a line every `every`
    seconds with what log counts (a line per item without a log, as for a short loop)."""
    stream = sys.stderr if stream is None else stream
    if stream.isatty():
        from tqdm import tqdm

        with tqdm(
            items, total=total, desc=description or None, unit=unit, file=stream, dynamic_ncols=True
        ) as bar:
            for item in bar:
                if log is not None and (log.missed or log.retries or not log.kept_interval()):
                    counts = {"missed": log.missed, "retried": log.retries}
                    if not log.kept_interval():
                        counts.update(late=log.late_starts, skipped=log.skipped_slots)
                    bar.set_postfix(counts, refresh=False)
                yield item
        return
    prefix = f"{description}: " if description else ""
    if log is None:
        width = len(str(total))
        for count, item in enumerate(items, 1):
            yield item
            print(f"{prefix}{count:>{width}}/{total} done", file=stream, flush=True)
        return
    due = time.monotonic() + every
    for item in items:
        yield item
        if time.monotonic() >= due:
            due = time.monotonic() + every
            print(f"{prefix}{progress_text(log)}", file=stream, flush=True)
