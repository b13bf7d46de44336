"""`flenmor run --until-stable`: a reading that is accepted once it stops drifting, judged by
the window's standard error and slope, against a probe that settles (ph_meter_sim --step-to)."""

import json

import numpy
import pytest

import velsarin._melquerin  # noqa: F401  (registers the window and average ops)
from conftest import ROOT, python_steps, query, run_python, unique_id
from flenmor import engine, live, runner, worker
from velsarin import stable

EXAMPLES = ROOT / "examples"


def flenmor_run(cwd, *args):
    return run_python("-m", "flenmor", "run", *args, cwd=cwd)


@pytest.mark.parametrize(
    "words, rule",
    [
        (["se<=0.002"], stable.Rule(se=0.002)),
        (["hold=5", "drift<=0.6/min"], stable.Rule(drift=0.01, drift_text="0.6/min", hold=5)),
        (["drift<=36/h", "se<=0"], stable.Rule(se=0.0, drift=0.01, drift_text="36/h")),
        (["drift<=0.5/s"], stable.Rule(drift=0.5, drift_text="0.5/s")),
    ],
)
def test_rules(words, rule):
    assert stable.parse_rule(words) == rule


@pytest.mark.parametrize(
    "words, message",
    [
        (["hold=5"], "--until-stable needs a bound: se<=BOUND, drift<=BOUND/UNIT or both"),
        (["se<0.1"], "--until-stable takes se<=BOUND, drift<=BOUND/UNIT and hold=N, not 'se<0.1'"),
        (["se<=0.1", "se<=0.2"], "--until-stable names se twice"),
        (["se<=-1"], "--until-stable se<=-1: the bound must be a number ≥ 0"),
        (["se<=nan"], "--until-stable se<=nan: the bound must be a number ≥ 0"),
        (
            ["drift<=0.01"],
            "--until-stable drift<=0.01: give the drift per time unit, as in drift<=0.01/min "
            "(units /s, /min, /h)",
        ),
        (["drift<=x/min"], "--until-stable drift<=x/min: the bound must be a number ≥ 0"),
        (["se<=1", "hold=0"], "--until-stable hold=0: must be a whole number ≥ 1"),
        (["se<=1", "hold=2.5"], "--until-stable hold=2.5: must be a whole number ≥ 1"),
    ],
)
def test_rules_refused(words, message):
    with pytest.raises(runner.PipelineFileError) as error:
        stable.parse_rule(words)
    assert str(error.value) == message


def test_slope_is_the_least_squares_line():
    times, values = [0.0, 1.0, 2.5, 4.0], [7.0, 7.2, 7.1, 7.6]
    assert stable.slope(times, values) == pytest.approx(numpy.polyfit(times, values, 1)[0])
    assert stable.slope([1.0], [7.0]) == 0.0
    assert stable.slope([1.0, 1.0], [7.0, 8.0]) == 0.0


# Judged only once the window is full; a repetition that misses a bound starts the count again.
def test_the_rule_must_hold_for_consecutive_full_windows():
    watch = stable.Watch(stable.Rule(se=0.01, hold=2))
    sequence = [
        ([7.0], 0.0, False),  # not full
        ([7.0, 7.0], 0.0, False),  # not full (windowSize 3)
        ([7.0, 7.0, 7.0], 0.0, False),  # full, met once
        ([7.0, 7.0, 7.0], 0.5, False),  # se too large: the count starts again
        ([7.0, 7.0, 7.0], 0.0, False),
        ([7.0, 7.0, 7.0], 0.01, True),  # met twice in a row
    ]
    for t, (window, se, expected) in enumerate(sequence):
        payload = {"window": window, "se": se, "mean": 7.0, "windowSize": 3}
        assert watch.update(payload, float(t)) is expected
    assert (watch.stable_at, watch.endpoint) == (
        5.0,
        {"mean": 7.0, "se": 0.01, "drift_per_min": 0.0, "window": 3, "samples": 6},
    )


