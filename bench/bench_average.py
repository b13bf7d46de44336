"""average on a 100,000-sample list against numpy computing the same mean and standard error
from the same Python list."""

import random

import numpy as np

import flenmor
import velsarin._melquerin  # noqa: F401
from harness import Row, interleaved

N = 100_000


def numpy_average(values):
    x = np.asarray(values, dtype=np.float64)
    mean = x.sum() / x.size
    d = x - mean
    se = np.sqrt((d @ d / x.size) / x.size)
    return float(mean), float(se)


def bench():
    rng = random.Random(7)
    values = [7.0 + rng.gauss(0.0, 0.05) for _ in range(N)]
    payload = {"window": values}

    def ours():
        flenmor.call("average", payload)

    def peer():
        mean, se = numpy_average(payload["window"])
        payload["stats"] = {"mean": mean, "se": se, "standardError": se}
        payload["mean"], payload["se"], payload["standardError"] = mean, se, se

    ours_s, peer_s = interleaved(ours, peer, calls=20, repeats=9)
    return [Row(f"average of {N:,} floats", ours_s, "numpy", peer_s, target=1.0)]
