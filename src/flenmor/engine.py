"""One run of a pipeline driven to its end: the loop that a single run, each instance's worker
and Python programs share.

drive() publishes the run as a stream of events (Event), in order: "started"; for each
repetition "repetition" (begun), "step" after each step that completed, "retried" before a
step is tried again, then "completed" (its payload) or "failed" (a skipped repetition's
failure), and under a stop rule "judged" after each completed repetition (with the rule's
standing, when it tells it); last "finished" (the Outcome). What shows or records a run
subscribes to them (see flenmor.subscribers), each throttled to what it shows: the engine
itself shows nothing.
"""

import contextlib
import dataclasses
import time

from . import schedule
from .pipeline import PipelineFileError
from .runlog import RunLog, StepFailed, TooManyFailures


@dataclasses.dataclass
class Outcome:
    """How a run ended. status: "done" (it came to its end), "stable" (its stop rule held),
    "not stable" (it came to its end without), "stopped" (asked to, after a repetition),
    "interrupted" (stopped at once, or a step cut short by the stop), "failed" (a step failed,
    or the stop rule could not judge the payload), "too many failures" or "none completed".
    error: the exception that ended it, if one did; endpoint: where the stop rule held (the
    rule's figures, and "seconds" since the run began)."""

    status: str
    message: str | None = None
    error: BaseException | None = None
    endpoint: dict | None = None


@dataclasses.dataclass
class Event:
    """Something that happened in a run: kind (see the module), the run's log as it stands,
    when it happened (time.monotonic), and what belongs to the kind."""

    kind: str
    log: RunLog
    time: float
    payload: dict | None = None  # "step", "completed"
    op: str | None = None  # "step", "retried"
    error: BaseException | None = None  # "retried"
    failure: StepFailed | None = None  # "failed"
    outcome: Outcome | None = None  # "finished"
    judgement: dict | None = None  # "judged": the stop rule's standing (its watch's state())


def drive(pipeline, stopped=lambda: False, *, subscribers=(), rule=None, log=None, **options):
    """Runs the prepared pipeline with options (the keywords of schedule.repetitions, which
    this takes: repeat, interval, overrides, duration, retries, retry_wait, on_error,
    max_failures_in_a_row, give_up_after, grid, first_sample_id) until it comes to its end,
    stopped() is true, it fails, or the stop rule holds (rule: one that a package registers,
    see flenmor.hooks.add_stop_rule; its refuse(steps) is asked first). Calls each
    subscriber with every Event; a subscriber that raises ends the run, as a step could not.
    Returns the Outcome; log (a RunLog, made when None) holds the rest."""
    log = RunLog() if log is None else log
    if rule is not None:
        rule.refuse(pipeline["steps"])
    watch = None if rule is None else rule.watch()
    began = time.monotonic()

    def publish(kind, **fields):
        event = Event(kind, log, time.monotonic(), **fields)
        for subscriber in subscribers:
            subscriber(event)

    def told(kind, fields):
        if watch is not None and kind == "step":
            watch.step(fields["op"], fields["payload"], log.started - began)
        publish(kind, **fields)

    log.on_event = told
    publish("started")
    outcome = held_at = None
    try:
        reps = schedule.repetitions(pipeline, stopped=stopped, log=log, **options)
        with contextlib.closing(reps):
            for _, payload in reps:
                publish("completed", payload=payload)
                held_at = log.started - began
                if watch is None:
                    continue
                held = watch.update(payload, held_at)
                judgement = watch.state() if hasattr(watch, "state") else None
                publish("judged", judgement=judgement)
                if held:
                    outcome = Outcome("stable")
                    break
    except StepFailed as error:
        outcome = Outcome("failed", str(error), error)
    except TooManyFailures as error:
        outcome = Outcome("too many failures", str(error), error)
    except PipelineFileError as error:  # the stop rule cannot judge what the run gives
        outcome = Outcome("failed", str(error), error)
    except KeyboardInterrupt as error:
        outcome = Outcome("interrupted", error=error)
    finally:
        log.on_event = None
    if outcome is None:
        outcome = _ended(log, stopped, watch)
    if log.interrupted:
        outcome.status = "interrupted"
    if watch is not None and watch.endpoint is not None:
        outcome.endpoint = {**watch.endpoint, "seconds": held_at}
    publish("finished", outcome=outcome)
    return outcome


def rounded(endpoint):
    """An Outcome's endpoint as a run's summary shows it: its seconds to the millisecond."""
    return {**endpoint, "seconds": round(endpoint["seconds"], 3)}


def _ended(log, stopped, watch):
    """The Outcome of a run that no error ended."""
    if stopped():
        return Outcome("stopped")
    if log.completed == 0:
        return Outcome("none completed", "no repetition completed")
    if watch is not None:
        return Outcome("not stable")
    return Outcome("done")
