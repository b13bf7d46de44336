"""Small Python steps for pipeline files, and the pattern for writing your own.

A Python step is a function that takes the payload dict and changes it in place; it returns
None. A pipeline file names it as {"python": "package.module:function", "settings": {...}}:
the runner imports it once before anything runs, writes the settings into the payload just
before each call, and reports an exception it raises as that step's failure (the step's
number, the function's text, the exception's type and message), following --on-error. In
Python, flenmor.run takes the function itself as a step.

`describe` tells `flenmor check` which payload keys a step reads and writes, as a package's
descriptions do for its ops, so that a key nobody reads is still reported in a pipeline with
Python steps.
"""

import math


def describe(reads=(), writes=()):
    """Marks a step function with the payload keys it reads and writes (for flenmor check)."""

    def mark(function):
        function.reads = tuple(reads)
        function.writes = tuple(writes)
        return function

    return mark


@describe(reads=("row_keys", "stats"), writes=("stats",))
def keys_into_row(payload):
    """Puts payload keys in front of the CSV row ("stats", which csv_sink writes), so that each
    row holds, say, its sample's time and id: "row_keys" lists them (default sample_time and
    sample_id). A missing "stats" starts an empty row."""
    keys = payload.get("row_keys", ["sample_time", "sample_id"])
    if not isinstance(keys, list) or not all(isinstance(key, str) for key in keys):
        raise TypeError(f'keys_into_row: "row_keys" must be a list of key names, not {keys!r}')
    missing = [key for key in keys if key not in payload]
    if missing:
        raise KeyError(f"keys_into_row: the payload has no {', '.join(map(repr, missing))}")
    row = payload.get("stats", {})
    if not isinstance(row, dict):
        raise TypeError(f'keys_into_row: "stats" must be a dict, not {type(row).__name__}')
    payload["stats"] = {**{key: payload[key] for key in keys}, **row}


@describe(reads=("stats", "digits"), writes=("stats",))
def round_row(payload):
    """Rounds the numbers of the CSV row ("stats") to "digits" significant digits (default 6),
    so that a file meant for people does not carry 17 of them. NaN and infinities stay."""
    digits = payload.get("digits", 6)
    if isinstance(digits, bool) or not isinstance(digits, int) or digits < 1:
        raise ValueError(f'round_row: "digits" must be a whole number ≥ 1, not {digits!r}')
    row = payload["stats"]
    for key, value in row.items():
        if isinstance(value, float) and math.isfinite(value):
            row[key] = float(f"{value:.{digits}g}")