# A single reading has no spread and no slope to judge: a window of one is never stable,
# whatever windowSize says.
@pytest.mark.parametrize("size", [{"windowSize": 1}, {"window_size": 1}, {}], ids=str)
def test_a_window_of_one_reading_is_never_judged(size):
    watch = stable.Watch(stable.Rule(se=0.01, drift=0.01, hold=1))
    payload = {"window": [7.0], "se": 0.0, "mean": 7.0} | size
    assert [watch.update(payload, float(t)) for t in range(4)] == [False] * 4
    assert watch.endpoint is None


def ramp_pipeline(clock, fifo, chunk=1, every=1, fail_on=(), kind=list):
    """A pipeline whose readings rise 0.01 a second (0.6 a minute) on the clock: chunk readings
    a repetition (a list, or another kind the FIFO step takes: a tuple, a generator, or float
    for a single number), the FIFO step on every `every`-th, a step after it failing on the
    samples fail_on (skipped: their readings stay in the window)."""

    def ramp(payload):
        reading = 0.01 * (clock.now - 100.0)
        payload["values"] = reading if kind is float else kind(reading for _ in range(chunk))

    def fail_after_the_window(payload):
        if payload["sample_id"] in fail_on:
            raise OSError("refused")

    steps = python_steps(ramp)
    steps.append(runner.Step("fifo_window_buffer", {"fifoId": fifo, "windowSize": 4}, every))
    steps += [runner.Step("average", {}, every), *python_steps(fail_after_the_window)]
    return {"name": "p", "payload": {}, "steps": steps, "instances": []}


# Each window is fitted against its readings' own times: those of the repetitions whose FIFO
# step took them in, however many a repetition adds.
@pytest.mark.parametrize(
    "shape",
    [{"chunk": 2}, {"fail_on": {5, 6}}, {"every": 2}, {"kind": float}, {"chunk": 2, "kind": tuple}],
    ids=[
        "a chunk of two readings",
        "repetitions skipped after the FIFO step",
        '"every": 2',
        "a single number",
        "a tuple of two",
    ],
)
def test_drift_is_fitted_against_the_readings_own_times(fake_clock, shape):
    rule = stable.UntilStable(["drift<=1/s", "hold=1"])
    pipeline = ramp_pipeline(fake_clock, unique_id("ramp"), **shape)
    outcome = engine.drive(pipeline, rule=rule, repeat=20, interval=1.0, on_error="skip")
    assert outcome.status == "stable"
    assert outcome.endpoint["window"] == 4
    assert outcome.endpoint["drift_per_min"] == pytest.approx(0.6)


def test_a_chunk_that_cannot_be_counted_afterwards_is_refused(fake_clock):
    pipeline = ramp_pipeline(fake_clock, unique_id("ramp"), kind=lambda items: (i for i in items))
    outcome = engine.drive(pipeline, rule=stable.UntilStable(["drift<=1/s"]), repeat=1)
    assert (outcome.status, outcome.message) == (
        "failed",
        "--until-stable cannot tell how many readings the step fifo_window_buffer took in: "
        "give it a list in one of sampleChunk, values, data, not a generator",
    )
    assert isinstance(outcome.error, runner.PipelineFileError)


def test_a_window_filled_before_the_run_is_refused(fake_clock):
    fifo = unique_id("ramp")
    list(runner.repetitions(ramp_pipeline(fake_clock, fifo), 3, 1.0))
    pipeline = ramp_pipeline(fake_clock, fifo)
    outcome = engine.drive(pipeline, rule=stable.UntilStable(["drift<=1/s"]), repeat=1)
    assert (outcome.status, outcome.message) == (
        "failed",
        "--until-stable cannot tell when the window's readings were taken: it holds 4, and "
        "this run took in 1 (a window that a fifoId used before this run filled)",
    )


