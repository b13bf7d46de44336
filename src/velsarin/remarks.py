"""What velsarin remarks of a run's completed repetitions (flenmor.hooks.add_remark), said in
its progress lines and summary."""

import math


def nan_reading(payload):
    """A pH reading that came back NaN: a node that cannot be read gives NaN rather than a
    failure, so a mistyped "phNode" would otherwise go unnoticed for a whole run."""
    sample = payload.get("opcua_sample")
    if not isinstance(sample, dict):
        return None
    ph = sample.get("pH")
    if not isinstance(ph, float) or not math.isnan(ph):
        return None
    node = payload.get("phNode", "ns=2;s=MarleskMeter01.pH")
    endpoint = payload.get("endpoint", "opc.tcp://127.0.0.1:4840/MarleskServer")
    return (
        f"readings were NaN: does node {node} exist? (flenmor browse {endpoint} lists the "
        "meter's nodes)"
    )
