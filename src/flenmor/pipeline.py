"""Pipeline files: what they hold, how they are read, and what a run makes of them before it
starts (its modules imported, its folders made, its run_id named).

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
runner numbers repetitions from 1 into "sample_id" and writes the time each starts into
"sample_time" (UTC), each unless the initial payload sets it.

A file may also hold "instances": a list of payload settings, one per meter, each written over
"payload" to make an instance of the pipeline that runs in a process of its own
(flenmor.instances).

The file's shape is described once, in pipeline.schema.json beside this file (JSON Schema),
which editors can take too: a file's "$schema" key may point at it.
"""

import copy
import datetime
import importlib
import json
import os
import re
import sys

from . import hooks, lookups, plugins, registered, schema


class PipelineFileError(ValueError):
    """A pipeline file, or a setting given for it, that cannot be run as it stands."""


def duration_text(seconds):
    """Seconds as the text of a duration: "15 min", "2 h", "0.3 s"."""
    for unit in ("d", "h", "min"):
        if seconds >= DURATION_UNITS[unit] and seconds % DURATION_UNITS[unit] == 0:
            return f"{seconds / DURATION_UNITS[unit]:g} {unit}"
    return f"{seconds:g} s"


class Step(tuple):
    """A step of a pipeline: the pair (name, settings), which it unpacks as, and its options.
    name is an op's name, or for a Python step its "package.module:function" text (python is
    then true, and function the callable once prepare() has imported it). every: the step runs
    on every N-th repetition only."""

    def __new__(cls, name, settings, every=1, python=False):
        step = super().__new__(cls, (name, settings))
        step.every = every
        step.python = python
        step.function = None
        return step


def _step(step):
    """A step of a file that has the schema's shape, as a Step."""
    if isinstance(step, str):
        return Step(step, {})
    python = "python" in step
    name = step["python"] if python else step["op"]
    return Step(name, step.get("settings", {}), step.get("every", 1), python)


def parse(text, name="<pipeline>"):
    """The pipeline held in the JSON text: a dict with "description", "modules", "payload"
    and "steps" (a list of Step: (name, settings) pairs with options). Raises PipelineFileError for text that
    is not JSON or does not have the shape of pipeline.schema.json."""
    try:
        document = json.loads(text)
    except json.JSONDecodeError as error:
        raise PipelineFileError(f"{name} is not valid JSON: {error}") from None
    problem = schema.problem(document, name)
    if problem is not None:
        raise PipelineFileError(problem)
    return {
        "name": name,
        "description": document.get("description", ""),
        "modules": document.get("modules", []),
        "payload": document.get("payload", {}),
        "steps": [_step(step) for step in document["steps"]],
        "instances": document.get("instances", []),
        "text": text,
    }


def load(path):
    """The pipeline in the JSON file at path (see parse)."""
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except (OSError, UnicodeDecodeError) as error:
        raise PipelineFileError(f"cannot read {path}: {error}") from None
    return parse(text, str(path))


def _function(where, text):
    """The callable that "package.module:function" names; PipelineFileError when there is
    none."""
    module_name, _, name = text.partition(":")
    try:
        module = importlib.import_module(module_name)
    except ImportError as error:
        raise PipelineFileError(f"{where}: cannot import module '{module_name}': {error}") from None
    except Exception as error:  # the module itself fails as it runs
        raise PipelineFileError(
            f"{where}: cannot import module '{module_name}': {type(error).__name__}: {error}"
        ) from None
    function = getattr(module, name, None)
    if function is None:
        raise PipelineFileError(f"{where}: module '{module_name}' has no function '{name}'")
    if not callable(function):
        raise PipelineFileError(f"{where}: '{text}' is not a function")
    return function


def _find_steps_nearby(pipeline):
    """Puts the current folder and the pipeline file's folder on the import path, where missing:
    a module of steps beside the file, or in the folder the run starts in, is found the same
    way under `python -m flenmor` (which has the current folder) and the `flenmor` command
    (which has only its own)."""
    here = os.getcwd()
    folders = [os.path.abspath(entry or os.curdir) for entry in sys.path]
    if here not in folders:
        sys.path.insert(0, here)
        folders.insert(0, here)
    beside = os.path.dirname(os.path.abspath(pipeline["name"]))
    if beside not in folders and os.path.isfile(pipeline["name"]):
        sys.path.insert(folders.index(here) + 1, beside)


