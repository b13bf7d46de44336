"""When a reading is stable: the stop rule `flenmor run --until-stable` (registered by
velsarin.plugin).

A lab meter accepts a reading once it stops drifting. Here a repetition meets the rule when
its window's standard error ("se" of the payload, as the average op writes it: the population
figure, sqrt(sum((x - mean)^2) / n / n) over the window's n readings) and the drift of the window
(the slope of a least-squares straight line through the window's readings against their times)
are within the bounds given, with the window full; the reading is stable once `hold`
repetitions in a row meet it. In a run, a reading's time is the start of the repetition whose
FIFO step took it in (Watch.step, told by the run's events): a chunk of several readings shares
it, and a repetition skipped after that step, or one on which the step does not run ("every"),
counts as it should. The words of
the rule, in any order:

    se<=0.002          the window's standard error at most 0.002
    drift<=0.01/min    the window's slope at most 0.01 per minute, either way (/s, /min, /h)
    hold=5             how many repetitions in a row must meet every bound (default 3)
"""

import dataclasses
import math
import numbers
import re
from collections.abc import Iterable, Mapping, Sequence
from typing import Any, TypedDict

from flenmor.pipeline import PipelineFileError

DRIFT_UNITS = {"s": 1.0, "min": 60.0, "h": 3600.0}
DEFAULT_HOLD = 3

# The op that fills the window, and the keys of the readings it takes in (the first present).
FIFO_OP = "fifo_window_buffer"
CHUNK_KEYS = ("sampleChunk", "values", "data")


@dataclasses.dataclass(frozen=True)
class Rule:
    se: float | None = None  # largest standard error accepted
    drift: float | None = None  # largest slope accepted, per second
    drift_text: str = ""  # the bound as given, for messages
    hold: int = DEFAULT_HOLD


class Endpoint(TypedDict):
    """Where a Watch found the reading stable, as a run's summary reports it."""

    mean: float | None  # the payload's "mean", as the average op writes it
    se: float
    drift_per_min: float
    window: int  # the readings in the window
    samples: int  # the repetitions judged until then


class Figure(TypedDict):
    """A bound of the rule against the latest window's figure (None before any)."""

    name: str
    value: float | None
    bound: float
    unit: str
    met: bool


class Standing(TypedDict):
    """The rule's standing after an update, which a live view shows."""

    figures: list[Figure]
    held: int
    hold: int
    judged: bool  # False while the window is still filling


