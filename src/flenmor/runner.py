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
runner numbers repetitions from 1 into "sample_id" unless the initial payload sets it.
"""

import contextlib
import copy
import importlib
import json
import signal
import sys
import threading
import time

from . import registered, run

FILE_KEYS = ("description", "modules", "payload", "steps")
STEP_KEYS = ("op", "settings")


class PipelineFileError(ValueError):
    """A pipeline file, or a setting given for it, that cannot be run as it stands."""


class StepFailed(RuntimeError):
    """An op failed: which repetition, which step (both counted from 1) and the op's error."""

    def __init__(self, repetition, step, op, error):
        super().__init__(
            f"repetition {repetition}, step {step} ({op}) failed: {type(error).__name__}: {error}"
        )
        self.repetition = repetition
        self.step = step
        self.op = op
        self.error = error


def _names(values):
    return ", ".join(repr(v) for v in values)


def _refuse_unknown_keys(where, document, known, what):
    unknown = [key for key in document if key not in known]
    if unknown:
        raise PipelineFileError(
            f"{where} has unknown keys {_names(unknown)} ({what} takes {_names(known)})"
        )


def _step(where, step):
    if isinstance(step, str):
        return step, {}
    if not isinstance(step, dict):
        raise PipelineFileError(f'{where} is neither an op name nor an object with "op"')
    _refuse_unknown_keys(where, step, STEP_KEYS, "a step")
    op = step.get("op")
    if not isinstance(op, str):
        raise PipelineFileError(f'{where} needs "op", the name of an op')
    settings = step.get("settings", {})
    if not isinstance(settings, dict):
        raise PipelineFileError(f'{where}: "settings" must be an object')
    return op, settings


def parse(text, name="<pipeline>"):
    """The pipeline held in the JSON text: a dict with "description", "modules", "payload"
    and "steps" (a list of (op name, settings) pairs). Raises PipelineFileError."""
    try:
        document = json.loads(text)
    except json.JSONDecodeError as error:
        raise PipelineFileError(f"{name} is not valid JSON: {error}") from None
    if not isinstance(document, dict):
        raise PipelineFileError(f"{name} must hold a JSON object")
    _refuse_unknown_keys(name, document, FILE_KEYS, "a pipeline")
    modules = document.get("modules", [])
    if not isinstance(modules, list) or not all(isinstance(m, str) for m in modules):
        raise PipelineFileError(f'{name}: "modules" must be a list of module names')
    payload = document.get("payload", {})
    if not isinstance(payload, dict):
        raise PipelineFileError(f'{name}: "payload" must be an object')
    steps = document.get("steps")
    if not isinstance(steps, list) or not steps:
        raise PipelineFileError(f'{name}: "steps" must be a non-empty list')
    return {
        "name": name,
        "description": document.get("description", ""),
        "modules": modules,
        "payload": payload,
        "steps": [_step(f"{name}: step {i}", step) for i, step in enumerate(steps, 1)],
    }


def load(path):
    """The pipeline in the JSON file at path (see parse)."""
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except (OSError, UnicodeDecodeError) as error:
        raise PipelineFileError(f"cannot read {path}: {error}") from None
    return parse(text, str(path))


def prepare(pipeline):
    """Imports the pipeline's modules and checks that every step names a registered op."""
    for module in pipeline["modules"]:
        try:
            importlib.import_module(module)
        except ImportError as error:
            raise PipelineFileError(
                f"{pipeline['name']}: cannot import module '{module}': {error}"
            ) from None
    known = set(registered())
    for i, (op, _) in enumerate(pipeline["steps"], 1):
        if op not in known:
            raise PipelineFileError(
                f"{pipeline['name']}: step {i} names the op '{op}', which no imported module "
                f"registers (registered: {', '.join(registered()) or 'none'})"
            )


def parse_assignment(text):
    """KEY=VALUE as (key, value): VALUE is read as JSON when it is valid JSON (numbers, true,
    false, null, lists, objects, quoted strings) and taken as plain text otherwise."""
    key, sep, value = text.partition("=")
    if not sep or not key:
        raise PipelineFileError(f"a payload setting is KEY=VALUE, not {text!r}")
    try:
        return key, json.loads(value)
    except json.JSONDecodeError:
        return key, value


def initial_payload(pipeline, overrides=None):
    """A fresh copy of the pipeline's payload with the overrides written over it."""
    payload = copy.deepcopy(pipeline["payload"])
    payload.update(copy.deepcopy(overrides or {}))
    return payload


def _wait_until(due, stopped):
    while not stopped() and (left := due - time.monotonic()) > 0:
        time.sleep(min(left, 0.05))


def repetitions(pipeline, repeat=1, interval=0.0, overrides=None, stopped=lambda: False):
    """Runs the pipeline repeat times and yields (repetition, payload) after each one.

    Repetitions start interval seconds apart (at once when one took longer). Each starts
    from initial_payload; "sample_id" is the repetition number unless the initial payload
    sets it. An op's failure raises StepFailed; what earlier repetitions wrote stays. Once
    stopped() is true no further repetition starts.
    """
    if repeat < 1:
        raise PipelineFileError(f"repeat must be at least 1, not {repeat}")
    if interval < 0:
        raise PipelineFileError(f"interval must not be negative, not {interval}")
    numbered = "sample_id" not in initial_payload(pipeline, overrides)
    started = None
    for repetition in range(1, repeat + 1):
        if started is not None:
            _wait_until(started + interval, stopped)
        if stopped():
            return
        started = time.monotonic()
        payload = initial_payload(pipeline, overrides)
        if numbered:
            payload["sample_id"] = repetition
        for step, (op, settings) in enumerate(pipeline["steps"], 1):
            try:
                run([(op, copy.deepcopy(settings))], payload)
            except Exception as error:
                raise StepFailed(repetition, step, op, error) from error
        yield repetition, payload


@contextlib.contextmanager
def stop_on_interrupt(stream=None):
    """While active, the first Ctrl-C (SIGINT) asks to stop once the running repetition is
    complete, so that no repetition is left half done; a second one interrupts at once.
    Yields the callable that tells whether a stop was asked for (pass it to repetitions)."""
    asked = []
    if threading.current_thread() is not threading.main_thread():
        yield lambda: False
        return

    def handler(signum, frame):
        if asked:
            raise KeyboardInterrupt
        asked.append(signum)
        print(
            "\nstopping after this repetition (Ctrl-C again to stop at once)",
            file=sys.stderr if stream is None else stream,
            flush=True,
        )

    previous = signal.signal(signal.SIGINT, handler)
    try:
        yield lambda: bool(asked)
    finally:
        signal.signal(signal.SIGINT, previous)


def progress(items, total, description="", stream=None, unit="rep"):
    """Iterates over items and shows progress on stream (default: standard error): a
    progress bar on a terminal, one plain line per item otherwise."""
    stream = sys.stderr if stream is None else stream
    if stream.isatty():
        from tqdm import tqdm

        with tqdm(
            items, total=total, desc=description or None, unit=unit, file=stream, dynamic_ncols=True
        ) as bar:
            yield from bar
        return
    width = len(str(total))
    prefix = f"{description}: " if description else ""
    for count, item in enumerate(items, 1):
        yield item
        print(f"{prefix}{count:>{width}}/{total} done", file=stream, flush=True)
