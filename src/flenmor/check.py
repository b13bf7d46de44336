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


def _descriptions(pipeline, table):
    """Each step's description: its op's from table, or for a Python step what its function
    tells (flenmor.steps.describe); None for a step nothing describes."""
    found = []
    for step in pipeline["steps"]:
        function = getattr(step, "function", None)
        if getattr(step, "python", False):
            if function is not None and hasattr(function, "reads"):
                reads = {key: {"kind": "any"} for key in function.reads}
                writes = list(getattr(function, "writes", ()))
                found.append({"reads": reads, "writes": writes, "whole_payload": False})
            else:
                found.append(None)
        else:
            found.append(table.get(step[0]))
    return found


def reads(pipeline, key, table=None):
    """Whether an op of the pipeline reads key: True, False, or None when a step that nothing
    describes might."""
    table = described() if table is None else table
    descriptions = _descriptions(pipeline, table)
    if any(key in d["reads"] for d in descriptions if d is not None):
        return True
    return None if None in descriptions else False


def text_keys(pipeline, table=None):
    """The keys that the pipeline's ops read as text, and only as text: a --payload value for
    one of them is kept as text (see runner.parse_assignment)."""
    table = described() if table is None else table
    kinds = {}
    for description in _descriptions(pipeline, table):
        for key, read in (description or {}).get("reads", {}).items():
            kinds.setdefault(key, set()).add(read["kind"])
    return {key for key, found in kinds.items() if found == {"text"}}


# Values that name no file of this machine: DuckDB's in-memory database, and handles or URLs
# whose scheme is not a local file's.
_NOT_A_FILE = ("", ":memory:")
# Prefixes of values that name a local file after them: CSV handles, file URLs, and a DuckLake
# whose catalog is a file (a DuckDB file: one writing process); one whose catalog is in
# PostgreSQL, or in SQLite, is made to be shared.
_FILE_PREFIXES = ("csv://", "file://", "ducklake:sqlite:", "ducklake:")
_SHARED_PREFIXES = ("ducklake:postgres:", "ducklake:sqlite:")


def local_file(value):
    """The path of the local file a value names, or None: a path, or the path after a file
    prefix (a shared lake's SQLite catalog too); None for ":memory:", a URL or a PostgreSQL
    catalog."""
    if not isinstance(value, str) or value in _NOT_A_FILE:
        return None
    if value.lower().startswith("ducklake:postgres:"):
        return None
    for prefix in _FILE_PREFIXES:
        if value.lower().startswith(prefix):
            return value[len(prefix) :] or None
    if re.match(r"[a-zA-Z][a-zA-Z0-9+.-]*:", value):
        return None
    return value


def _local_path(value):
    """The local file a value names that takes one writing process at a time, or None."""
    if isinstance(value, str) and value.lower().startswith(_SHARED_PREFIXES):
        return None
    return local_file(value)


def _read_values(values, description):
    """values as an op of that description reads them: with the documented default of each
    key it reads that is absent (and that no key present takes the place of)."""
    seen = dict(values)
    for key, read in (description or {}).get("reads", {}).items():
        if "default" in read and key not in seen:
            if not any(first in seen for first in read.get("when_absent", ())):
                seen[key] = read["default"]
    return seen


def _step_values(pipeline, overrides, table):
    """(step number, op, the values the step's op reads, its description) for each step, run
    from the initial payload with the --payload settings."""
    values = {**pipeline["payload"], **dict(overrides)}
    for i, (step, description) in enumerate(
        zip(pipeline["steps"], _descriptions(pipeline, table), strict=True), 1
    ):
        values.update(step[1])
        yield i, step, _read_values(values, description), description


