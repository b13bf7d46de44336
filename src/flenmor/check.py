"""Mistakes in a pipeline that would let it run to its end and do the wrong thing, found
before it runs (`flenmor check`, and the start of `flenmor run`).

From what the ops' packages describe (flenmor.describe_ops), it finds:

- payload keys the user sets (the file's "payload", --payload settings, the steps' "settings")
  that no op of the pipeline reads, with the closest key one does read;
- values outside an op's documented choices, or below its least value, which ops take silently;
- --payload settings that a step's settings overwrite.

Keys that one step writes for a later one are the pipeline's own business and not checked.

What packages tell beyond their descriptions (add_refusal, add_table, add_samples,
add_warning) lets the check refuse values that an op would refuse at its step, and tables that
two instances would share, warn of what an op would take but do wrongly, and lets a run with a
reused run_id number its samples on after the stored ones.
"""

import dataclasses
import difflib
import json
import re

from . import lookups
from .descriptions import described

# Keys the runner itself reads: a repetition's number and start time, and the run's name, each
# set by the runner unless the payload sets it.
RUNNER_KEYS = ("sample_id", "sample_time", "run_id")


@dataclasses.dataclass
class Report:
    """What the check found: warnings and notes (texts), and what it looked at."""

    warnings: list
    notes: list
    steps: int
    keys: int

    def summary(self, name):
        """The line that says the pipeline is fine."""
        return (
            f"{name}: no problems found ({_count(self.steps, 'step')}, "
            f"{_count(self.keys, 'payload key')})"
        )


def _count(n, word):
    return f"{n} {word}{'' if n == 1 else 's'}"


def _shown(value):
    return value if isinstance(value, str) else json.dumps(value, ensure_ascii=False)


def _folded(key):
    # windowsize, window_size and WindowSize are one typo apart from windowSize
    return re.sub(r"[_\-\s]", "", key).casefold()


def _closest(word, candidates, fold):
    folded = {}
    for candidate in candidates:
        folded.setdefault(fold(candidate), candidate)
    found = difflib.get_close_matches(fold(word), list(folded), n=1, cutoff=0.75)
    return folded[found[0]] if found else None


def _did_you_mean(word, candidates, fold=_folded):
    close = _closest(word, candidates, fold)
    return f" (did you mean {close!r}?)" if close is not None else ""


def _undescribed(pipeline, descriptions):
    return [
        (i, step[0])
        for i, (step, description) in enumerate(
            zip(pipeline["steps"], descriptions, strict=True), 1
        )
        if description is None
    ]


def _unread(pipeline, overrides, descriptions):
    """Warnings for keys the user sets that no op of the pipeline reads."""
    steps = pipeline["steps"]
    # in the pipeline's order, so that of two keys that differ only in case or "_" the
    # suggestion is the one the first op reads first (windowSize, not window_size)
    reads = list(dict.fromkeys(key for d in descriptions for key in d["reads"]))
    # the runner's own: it numbers, times and names the repetitions unless they are set
    reads += [key for key in RUNNER_KEYS if key not in reads]
    storing = next(
        (
            (i, step[0])
            for i, (step, d) in enumerate(zip(steps, descriptions, strict=True), 1)
            if d["whole_payload"]
        ),
        None,
    )
    where = [(f"payload key {key!r}", key) for key in pipeline["payload"]]
    for n, instance in enumerate(pipeline.get("instances", ()), 1):
        where += [(f"instance {n}: key {key!r}", key) for key in instance]
    where += [(f"--payload key {key!r}", key) for key in dict(overrides)]
    for i, (op, settings) in enumerate(steps, 1):
        where += [(f"step {i} ({op}): setting {key!r}", key) for key in settings]
    found = []
    for label, key in where:
        if key in reads:
            continue
        text = f"{label} is read by no step of this pipeline{_did_you_mean(key, reads)}"
        if storing is not None:
            text += f"; step {storing[0]} ({storing[1]}) only stores it with the whole payload"
        found.append(text)
    return found


def _choice(step, op, key, value, read):
    """A warning when value is text that is not one of the op's choices for key, else None."""
    if not isinstance(value, str):
        return None  # the op refuses it with an error of its own
    choices = read["choices"]

    def fold(text):
        return text.casefold() if read.get("ignore_case") else text

    if fold(value) in {fold(c) for c in choices}:
        return None
    otherwise = f"; {read['otherwise']}" if read.get("otherwise") else ""
    return (
        f"step {step} ({op}): {key} {value!r} is not one of {', '.join(choices)}"
        f"{otherwise}{_did_you_mean(value, choices, fold)}"
    )


