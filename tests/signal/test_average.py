"""average: mean and standard error of the window into "stats", "mean", "se", "standardError"."""

import math

import pytest

import flenmor
import velsarin._melquerin  # noqa: F401
from conftest import cast_message


def averaged(payload):
    flenmor.call("average", payload)
    # repr, so that NaN compares equal to NaN
    assert repr(payload["stats"]) == repr(
        {"mean": payload["mean"], "se": payload["se"], "standardError": payload["se"]}
    )
    assert repr(payload["standardError"]) == repr(payload["se"])
    return payload["mean"], payload["se"]


@pytest.mark.parametrize(
    "payload, mean, se",
    [
        ({"window": [1, 2, 3]}, 2.0, math.sqrt(2 / 9)),
        ({"window": [], "values": [1, 2]}, 0.0, 0.0),
        ({"values": [1, 2]}, 1.5, 0.3535533905932738),
        ({"values": "x", "data": [2]}, 2.0, 0.0),
        ({"window": None, "data": 3}, 3.0, 0.0),
        ({"window": [5], "data": [100]}, 5.0, 0.0),
        ({}, 0.0, 0.0),
        ({"window": [0, 2], "mode": "Harmonic"}, 4.0, 2.23606797749979),
        ({"window": [1, 4], "mode": "geometric"}, 2.0, 1.118033988749895),
        ({"window": [1, 3], "averageMethod": "weighted"}, 2.0, 0.7071067811865476),
        (
            {"window": [1, 4], "averageMethod": "arithmetic", "mode": "geometric"},
            2.5,
            1.0606601717798212,
        ),
        ({"window": [1, 4], "mode": b"GEOMETRIC"}, 2.0, 1.118033988749895),
        ({"window": [1, 4], "mode": "median"}, 2.5, 1.0606601717798212),
        ({"window": [], "mode": "geometric"}, 0.0, 0.0),
    ],
)
def test_mean_and_standard_error(payload, mean, se):
    assert averaged(payload) == (mean, se)


def test_nan_flows_through():
    mean, se = averaged({"window": [1.0, float("nan")]})
    assert math.isnan(mean) and math.isnan(se)


def test_results_replace_earlier_keys_in_place():
    payload = {"mean": "old", "window": [2, 4], "se": None, "stats": {}, "x": 1}
    averaged(payload)
    assert list(payload) == ["mean", "window", "se", "stats", "x", "standardError"]
    assert payload["mean"] == 3.0


@pytest.mark.parametrize(
    "payload, error, message",
    [
        (
            {"window": [1, -1], "mode": "geometric"},
            ValueError,
            "geometric mean is only defined for positive values",
        ),
        ({"window": [1, 2], "mode": None}, TypeError, cast_message("NoneType")),
        (
            {"window": [1, 2], "averageMethod": 1, "mode": "harmonic"},
            TypeError,
            cast_message("int"),
        ),
    ],
)
def test_failures_write_nothing(payload, error, message):
    before = dict(payload)
    with pytest.raises(error) as info:
        flenmor.call("average", payload)
    assert str(info.value) == message
    assert payload == before