# The engine's stop rule with the real FIFO and average ops: the window is full at the third
# reading, and the rule holds for it and the fourth.
def test_the_rule_ends_a_run_where_it_holds(fake_clock):
    steps = [runner.Step("fifo_window_buffer", {}), runner.Step("average", {})]
    payload = {"fifoId": unique_id("engine"), "windowSize": 3, "values": [7.0]}
    log = runner.RunLog()
    outcome = engine.drive(
        {"name": "engine", "payload": payload, "steps": steps},
        rule=stable.UntilStable(["se<=0.1", "hold=2"]),
        log=log,
        repeat=10,
        interval=1.0,
    )
    assert outcome.status == "stable"
    assert log.completed == 4
    assert outcome.endpoint == {
        "mean": 7.0,
        "se": 0.0,
        "drift_per_min": 0.0,
        "window": 3,
        "samples": 4,
        "seconds": 3.0,
    }


# A live view shows the rule's standing after each repetition and where it held.
def test_a_live_view_follows_the_rule(fake_clock):
    steps = [runner.Step("fifo_window_buffer", {}), runner.Step("average", {})]
    payload = {"fifoId": unique_id("live"), "windowSize": 3, "values": [7.0]}
    rule = stable.UntilStable(["se<=0.1", "drift<=0.6/min", "hold=2"])
    view = live.LiveRun(describe=rule.describe)
    standings, sent = [], []
    # An instance's worker sends each repetition with its judgement.
    sender = worker.LiveSender(
        type("Events", (), {"send": lambda self, event, records: sent.append(records)})(), rule
    )

    def note(event):
        if event.kind == "judged":
            standings.append((event.judgement["judged"], event.judgement["held"]))

    engine.drive(
        {"name": "live", "payload": payload, "steps": steps},
        subscribers=[view, note, sender],
        rule=rule,
        repeat=10,
        interval=1.0,
    )
    state = view.state()
    kinds = [[record["kind"] for record in records] for records in sent]
    # The last with the end, at once: the run ends where the rule holds.
    assert kinds == [["started"], *[["point", "judged"]] * 3, ["point", "judged", "ended"]]
    assert sent[-1][-1]["endpoint"] == state["endpoint"]
    assert standings == [(False, 0), (False, 0), (True, 1), (True, 2)]
    assert state["rule"] == {
        "figures": [
            {"name": "se", "value": 0.0, "bound": 0.1, "unit": "", "met": True},
            {
                "name": "drift",
                "value": 0.0,
                "bound": pytest.approx(0.6),
                "unit": "/min",
                "met": True,
            },
        ],
        "held": 2,
        "hold": 2,
        "judged": True,
    }
    assert state["endpoint"] == {
        "seconds": 3.0,
        "text": "stable after 4 samples (3.0 s): mean 7 ± 0, drift 0/min over a window of 3",
    }
    assert state["ended"] == {"status": "stable", "message": None}


# A bound not met, and no standing before the first judged repetition.
def test_a_standing_names_the_bound_not_met():
    watch = stable.Watch(stable.Rule(se=0.01, hold=3))
    assert watch.state() == {
        "figures": [{"name": "se", "value": None, "bound": 0.01, "unit": "", "met": False}],
        "held": 0,
        "hold": 3,
        "judged": False,
    }
    for t in (0.0, 1.0):  # a window of two readings, one a repetition
        watch.update({"window": [7.0, 7.2], "se": 0.1, "mean": 7.1}, t)
    assert watch.state()["figures"] == [
        {"name": "se", "value": 0.1, "bound": 0.01, "unit": "", "met": False}
    ]
    assert watch.state()["judged"] is True


# Told at the first repetition, or, for a run that follows the pipeline's steps, before it.
@pytest.mark.parametrize(
    "judge",
    [
        lambda: stable.Watch(stable.Rule(se=1.0)).update({"mean": 7.0}, 0.0),
        lambda: stable.UntilStable(["se<=1"]).refuse([runner.Step("average", {})]),
    ],
    ids=["a repetition", "the steps"],
)
def test_without_a_window_the_rule_cannot_be_judged(judge):
    with pytest.raises(runner.PipelineFileError) as error:
        judge()
    assert str(error.value) == (
        '--until-stable needs the payload\'s "window" and "se" after each repetition '
        "(steps fifo_window_buffer and average)"
    )