def _below(step, op, key, value, read):
    """A warning when value is no whole number of at least the key's minimum, which the op
    takes silently, else None."""
    minimum = read["minimum"]
    if isinstance(value, int) and value >= minimum:
        return None
    otherwise = f"; {read['otherwise']}" if read.get("otherwise") else ""
    return (
        f"step {step} ({op}): {key} {_shown_value(value)} is not a whole number of at least "
        f"{minimum}{otherwise}"
    )


def _shown_value(value):
    return repr(value) if isinstance(value, str) else json.dumps(value, ensure_ascii=False)


def _choices(pipeline, overrides, descriptions):
    """Warnings for values the user sets that a step's op does not know; with instances, for
    each, named by the instances it holds for unless it holds for all."""
    instances = pipeline.get("instances") or [{}]
    where = {}
    for n, instance in enumerate(instances, 1):
        for warning in _instance_choices(pipeline, instance, overrides, descriptions):
            where.setdefault(warning, []).append(n)
    return [
        warning if len(numbers) == len(instances) else f"{_instances(numbers)}: {warning}"
        for warning, numbers in where.items()
    ]


def _instances(numbers):
    return f"instance{'s' * (len(numbers) > 1)} {', '.join(map(str, numbers))}"


def _instance_choices(pipeline, instance, overrides, descriptions):
    values = {**pipeline["payload"], **instance, **dict(overrides)}
    present = set(values)
    found = []
    for i, ((op, settings), description) in enumerate(
        zip(pipeline["steps"], descriptions, strict=True), 1
    ):
        values.update(settings)
        present.update(settings)
        if description is None:
            continue  # not checked; taken to leave the user's keys alone
        for key, read in description["reads"].items():
            if not {"choices", "minimum"} & set(read) or key not in values:
                continue
            if any(first in present for first in read.get("when_absent", ())):
                continue
            if "minimum" in read:
                warning = _below(i, op, key, values[key], read)
            else:
                warning = _choice(i, op, key, values[key], read)
            if warning is not None:
                found.append(warning)
        for key in description["writes"]:
            values.pop(key, None)
            present.add(key)
    return found


def _overwritten(pipeline, overrides):
    """Warnings for --payload settings that a step's settings write over."""
    found = []
    for key, value in dict(overrides).items():
        for i, (_, settings) in enumerate(pipeline["steps"], 1):
            if key in settings:
                found.append(
                    f"--payload {key}={_shown(value)} is overwritten by step {i}'s settings "
                    f"({key}={_shown(settings[key])})"
                )
                break
    return found


def _listed(steps):
    return ", ".join(f"{i} ({name})" for i, name in steps)


def check(pipeline, overrides=(), table=None):
    """The Report on a parsed pipeline (parse) whose modules are imported, with the
    --payload settings as (key, value) pairs. table: op descriptions (default: described())."""
    table = described() if table is None else table
    descriptions = lookups.descriptions_of(pipeline, table)
    warnings, notes = [], []
    undescribed = _undescribed(pipeline, descriptions)
    if undescribed:
        python = {
            i for i, step in enumerate(pipeline["steps"], 1) if getattr(step, "python", False)
        }
        ops = [(i, op) for i, op in undescribed if i not in python]
        functions = [(i, op) for i, op in undescribed if i in python]
        parts = []
        if ops:
            which = "the op of step" if len(ops) == 1 else "the ops of steps"
            parts.append(f"no package describes {which} {_listed(ops)}")
        if functions:
            which = "the Python step" if len(functions) == 1 else "the Python steps"
            parts.append(
                f"{which} {_listed(functions)} {'is' if len(functions) == 1 else 'are'} not described (flenmor.steps.describe)"
            )
        notes.append(
            "payload keys are not checked against what the steps read: "
            f"{' and '.join(parts)}, which may read any key"
        )
    else:
        warnings += _unread(pipeline, overrides, descriptions)
    warnings += _choices(pipeline, overrides, descriptions)
    warnings += _overwritten(pipeline, overrides)
    warnings += lookups.for_instances(
        pipeline, overrides, lambda settings: lookups.warned(pipeline, settings.items(), table)
    )
    keys = set(pipeline["payload"]) | set(dict(overrides))
    keys.update(key for instance in pipeline.get("instances", ()) for key in instance)
    keys.update(key for _, settings in pipeline["steps"] for key in settings)
    return Report(warnings, notes, len(pipeline["steps"]), len(keys))
