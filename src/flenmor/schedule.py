"""A pipeline run repeatedly on a schedule: repetitions() and the steps of one repetition,
tried again, skipped or stopped as the run's options say."""

import copy
import datetime
import functools
import itertools
import time

from . import call_step, hooks, run
from .pipeline import PipelineFileError, initial_payload
from .runlog import RunLog, StepFailed, TooManyFailures


def wait_until(due, stopped):
    while not stopped() and (left := due - time.monotonic()) > 0:
        time.sleep(min(left, 0.05))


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
            failed = error
        log.retries += 1
        log.tell("retried", op=op, error=failed)
        wait_until(time.monotonic() + retry_wait, stopped)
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
                wait_until(due if duration is None else min(due, first + duration), stopped)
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
        log.tell("repetition")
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
                log.tell("step", op=op, payload=payload)
                continue
            if outcome is INTERRUPTED:
                log.interrupted = True
                return
            error, tries_made = outcome
            failure = StepFailed(
                repetition, number, op, error, tries_made, hooks.hint(op, payload, error), completed
            )
            if on_error == "stop":
                raise failure from error
            log.failures.append(failure)
            if log.on_failure is not None:
                log.on_failure(failure)
            log.tell("failed", failure=failure)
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
            hooks.remark(log, payload)
            yield repetition, payload


@functools.wraps(_repetitions)
def repetitions(*args, **kwargs):
    # However the run ends (completed, failed, stopped, or the generator dropped), the cleanups
    # run: what ops keep open is closed.
    try:
        yield from _repetitions(*args, **kwargs)
    finally:
        hooks.run_cleanups()


def utc_now():
    """The time now in UTC, ISO 8601 with milliseconds: "2026-12-15T09:19:44.391+00:00"."""
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="milliseconds")