def settling(ph_meter, *extra):
    """A probe that sits at pH 7.1 and from 0.3 s on settles to 6.8 (time constant 0.4 s)."""
    return ph_meter(
        "--step-to", "6.8", "--step-at", "0.3", "--settle", "0.4", "--rate", "200", *extra
    )


def stable_run(tmp_path, endpoint, *args):
    return flenmor_run(
        tmp_path,
        EXAMPLES / "demo.json",
        "--interval",
        "0.03",
        "--json",
        *args,
        "--payload",
        f"endpoint={endpoint}",
        "windowSize=5",
        "csvPath=ph.csv",
        "duckdb_path=ph.duckdb",
    )


# Against the settling probe, the run stops at the first sample that makes the rule hold for
# `hold` repetitions in a row, and not before: recomputed here from what the run stored.
def test_a_settling_reading_stops_the_run_when_it_holds(tmp_path, ph_meter):
    bound = 0.5  # pH per minute
    done = stable_run(
        tmp_path,
        settling(ph_meter),
        "--repeat",
        "300",
        "--until-stable",
        f"drift<={bound}/min",
        "hold=4",
    )
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    assert result["stable"] is True
    end = result["endpoint"]
    rows = query(
        tmp_path / "ph.duckdb",
        "SELECT epoch(sample_time), ph FROM ph_readings ORDER BY sample_id",
    )
    assert len(rows) == end["samples"] == result["taken"]
    times, readings = (numpy.array(column) for column in zip(*rows, strict=True))

    def drift(k):  # per minute, of the window of 5 ending at sample k (1-based)
        window = slice(max(0, k - 5), k)
        return numpy.polyfit(times[window], readings[window], 1)[0] * 60

    met = [k >= 5 and abs(drift(k)) <= bound * (1 + 1e-3) for k in range(1, len(rows) + 1)]
    assert met[-4:] == [True] * 4
    # the streak began no earlier: the sample before it missed the bound (or the window was
    # still filling)
    first = len(rows) - 4
    assert first < 5 or abs(drift(first)) > bound * (1 - 1e-3)
    assert end["drift_per_min"] == pytest.approx(drift(len(rows)), rel=1e-2, abs=1e-6)
    assert end["mean"] == pytest.approx(readings[-5:].mean())
    assert readings[-1] == pytest.approx(6.8, abs=0.05)  # it did settle by then


@pytest.mark.parametrize(
    "meter_args, rule",
    [
        (("--settle", "1000"), ["drift<=0.001/min"]),  # drifts through the whole run
        (("--signal",), ["se<=0.00001"]),  # the noise never lets the SE down that far
    ],
    ids=["never settles", "bound below the noise"],
)
def test_a_reading_that_never_becomes_stable_ends_with_status_3(
    tmp_path, ph_meter, meter_args, rule
):
    endpoint = ph_meter("--step-to", "6.8", "--step-at", "0", *meter_args)
    done = stable_run(tmp_path, endpoint, "--repeat", "15", "--until-stable", *rule)
    assert done.returncode == 3, done.stderr
    found = json.loads(done.stdout)
    # how well the run kept its interval depends on the machine's load: counted, not judged
    assert all(isinstance(found[key], int) for key in ("late_starts", "skipped_slots"))
    assert isinstance(found["max_late_s"], (int, float))
    schedule = {"max_late_s": 0, "late_starts": 0, "skipped_slots": 0}
    assert found | {"seconds": 0, "run_id": ""} | schedule == {
        "run_id": "",
        "taken": 15,
        "missed": 0,
        "retried": 0,
        "seconds": 0,
        **schedule,
        "missed_repetitions": [],
        "stable": False,
    }
    assert done.stderr.splitlines()[-1] == "flenmor: not stable after 15 samples"
