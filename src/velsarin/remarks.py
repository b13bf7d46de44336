"""What velsarin remarks of a run's completed repetitions (flenmor.hooks.add_remark), said in
its progress lines and summary."""

import math
from collections.abc import Mapping
from typing import Any

# Statuses of a node the server could not find: nan_reading asks after the node.
NO_SUCH_NODE = ("BadNodeIdUnknown", "BadNodeIdInvalid")


def nan_reading(payload: Mapping[str, Any]) -> str | None:
    """A pH reading that came back NaN: a node that cannot be read gives NaN rather than a
    failure, so a mistyped "phNode" would otherwise go unnoticed for a whole run. A reading
    with another status than Good from the server is not_good's to tell."""
    sample = payload.get("opcua_sample")
    if not isinstance(sample, dict):
        return None
    ph = sample.get("pH")
    if not isinstance(ph, float) or not math.isnan(ph):
        return None
    if _status(_readings(payload).get("pH")) not in (None, "Good", *NO_SUCH_NODE):
        return None
    node = payload.get("phNode", "ns=2;s=MarleskMeter01.pH")
    endpoint = payload.get("endpoint", "opc.tcp://127.0.0.1:4840/MarleskServer")
    return (
        f"readings were NaN: does node {node} exist? (flenmor browse {endpoint} lists the "
        "meter's nodes)"
    )


def not_good(payload: Mapping[str, Any]) -> str | None:
    """Readings whose status is not Good (a probe the meter marks Uncertain or Bad, a read that
    timed out), e.g. "readings were not Good: pH UncertainLastUsableValue"; a pH node the
    server does not know is nan_reading's."""
    marked = []
    for name, reading in _readings(payload).items():
        status = _status(reading)
        if status in (None, "Good") or (name == "pH" and status in NO_SUCH_NODE):
            continue
        marked.append(f"{name} {status}")
    return f"readings were not Good: {', '.join(marked)}" if marked else None


def _readings(payload: Mapping[str, Any]) -> dict[str, Any]:
    readings = payload.get("opcua_readings")
    return readings if isinstance(readings, dict) else {}


def _status(reading: object) -> object:
    return reading.get("status") if isinstance(reading, dict) else None