def prepare(pipeline):
    """Loads the plugins (flenmor.plugins), imports the pipeline's modules and its Python
    steps' functions, and checks that every other step names a registered op. Modules are
    looked for in the current folder and the pipeline file's folder too."""
    plugins.load()
    _find_steps_nearby(pipeline)
    for module in pipeline["modules"]:
        try:
            importlib.import_module(module)
        except ImportError as error:
            raise PipelineFileError(
                f"{pipeline['name']}: cannot import module '{module}': {error}"
            ) from None
    known = set(registered())
    for i, step in enumerate(pipeline["steps"], 1):
        op = step[0]
        if getattr(step, "python", False):
            step.function = _function(f"{pipeline['name']}: step {i}", op)
        elif op not in known:
            raise PipelineFileError(
                f"{pipeline['name']}: step {i} names the op '{op}', which no imported module "
                f"registers (registered: {', '.join(registered()) or 'none'})"
            )


def parse_assignment(text, text_keys=()):
    """KEY=VALUE as (key, value): VALUE is read as JSON when it is valid JSON (numbers, true,
    false, null, lists, objects, quoted strings) and taken as plain text otherwise. For a key
    in text_keys (one the pipeline's ops read as text) VALUE stays text: run_id=42 gives "42",
    and a quoted string gives the text it holds."""
    key, sep, value = text.partition("=")
    if not sep or not key:
        raise PipelineFileError(f"a payload setting is KEY=VALUE, not {text!r}")
    try:
        parsed = json.loads(value)
    except json.JSONDecodeError:
        return key, value
    if key in text_keys and not isinstance(parsed, str):
        return key, value
    return key, parsed


def initial_payload(pipeline, overrides=None):
    """A fresh copy of the pipeline's payload with the overrides written over it."""
    payload = copy.deepcopy(pipeline["payload"])
    payload.update(copy.deepcopy(overrides or {}))
    return payload


DURATION_UNITS = {"s": 1, "min": 60, "h": 3600, "d": 86400}


def parse_duration(text):
    """Seconds in a duration such as "45s", "30min", "8h", "1.5d" or "90" (seconds)."""
    match = re.fullmatch(r"\s*(\d+(?:\.\d*)?|\.\d+)\s*([a-z]*)\s*", text)
    if not match or match[2] not in ("", *DURATION_UNITS):
        raise PipelineFileError(
            f"a duration is a number with one of the units {', '.join(DURATION_UNITS)} "
            f"(8h, 30min), not {text!r}"
        )
    return float(match[1]) * DURATION_UNITS.get(match[2], 1)


def run_name(pipeline, now=None):
    """A run_id for a run of the pipeline starting now: the file's name and the UTC time,
    e.g. "demo_20261215T091944Z"."""
    now = datetime.datetime.now(datetime.timezone.utc) if now is None else now
    stem = os.path.splitext(os.path.basename(pipeline["name"]))[0] or "run"
    return f"{stem}_{now:%Y%m%dT%H%M%SZ}"


def make_folders(pipeline, overrides=None, keys=None):
    """Creates the parent folder of each file path under keys (default: the keys packages
    registered, hooks.add_folder_key), in the initial payload and in the steps' settings, of
    the file the path names (lookups.local_file). Paths that name no local file are left
    alone."""
    keys = hooks.registered(hooks.FOLDER_KEYS) if keys is None else keys
    paths = [initial_payload(pipeline, overrides).get(key) for key in keys]
    paths += [settings.get(key) for _, settings in pipeline["steps"] for key in keys]
    for path in map(lookups.local_file, paths):
        if path is None:
            continue
        parent = os.path.dirname(os.path.expanduser(path))
        if parent:
            try:
                os.makedirs(parent, exist_ok=True)
            except OSError as error:
                raise PipelineFileError(f"cannot create the folder of {path}: {error}") from None