def files(pipeline, overrides=(), table=None):
    """The files that the pipeline's steps write, run from the initial payload with the
    --payload settings: (path, what, step number, op, key) for each step and each key that its
    op describes as naming a file ("file" in its description), as the step would read it (its
    default when absent)."""
    table = described() if table is None else table
    found = []
    for i, (op, _), values, description in _step_values(pipeline, overrides, table):
        for key, read in (description or {}).get("reads", {}).items():
            if "file" not in read or key not in values:
                continue
            if any(first in values for first in read.get("when_absent", ())):
                continue
            path = _local_path(values[key])
            if path is not None:
                found.append((path, read["file"], i, op, key))
    return found


# What a package tells about its ops beyond their keys, by op name: why the op would refuse the
# values a step gives it, which table of which shared store it writes, which sample_ids that
# table holds already. Each is called with the values the step's op reads (see add_refusal).
_REFUSALS = {}
_TABLES = {}
_SAMPLES = {}
_WARNINGS = {}


def add_refusal(op, refuse, keys=None):
    """Registers refuse(values) for op: values are the payload keys the op would read at its
    step (the initial payload, the --payload settings and the settings of the steps up to it,
    with described defaults); it returns why the op would refuse them, or None. `flenmor
    check` and `flenmor run` refuse the pipeline with that text before anything runs, instead
    of a run that fails at that step. keys: the keys the answer depends on, when it is costly
    (it asks a database): refuse then gets those alone, once for each set of their values in a
    check, however many instances share them."""
    _REFUSALS.setdefault(op, []).append((refuse, None if keys is None else tuple(keys)))


def add_table(op, table):
    """Registers table(values) for op: (store, table name) for the table of a store shared by
    several processes that the op writes rows into, the store named the same way for every
    spelling of it, or None. Two instances whose steps write one table are refused: their rows
    could not be told apart."""
    _TABLES.setdefault(op, []).append((table, None))


def add_samples(op, samples):
    """Registers samples(each) for op: each is a list of values (see add_refusal), one for
    each run that is about to start (each instance); it returns a list of as many answers:
    (first, last), the least and the largest sample_id that the op's table already holds for
    that run, None when it holds none, or the exception met when its store could not be read.
    All at once, so that a store many instances share is opened once. A run numbers its
    samples on after the largest (stored_samples)."""
    _SAMPLES.setdefault(op, []).append(samples)


def add_warning(op, warn):
    """Registers warn(values, written) for op: values as for add_refusal; written: for each key
    that an earlier step's op writes (and no later step's settings set), the name of that op,
    whose value is known only when the run gets there. It returns a warning of what the op would
    take but do wrongly, or None; `flenmor check` and `flenmor run` print it, and --strict
    refuses the pipeline for it."""
    _WARNINGS.setdefault(op, []).append(warn)


def _written_before(pipeline, table):
    """For each step, the keys that earlier steps' ops write (their descriptions' "writes")
    and that neither a later step's settings nor the step's own set: key -> op name."""
    written, found = {}, []
    for step, description in zip(pipeline["steps"], _descriptions(pipeline, table), strict=True):
        for key in step[1]:
            written.pop(key, None)
        found.append(dict(written))
        for key in (description or {}).get("writes", ()):
            written[key] = step[0]
    return found


def _hooked(hooks, pipeline, overrides, table, asked=None):
    """(step number, op, what a hook returned) for every step whose op has hooks, and every
    hook's answer that is not None. asked: the answers of hooks with keys, by their values."""
    table = described() if table is None else table
    asked = {} if asked is None else asked
    for i, step, values, _ in _step_values(pipeline, overrides, table):
        if getattr(step, "python", False):
            continue
        for hook, keys in hooks.get(step[0], ()):
            if keys is None:
                found = hook(values)
            else:
                given = {key: values[key] for key in keys if key in values}
                question = (hook, json.dumps(given, sort_keys=True, default=repr))
                if question not in asked:
                    asked[question] = hook(given)
                found = asked[question]
            if found is not None:
                yield i, step[0], found


