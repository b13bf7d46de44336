"""What a live view keeps of a run (flenmor.live): the charted values of each repetition, marks
for NaN readings and missed repetitions, the counts and the end, in bounded memory however long
the run."""

import itertools
import json
import math

import pytest

from conftest import python_steps
from flenmor import engine, live, worker

NAN = float("nan")


def pipeline(*functions):
    return {"name": "live", "payload": {}, "steps": python_steps(*functions)}


def sample(payload):
    """A meter's reading and a window mean, as velsarin's steps leave them: NaN at the fourth
    repetition, and no reading at all at the sixth (its step fails)."""
    n = payload["sample_id"]
    if n == 6:
        raise RuntimeError("no reading at 6")
    ph = NAN if n == 4 else 7.0 + n / 10
    payload["opcua_sample"] = {"pH": ph, "temperature": 21.5, "timestamp": None}
    payload["mean"], payload["se"] = 7.0 + n / 20, 0.01 * n


def test_keeps_what_the_view_shows(fake_clock):
    view = live.LiveRun("meter 1", wall_clock=lambda: 1_800_000_000.0)
    outcome = engine.drive(
        pipeline(sample), subscribers=[view], repeat=7, interval=1.0, on_error="skip"
    )
    assert outcome.status == "done"
    state = json.loads(json.dumps(view.state(), allow_nan=False))  # plain JSON, no NaN
    assert state["label"] == "meter 1"
    assert state["began"] == 1_800_000_000.0
    assert [point[0] for point in state["points"]] == [1, 2, 3, 4, 5, 7]
    assert [point[1] for point in state["points"]] == [0.0, 1.0, 2.0, 3.0, 4.0, 6.0]
    assert state["points"][1][2] == {"reading": 7.2, "mean": 7.1, "se": 0.02}
    assert state["points"][3][2] == {"reading": None, "mean": 7.2, "se": 0.04}
    assert state["marks"] == [
        [4, 3.0, "nan", ""],
        [6, 5.0, "missed", "RuntimeError: no reading at 6"],
    ]
    assert state["counts"] == {"taken": 6, "missed": 1, "retried": 0, "late": 0, "skipped": 0}
    assert state["lastFailure"] == (
        "repetition 6, step 1 (sample) failed: RuntimeError: no reading at 6"
    )
    assert state["ended"] == {"status": "done", "message": None}
    # A page that holds repetition 4 asks for what came after it.
    assert [point[0] for point in view.state(since=4)["points"]] == [5, 7]
    assert view.state(since=7)["points"] == []


class Sent:
    """A worker's events line as its runner reads it (JSON, NaN kept), with the time on the
    run's clock each was sent at."""

    def __init__(self, clock):
        self.clock = clock
        self.messages = []

    def send(self, event, **fields):
        line = json.dumps({"event": event, **fields})
        self.messages.append((self.clock.now, json.loads(line)))


# An instance's view is made of the records its worker sends: the same view as the run's own,
# sent at most every LIVE_EVERY seconds of the run, however often it samples.
def test_a_workers_records_make_the_same_view(fake_clock):
    direct = live.LiveRun("m", wall_clock=lambda: 1_800_000_000.0)
    sent = Sent(fake_clock)
    sender = worker.LiveSender(sent)
    sender.recorder.wall_clock = direct.recorder.wall_clock
    engine.drive(
        pipeline(sample),
        subscribers=[direct, sender],
        repeat=30,
        interval=0.1,
        on_error="skip",
    )
    relayed = live.LiveRun("m")
    for _, message in sent.messages:
        assert message["event"] == "live"
        relayed.apply(message["records"])
    assert relayed.state() == direct.state()
    times = [at for at, _ in sent.messages]
    assert all(b - a >= worker.LIVE_EVERY for a, b in zip(times[:-2], times[1:-1], strict=True))
    assert len(sent.messages) < 31 / 2
    assert sent.messages[-1][1]["records"][-1]["kind"] == "ended"


