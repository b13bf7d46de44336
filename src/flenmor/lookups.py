"""What a pipeline's steps read, write and name, found from what the ops' packages describe
(flenmor.describe_ops) and tell (flenmor.hooks), without running any op: the keys they read as
text, the files they write, why they would refuse the values given, the shared tables they
write and the samples those hold."""

import json
import re

from . import hooks
from .descriptions import described


def descriptions_of(pipeline, table):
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
    descriptions = descriptions_of(pipeline, table)
    if any(key in d["reads"] for d in descriptions if d is not None):
        return True
    return None if None in descriptions else False


def text_keys(pipeline, table=None):
    """The keys that the pipeline's ops read as text, and only as text: a --payload value for
    one of them is kept as text (see parse_assignment)."""
    table = described() if table is None else table
    kinds = {}
    for description in descriptions_of(pipeline, table):
        for key, read in (description or {}).get("reads", {}).items():
            kinds.setdefault(key, set()).add(read["kind"])
    return {key for key, found in kinds.items() if found == {"text"}}


def local_file(value):
    """The path of the local file a value names, or None: a path, or the path after a prefix
    that names one (hooks.add_path_form; "file://" too); None for an empty value, one whose
    form names no file, or a URL of another scheme."""
    return _named_file(value)[0]


def _named_file(value):
    """(the local file value names or None, whether its form lets many processes write it)."""
    if not isinstance(value, str) or not value:
        return None, False
    found = hooks.path_form(value)
    if found is not None:
        prefix, form = found
        named = (value[len(prefix) :] or None) if form.names_file else None
        return named, form.shared
    if value.lower().startswith("file://"):
        return value[len("file://") :] or None, False
    if re.match(r"[a-zA-Z][a-zA-Z0-9+.-]*:", value):
        return None, False
    return value, False


def _local_path(value):
    """The local file a value names that takes one writing process at a time, or None."""
    path, shared = _named_file(value)
    return None if shared else path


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
        zip(pipeline["steps"], descriptions_of(pipeline, table), strict=True), 1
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


def _written_before(pipeline, table):
    """For each step, the keys that earlier steps' ops write (their descriptions' "writes")
    and that neither a later step's settings nor the step's own set: key -> op name."""
    written, found = {}, []
    for step, description in zip(pipeline["steps"], descriptions_of(pipeline, table), strict=True):
        for key in step[1]:
            written.pop(key, None)
        found.append(dict(written))
        for key in (description or {}).get("writes", ()):
            written[key] = step[0]
    return found


def _hooked(registry, pipeline, overrides, table, asked=None):
    """(step number, op, what a hook returned) for every step whose op has hooks, and every
    hook's answer that is not None. asked: the answers of hooks with keys, by their values."""
    table = described() if table is None else table
    asked = {} if asked is None else asked
    for i, step, values, _ in _step_values(pipeline, overrides, table):
        if getattr(step, "python", False):
            continue
        for hook, keys in registry.get(step[0], ()):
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
    return for_instances(
        pipeline,
        overrides,
        lambda settings: _hooked(
            hooks.registered(hooks.REFUSALS), pipeline, settings.items(), table, asked
        ),
    )


def warned(pipeline, overrides, table):
    """(step number, op, warning) for every warning of the hooks of add_warning."""
    table = described() if table is None else table
    written = _written_before(pipeline, table)
    for i, step, values, _ in _step_values(pipeline, overrides, table):
        if getattr(step, "python", False):
            continue
        for warn in hooks.registered(hooks.WARNINGS).get(step[0], ()):
            found = warn(values, written[i - 1])
            if found is not None:
                yield i, step[0], found


def open_ahead(pipeline, overrides=()):
    """Calls the openers (add_opener) of the pipeline's steps (an op's, or a Python step's by
    its text) with the values each step would read, in step order. One that fails is passed
    over: the step's own call meets the same failure and reports it."""
    for _, step, values, _ in _step_values(pipeline, overrides, described()):
        for opener in hooks.registered(hooks.OPENERS).get(step[0], ()):
            try:
                opener(values)
            except Exception:
                pass


def for_instances(pipeline, overrides, texts_of):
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
        for i, op, (store, name) in _hooked(
            hooks.registered(hooks.TABLES), pipeline, overrides, table
        )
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
        for hook in hooks.registered(hooks.SAMPLES).get(step[0], ()):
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