def _each_instance(pipeline, overrides):
    """(number, name, settings) of each instance with the --payload settings over them; one
    unnamed for a pipeline without instances."""
    overrides = dict(overrides)
    if not pipeline.get("instances"):
        return [(None, None, overrides)]
    from .instances import labels  # instances builds on this module

    names = labels(pipeline["instances"])
    return [
        (n, name, {**instance, **overrides})
        for n, (name, instance) in enumerate(zip(names, pipeline["instances"], strict=True), 1)
    ]


def refusals(pipeline, overrides=(), table=None):
    """Why ops would refuse the values the pipeline gives them (add_refusal), in step order:
    "step 4 (store_checkpoint): ...", with the instances it holds for unless it holds for
    all."""
    asked = {}
    return _for_instances(
        pipeline,
        overrides,
        lambda settings: _hooked(_REFUSALS, pipeline, settings.items(), table, asked),
    )


def _warned(pipeline, overrides, table):
    """(step number, op, warning) for every warning of the hooks of add_warning."""
    table = described() if table is None else table
    written = _written_before(pipeline, table)
    for i, step, values, _ in _step_values(pipeline, overrides, table):
        if getattr(step, "python", False):
            continue
        for warn in _WARNINGS.get(step[0], ()):
            found = warn(values, written[i - 1])
            if found is not None:
                yield i, step[0], found


def _for_instances(pipeline, overrides, texts_of):
    """The texts texts_of(settings) gives as (step number, op, text) for each instance's
    settings, as "step 4 (op): text", named by the instances they hold for unless they hold
    for all."""
    each = _each_instance(pipeline, overrides)
    where = {}
    for n, name, settings in each:
        for i, op, text in texts_of(settings):
            where.setdefault(f"step {i} ({op}): {text}", []).append((n, name))
    found = []
    for text, held in where.items():
        if len(held) < len(each):
            text = ", ".join(f"instance {n} ({name})" for n, name in held) + ": " + text
        found.append(text)
    return found


def tables(pipeline, overrides=(), table=None):
    """The tables of shared stores that the pipeline's steps write (add_table): (store, table
    name, step number, op) for each."""
    return [
        (store, name, i, op)
        for i, op, (store, name) in _hooked(_TABLES, pipeline, overrides, table)
    ]


def stored_samples(pipeline, each, table=None):
    """For each run about to start (each: a list of --payload settings as (key, value) pairs,
    one for each instance), the least and the largest sample_id that the tables its steps
    write already hold, (first, last), or None when they hold none (add_samples); and the texts
    of the looks that failed (a store that cannot be reached now), "step N (op): ..."."""
    table = described() if table is None else table
    runs = [list(_step_values(pipeline, overrides, table)) for overrides in each]
    spans = [[] for _ in runs]
    failed = [[] for _ in runs]
    for i, step, _, _ in runs[0] if runs else ():
        if getattr(step, "python", False):
            continue
        for hook in _SAMPLES.get(step[0], ()):
            try:
                answers = hook([run[i - 1][2] for run in runs])
            except Exception as error:
                answers = [error] * len(runs)
            for n, answer in enumerate(answers):
                if isinstance(answer, Exception):
                    text = f"{type(answer).__name__}: {answer}"
                    failed[n].append(f"step {i} ({step[0]}): {text}")
                elif answer is not None:
                    spans[n].append(answer)
    return [
        ((min(f for f, _ in found), max(last for _, last in found)) if found else None, texts)
        for found, texts in zip(spans, failed, strict=True)
    ]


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
    """The Report on a parsed pipeline (runner.parse) whose modules are imported, with the
    --payload settings as (key, value) pairs. table: op descriptions (default: described())."""
    table = described() if table is None else table
    descriptions = _descriptions(pipeline, table)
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
    warnings += _for_instances(
        pipeline, overrides, lambda settings: _warned(pipeline, settings.items(), table)
    )
    keys = set(pipeline["payload"]) | set(dict(overrides))
    keys.update(key for instance in pipeline.get("instances", ()) for key in instance)
    keys.update(key for _, settings in pipeline["steps"] for key in settings)
    return Report(warnings, notes, len(pipeline["steps"]), len(keys))