def test_a_changes_count_tells_news_from_none(fake_clock):
    view = live.LiveRun()
    seen = []
    engine.drive(
        pipeline(sample), subscribers=[view, lambda e: seen.append(view.state())], repeat=2
    )
    changes = [state["changes"] for state in seen]
    assert changes == sorted(changes) and changes[-1] > changes[0]
    assert view.state()["changes"] == changes[-1]


# A server sleeps until a view tells it of a change: each way of feeding a view (its own events,
# a worker's records, a store's rows) tells its listeners after the change.
def test_listeners_are_told_of_every_change(fake_clock):
    direct, relayed = live.LiveRun(), live.LiveRun()
    stored = live.StoredRun("s", 1_800_000_000.0)
    told = {"direct": [], "relayed": [], "stored": []}
    for name, view in [("direct", direct), ("relayed", relayed), ("stored", stored)]:
        view.listen(lambda name=name, view=view: told[name].append(view.changes))
    sent = Sent(fake_clock)
    sender = worker.LiveSender(sent)
    engine.drive(pipeline(sample), subscribers=[direct, sender], repeat=7, on_error="skip")
    for _, message in sent.messages:
        relayed.apply(message["records"])
    stored.add([live.Point(1, 0.0, {"reading": 7.0})], taken=1)
    stored.add(ended={"status": "done", "message": None})
    assert told["direct"] == list(range(1, direct.changes + 1))
    assert told["relayed"] == list(
        itertools.accumulate(len(message["records"]) for _, message in sent.messages)
    )
    assert told["relayed"][-1] == direct.changes
    assert told["stored"] == [1, 2]


@pytest.mark.parametrize("count", [5, 99, 100, 101, 1_000, 25_000])
def test_a_trace_keeps_its_span_in_bounded_memory(count):
    trace = live.Trace(limit=100)
    for n in range(1, count + 1):
        trace.add(live.Point(n, float(n), {}))
    kept = [point.repetition for point in trace.points]
    assert len(kept) == count if count <= 100 else len(kept) <= 100
    assert kept[0] == 1 and kept[-1] == count  # the whole span
    assert kept == sorted(set(kept))
    # The newest stretch at full resolution: every one of the latest quarter of the limit.
    newest = min(count, 25)
    assert kept[-newest:] == list(range(count - newest + 1, count + 1))
    assert [p.repetition for p in trace.since(count - 3)] == list(
        range(max(1, count - 2), count + 1)
    )


def test_marks_keep_the_newest(fake_clock):
    view = live.LiveRun(marks=10)

    def nan(payload):
        payload["opcua_sample"] = {"pH": NAN}

    engine.drive(pipeline(nan), subscribers=[view], repeat=35)
    marks = view.state()["marks"]
    assert [mark[0] for mark in marks] == list(range(26, 36))
    assert len(view.marks) <= 20


@pytest.mark.parametrize(
    "payload, values",
    [
        (
            {"opcua_sample": {"pH": 7.1}, "mean": 7.0, "se": 0.1},
            {"reading": 7.1, "mean": 7.0, "se": 0.1},
        ),
        ({"window": [6.9, 7.2], "values": [1.0]}, {"reading": 7.2, "mean": None, "se": None}),
        ({"values": [7.3]}, {"reading": 7.3, "mean": None, "se": None}),
        ({"values": [], "mean": "7"}, {"reading": None, "mean": None, "se": None}),
        ({"opcua_sample": "x", "mean": True}, {"reading": None, "mean": None, "se": None}),
    ],
)
def test_what_velsarin_charts(payload, values):
    assert live.hooks.live_values(payload) == values


def test_no_nan_reaches_the_state():
    assert live._json_ready({"a": NAN, "b": math.inf, "c": 1.5, "d": None}) == {
        "a": None,
        "b": None,
        "c": 1.5,
        "d": None,
    }