def _number(text: str, word: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not (math.isfinite(value) and value >= 0):
        raise PipelineFileError(f"--until-stable {word}: the bound must be a number ≥ 0")
    return value


def parse_rule(words: Iterable[str]) -> Rule:
    """The rule in words (see the module's text). Raises PipelineFileError."""
    found: dict[str, str] = {}
    for word in words:
        match = re.fullmatch(r"(se|drift)<=(.+)|(hold)=(.+)", word)
        if not match:
            raise PipelineFileError(
                f"--until-stable takes se<=BOUND, drift<=BOUND/UNIT and hold=N, not {word!r}"
            )
        key = match[1] or match[3]
        if key in found:
            raise PipelineFileError(f"--until-stable names {key} twice")
        found[key] = match[2] if match[1] else match[4]
    if "se" not in found and "drift" not in found:
        raise PipelineFileError(
            "--until-stable needs a bound: se<=BOUND, drift<=BOUND/UNIT or both"
        )
    rule: dict[str, Any] = {}  # Rule's keywords, a number or text each
    if "se" in found:
        rule["se"] = _number(found["se"], f"se<={found['se']}")
    if "drift" in found:
        text = found["drift"]
        bound, _, unit = text.partition("/")
        if unit not in DRIFT_UNITS:
            raise PipelineFileError(
                f"--until-stable drift<={text}: give the drift per time unit, "
                f"as in drift<=0.01/min (units {', '.join('/' + u for u in DRIFT_UNITS)})"
            )
        rule["drift"] = _number(bound, f"drift<={text}") / DRIFT_UNITS[unit]
        rule["drift_text"] = f"{bound}/{unit}"
    if "hold" in found:
        try:
            hold = int(found["hold"])
        except ValueError:
            hold = 0
        if hold < 1:
            raise PipelineFileError(
                f"--until-stable hold={found['hold']}: must be a whole number ≥ 1"
            )
        rule["hold"] = hold
    return Rule(**rule)


def slope(times: Sequence[float], values: Sequence[float]) -> float:
    """The least-squares slope of values against times (per unit of time); 0.0 for fewer than
    two points or when every time is the same."""
    n = len(values)
    if n < 2:
        return 0.0
    mean_t = sum(times) / n
    mean_v = sum(values) / n
    spread = sum((t - mean_t) ** 2 for t in times)
    if spread == 0:
        return 0.0
    return sum((t - mean_t) * (v - mean_v) for t, v in zip(times, values, strict=True)) / spread


def refuse_missing_steps(steps: Iterable[tuple[str, Mapping[str, Any]]]) -> None:
    """Raises PipelineFileError unless the pipeline's steps hold the FIFO step and the
    average, whose "window" and "se" the rule judges."""
    if not {FIFO_OP, "average"} <= {step[0] for step in steps}:
        raise PipelineFileError(
            '--until-stable needs the payload\'s "window" and "se" after each repetition '
            "(steps fifo_window_buffer and average)"
        )


def _readings(chunk: Any) -> int | None:
    """How many readings the FIFO step took in from chunk, as the op reads it: none from
    None, text or bytes (no number), one from a number, each item of a sized container; None
    when that cannot be told (a generator, which the op drained)."""
    if chunk is None or isinstance(chunk, (str, bytes)):
        return 0
    if isinstance(chunk, numbers.Real):
        return 1
    try:
        return len(chunk)
    except TypeError:
        return None


@dataclasses.dataclass
class Watch:
    """Follows a run against a rule. Call `update` after every completed repetition with its
    payload and the time it began (seconds since the run began, as its reading's time for the
    drift); it tells whether the reading is stable. followed: `step` is told of every step
    that completes (a run's events), and a repetition on which the FIFO step did not run is
    then not judged."""

    rule: Rule
    followed: bool = False
    # the time of each reading taken into the window, newest last, as many as the window held
    # last (a long run keeps no more); unless followed, the start of each repetition (one
    # reading each)
    times: list[float] = dataclasses.field(default_factory=list)
    fed: bool = False  # whether the FIFO step has told the readings' times (step)
    samples: int = 0
    held: int = 0  # repetitions in a row that met the rule
    stable_at: float | None = None
    endpoint: Endpoint | None = None
    # the latest window's (se, drift per second, full)
    judged: tuple[float, float, bool] | None = None

    def step(self, op: str, payload: Mapping[str, Any], time: float) -> None:
        """Notes the readings that a completed FIFO step took into the window at time."""
        if op != FIFO_OP:
            return
        chunk = next((payload[key] for key in CHUNK_KEYS if key in payload), None)
        taken = _readings(chunk)
        if taken is None:
            raise PipelineFileError(
                "--until-stable cannot tell how many readings the step fifo_window_buffer took "
                f"in: give it a list in one of {', '.join(CHUNK_KEYS)}, not a "
                f"{type(chunk).__name__}"
            )
        self.fed = True
        self.times.extend([time] * taken)

    def update(self, payload: Mapping[str, Any], time: float) -> bool:
        if not self.fed:
            self.times.append(time)
        self.samples += 1
        window = payload.get("window")
        se = payload.get("se")
        if self.followed and "window" not in payload:
            return self.stable_at is not None  # no reading taken in: nothing new to judge
        if not isinstance(window, list) or not window or not isinstance(se, (int, float)):
            raise PipelineFileError(
                '--until-stable needs the payload\'s "window" and "se" after each repetition '
                "(steps fifo_window_buffer and average)"
            )
        if self.fed and len(self.times) < len(window):
            raise PipelineFileError(
                f"--until-stable cannot tell when the window's readings were taken: it holds "
                f"{len(window)}, and this run took in {len(self.times)} (a window that a fifoId "
                "used before this run filled)"
            )
        # Unless followed, the window's readings came from the latest repetitions, one each.
        times = self.times[-len(window) :]
        window = window[-len(times) :]
        del self.times[: -len(window)]
        drift = slope(times, window)
        # A window still filling says little: judged only once it holds its size (the
        # payload's "windowSize", as the FIFO step reads it) and at least two readings.
        size = payload.get("windowSize", payload.get("window_size"))
        full = len(window) >= max(2, size if isinstance(size, int) else 0)
        meets = (
            full
            and (self.rule.se is None or se <= self.rule.se)
            and (self.rule.drift is None or abs(drift) <= self.rule.drift)
        )
        self.held = self.held + 1 if meets else 0
        self.judged = (se, drift, full)
        if self.held >= self.rule.hold and self.stable_at is None:
            self.stable_at = time  # since the run began, as given
            self.endpoint = {
                "mean": payload.get("mean"),
                "se": se,
                "drift_per_min": drift * 60.0,
                "window": len(window),
                "samples": self.samples,
            }
        return self.stable_at is not None

    def state(self) -> Standing:
        """The rule's standing after the latest update: each bound's figure and whether it is
        met, and the repetitions in a row that met them all (see flenmor.hooks.add_stop_rule)."""
        se, drift, full = self.judged if self.judged is not None else (None, None, False)
        figures: list[Figure] = []
        if self.rule.se is not None:
            figures.append(_figure("se", se, self.rule.se, ""))
        if self.rule.drift is not None:
            per_min = None if drift is None else abs(drift) * 60.0
            figures.append(_figure("drift", per_min, self.rule.drift * 60.0, "/min"))
        return {"figures": figures, "held": self.held, "hold": self.rule.hold, "judged": full}


def _figure(name: str, value: float | None, bound: float, unit: str) -> Figure:
    met = value is not None and value <= bound
    return {"name": name, "value": value, "bound": bound, "unit": unit, "met": met}


def endpoint_text(endpoint: Mapping[str, Any], seconds: float) -> str:
    """The endpoint a Watch found, as text: "stable after N samples (T s): mean M ± SE, ..."."""
    return (
        f"stable after {endpoint['samples']} samples ({seconds:.1f} s): "
        f"mean {endpoint['mean']:.6g} ± {endpoint['se']:.2g}, drift "
        f"{endpoint['drift_per_min']:.2g}/min over a window of {endpoint['window']}"
    )


class UntilStable:
    """The rule as a run takes it (flenmor.hooks.add_stop_rule): made from the words of
    --until-stable."""

    def __init__(self, words: Iterable[str]) -> None:
        self.rule = parse_rule(words)

    def refuse(self, steps: Iterable[tuple[str, Mapping[str, Any]]]) -> None:
        refuse_missing_steps(steps)

    def watch(self) -> Watch:
        return Watch(self.rule, followed=True)

    def describe(self, endpoint: Mapping[str, Any]) -> str:
        return endpoint_text(endpoint, endpoint["seconds"])


HELP = (
    "stop once the reading is stable: se<=BOUND (the window's standard error as the "
    "average op writes it: sqrt(sum((x - mean)^2) / n / n) over the n readings of the "
    "window, with n, not n - 1), drift<=BOUND/UNIT (its slope per s, min or h), "
    "hold=N (repetitions in a row that meet every bound, default 3); exit status 3 when "
    "--repeat or --duration ends first"
)
