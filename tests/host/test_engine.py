"""The run engine: the events a run publishes, in order, how it ends, and what a worker sends of
them to the runner of instances."""

import json
import os

import pytest

from conftest import python_steps
from flenmor import engine, runlog, runner, worker


def pipeline(*functions, payload=None):
    return {"name": "engine", "payload": payload or {}, "steps": python_steps(*functions)}


def read(payload):
    payload["value"] = payload["sample_id"] * 1.5


def failing_on(*repetitions):
    def flaky(payload):
        if payload["sample_id"] in repetitions:
            raise RuntimeError(f"no reading at {payload['sample_id']}")

    return flaky


class Recorder:
    def __init__(self):
        self.events = []

    def __call__(self, event):
        self.events.append(event)

    def kinds(self):
        return [event.kind + (f":{event.op}" if event.op else "") for event in self.events]


def test_a_run_is_published_as_events_in_order(fake_clock):
    seen = Recorder()
    flaky = failing_on(2)
    outcome = engine.drive(
        pipeline(read, flaky), subscribers=[seen], repeat=3, on_error="skip", retries=1
    )
    assert outcome == engine.Outcome("done")
    assert seen.kinds() == [
        "started",
        "repetition",
        "step:read",
        "step:flaky",
        "completed",
        "repetition",
        "step:read",
        "retried:flaky",
        "failed",
        "repetition",
        "step:read",
        "step:flaky",
        "completed",
        "finished",
    ]
    [retried] = [e for e in seen.events if e.kind == "retried"]
    assert str(retried.error) == "no reading at 2"
    [failed] = [e for e in seen.events if e.kind == "failed"]
    assert failed.failure.repetition == 2
    assert [e.payload["value"] for e in seen.events if e.kind == "completed"] == [1.5, 4.5]
    assert seen.events[-1].outcome is outcome
    assert seen.events[-1].log.completed == 2


def stop_after(count):
    taken = []

    def step(payload):
        taken.append(payload["sample_id"])

    return step, lambda: len(taken) >= count


@pytest.mark.parametrize(
    "functions, options, status, message",
    [
        ((read,), {"repeat": 2}, "done", None),
        (
            (failing_on(1),),
            {"repeat": 2},
            "failed",
            "repetition 1, step 1 (flaky) failed: RuntimeError: no reading at 1",
        ),
        (
            (failing_on(1, 2),),
            {"repeat": 5, "on_error": "skip", "max_failures_in_a_row": 2},
            "too many failures",
            "2 repetitions in a row failed; the last: repetition 2, step 1 (flaky) failed: "
            "RuntimeError: no reading at 2",
        ),
        (
            (failing_on(1, 2),),
            {"repeat": 2, "on_error": "skip"},
            "none completed",
            "no repetition completed",
        ),
    ],
    ids=["done", "a step failed", "too many failures", "none completed"],
)
def test_how_a_run_ends(fake_clock, functions, options, status, message):
    outcome = engine.drive(pipeline(*functions), **options)
    assert (outcome.status, outcome.message) == (status, message)


def test_a_stop_ends_the_run_after_its_repetition(fake_clock):
    step, stopped = stop_after(2)
    log = runlog.RunLog()
    outcome = engine.drive(pipeline(step), stopped, log=log, repeat=10)
    assert outcome == engine.Outcome("stopped")
    assert log.completed == 2


class AtLeast:
    """A stop rule of the test's own: it holds once "value" has been at least bound for two
    repetitions in a row, and records what the engine told it."""

    def __init__(self, bound, needs=None):
        self.bound, self.needs = bound, needs
        self.told = []

    def refuse(self, steps):
        if self.needs is not None and self.needs not in [step[0] for step in steps]:
            raise runner.PipelineFileError(f"the rule needs the step {self.needs}")

    def watch(self):
        rule = self

        class Watch:
            endpoint = None
            held = 0

            def step(self, op, payload, time):
                rule.told.append((op, payload["sample_id"], time))

            def update(self, payload, time):
                self.held = self.held + 1 if payload["value"] >= rule.bound else 0
                if self.held == 2:
                    self.endpoint = {"value": payload["value"]}
                return self.held == 2

        return Watch()


# The engine tells the rule each step with the start of its repetition (seconds since the run
# began) and ends the run at the repetition that makes it hold, at that time.
def test_a_stop_rule_ends_the_run_where_it_holds(fake_clock):
    rule = AtLeast(4.5)
    log = runlog.RunLog()
    outcome = engine.drive(pipeline(read), rule=rule, log=log, repeat=10, interval=1.0)
    # values 1.5, 3.0, 4.5, 6.0: at least 4.5 twice in a row at the fourth
    assert (outcome.status, outcome.endpoint, log.completed) == (
        "stable",
        {"value": 6.0, "seconds": 3.0},
        4,
    )
    assert rule.told == [("read", n, n - 1.0) for n in range(1, 5)]


def test_a_run_that_ends_before_its_stop_rule_holds_is_not_stable(fake_clock):
    outcome = engine.drive(pipeline(read), rule=AtLeast(4.5), repeat=3, interval=1.0)
    assert (outcome.status, outcome.endpoint) == ("not stable", None)


def test_a_stop_rule_refuses_the_steps_before_anything_runs(fake_clock):
    recorder = Recorder()
    with pytest.raises(runner.PipelineFileError) as error:
        engine.drive(pipeline(read), subscribers=[recorder], rule=AtLeast(1, needs="average"))
    assert str(error.value) == "the rule needs the step average"
    assert recorder.events == []


def event(kind, at, log, **fields):
    return engine.Event(kind, log, at, **fields)


def test_a_worker_sends_its_progress_as_often_as_the_runner_shows_it():
    read_end, write_end = os.pipe()
    events = worker.Events(write_end)
    reporter = worker.Reporter(events, every=10.0)
    log = runlog.RunLog()
    failure = runlog.StepFailed(4, 1, "opcua_ph_source", RuntimeError("gone"))
    for at in (0.0, 1.0, 2.0, 9.0, 10.5, 11.0):
        log.completed += 1
        reporter(event("completed", at, log))
    reporter(event("failed", 11.5, log, failure=failure))
    reporter(event("finished", 12.0, log, outcome=engine.Outcome("done")))
    events.stream.close()
    with os.fdopen(read_end, encoding="utf-8") as pipe:
        sent = [json.loads(line) for line in pipe]
    assert [(e["event"], e.get("taken")) for e in sent] == [
        ("progress", 1),  # the first at once
        ("progress", 5),  # 10 s after it
        ("failure", None),  # a skipped repetition at once, with the counts
        ("progress", 6),
        ("progress", 6),  # and all of it at the end
    ]
    assert sent[2]["record"]["repetition"] == 4
