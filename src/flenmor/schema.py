"""The shape of a pipeline file, held in pipeline.schema.json (JSON Schema, draft 2020-12),
and the runner's message for a file that does not have it.

Editors take the same schema (a pipeline file's "$schema" key may point at it), so the rules
live there alone; this module only words what jsonschema finds, using each part's "title".
"""

import functools
import json
import pathlib
import re

import jsonschema

SCHEMA_PATH = pathlib.Path(__file__).with_name("pipeline.schema.json")


@functools.cache
def validator():
    """A validator of pipeline files against the schema."""
    schema = json.loads(SCHEMA_PATH.read_text(encoding="utf-8"))
    jsonschema.Draft202012Validator.check_schema(schema)
    return jsonschema.Draft202012Validator(schema)


def _where(name, path):
    """Where in the file a problem lies: "demo.json: step 2: "settings"" for /steps/1/settings."""
    where = name
    for depth, part in enumerate(path):
        if depth == 1 and path[0] == "steps" and isinstance(part, int):
            where = f"{name}: step {part + 1}"
        elif isinstance(part, int):
            where += f" item {part + 1}"
        else:
            where += f': "{part}"'
    return where


def _what(path):
    """What the object at path is, for "... takes" in the message on unknown keys."""
    if not path:
        return "a pipeline"
    if len(path) == 2 and path[0] == "steps":
        return "a step"
    return f'"{path[-1]}"'


def _names(values):
    return ", ".join(repr(v) for v in values)


def _message(error, name):
    path = list(error.absolute_path)
    where = _where(name, path)
    schema = error.schema if isinstance(error.schema, dict) else {}
    if error.validator == "additionalProperties":
        known = list(schema.get("properties", {}))
        patterns = list(schema.get("patternProperties", {}))
        unknown = [
            key
            for key in error.instance
            if key not in known and not any(re.search(p, key) for p in patterns)
        ]
        return f"{where} has unknown keys {_names(unknown)} ({_what(path)} takes {_names(known)})"
    if error.validator == "required":
        # one error per missing key, in the order "required" lists them
        key = next(k for k in error.validator_value if k not in error.instance)
        title = schema.get("properties", {}).get(key, {}).get("title")
        return f'{where} needs "{key}"' + (f", {title}" if title else "")
    if "title" in schema:
        return f"{where} must {'hold' if not path else 'be'} {schema['title']}"
    return f"{where}: {error.message}"


def problem(document, name):
    """The first way in which document (a pipeline file's parsed JSON) departs from the
    schema, worded for people with name for the file; None when it has none."""
    error = next(validator().iter_errors(document), None)
    return None if error is None else _message(error, name)
