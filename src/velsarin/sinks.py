"""What velsarin tells `flenmor check` of its CSV sink beyond its keys (flenmor.hooks.add_warning):
a file that already begins with another header than the columns the pipeline writes. The sink
appends under whatever header the file has, by design, so that such a run would fill the file
with rows under the wrong names."""

import os
import stat
from collections.abc import Mapping
from typing import Any

PREFIX = "csv://"

# The rows that ops of ours write under a key the sink takes its row from: the average's "stats"
# dict, and its "mean" and "se" when the sink falls back to them.
_WRITTEN_ROWS = {("average", "stats"): ["mean", "se", "standardError"]}


def _as_dict(value: Any) -> dict[Any, Any] | None:
    try:
        return dict(value)
    except (TypeError, ValueError):
        return None


def _path(values: Mapping[str, Any], written: Mapping[str, str]) -> str | None:
    """The file the sink appends to, as it reads its handle; None for no CSV handle, or one
    known only when the run gets there."""
    for key in ("handleUri", "handle", "csvPath"):
        if key in written:
            return None
        if key in values:
            handle = values[key]
            if not isinstance(handle, str):
                return None  # refused by the op itself
            if key == "csvPath":
                handle = PREFIX + handle
            return handle[len(PREFIX) :] if handle.startswith(PREFIX) else None
    return None


def _columns(values: Mapping[str, Any], written: Mapping[str, str]) -> list[str] | None:
    """The columns of the row the sink would write, as it chooses its row: [] for none, None
    when an earlier step writes it and nothing says which columns it has."""
    for key in ("data", "stats"):
        if key in written:
            return _WRITTEN_ROWS.get((written[key], key))
        if key in values:
            row = _as_dict(values[key])
            if row is not None:
                return [str(column) for column in row]
    if "data" in values:
        return ["value"]
    if "mean" in values or "mean" in written:
        return ["mean", "se"] if "se" in values or "se" in written else ["mean"]
    return []


def _header(path: str) -> str | None:
    """The file's first line, or None when it is missing, empty, no regular file (a FIFO or a
    terminal, whose reading would wait) or cannot be read: the op then writes the header
    itself, or fails with its own error."""
    try:
        # O_NONBLOCK: opening a FIFO with no writer returns at once instead of waiting for one
        with open(os.open(path, os.O_RDONLY | os.O_NONBLOCK), "rb") as file:
            if not stat.S_ISREG(os.fstat(file.fileno()).st_mode):
                return None
            line = file.readline(65536)
    except OSError:
        return None
    return line.rstrip(b"\n").decode("utf-8", errors="replace") if line else None


def header_warning(values: Mapping[str, Any], written: Mapping[str, str]) -> str | None:
    """A warning when the CSV file the sink appends to begins with another header than the
    columns of the row the pipeline writes (see flenmor.hooks.add_warning), else None."""
    path = _path(values, written)
    if not path:
        return None
    header = _header(path)
    columns = _columns(values, written)
    if header is None or not columns or header == ",".join(columns):
        return None
    return (
        f"{path} begins with the header {header!r}, but this pipeline writes the columns "
        f"{','.join(columns)!r}: its rows would be appended under that header (move the file "
        "away, or name another)"
    )
