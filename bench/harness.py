"""Timing helpers shared by the benchmarks.

A benchmark module (bench/bench_<op>.py) defines bench(), which returns a list of Row: one
measurement of our op against a peer doing the same work, timed in the same run.
"""

import dataclasses
import os
import statistics
import time

import labkit
from labkit import child_environment  # noqa: F401  (the benchmarks' children take it from here)

ROOT = labkit.ROOT
BUILD_DIR = labkit.use_build_tree()


@dataclasses.dataclass
class Row:
    name: str  # what is measured
    ours: float  # seconds per call, median
    peer_name: str
    peer: float  # seconds per call, median
    target: float | None = None  # the highest acceptable ratio ours / peer
    note: str = ""

    @property
    def ratio(self):
        return self.ours / self.peer


def _mean_call_time(fn, calls, setup):
    if setup is not None:
        setup()
    start = time.perf_counter()
    for _ in range(calls):
        fn()
    return (time.perf_counter() - start) / calls


def per_call(fn, *, calls, repeats=7, setup=None):
    """Median over repeats of the mean time of one call, each repeat making calls calls.

    setup, when given, runs before every repeat (outside the timed part).
    """
    return statistics.median(_mean_call_time(fn, calls, setup) for _ in range(repeats))


def interleaved(ours, peer, *, calls, repeats=7, setup=None):
    """per_call for both sides, alternating their repeats so that drift hits both alike."""
    ours_samples, peer_samples = [], []
    for _ in range(repeats):
        ours_samples.append(_mean_call_time(ours, calls, setup))
        peer_samples.append(_mean_call_time(peer, calls, setup))
    return statistics.median(ours_samples), statistics.median(peer_samples)


def split_of_calls(parts):
    """Each part's mean over the middle half of the calls, ordered by their whole time.

    parts holds, for every call, the seconds of the parts that make up that call, timed in that
    call: the means add up to the mean whole of the same calls. A negative part is refused.
    """
    if any(p < 0 for call in parts for p in call):
        raise ValueError(f"a part of a call took negative time: {min(map(min, parts))} s")
    ordered = sorted(parts, key=sum)
    quarter = len(ordered) // 4
    return [
        statistics.fmean(part)
        for part in zip(*ordered[quarter : len(ordered) - quarter], strict=True)
    ]


def format_seconds(seconds):
    if seconds < 0:
        raise ValueError(f"negative time: {seconds} s")
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


def machine_cpu():
    """CPU seconds that all processes of the machine have used (proc(5): /proc/stat)."""
    with open("/proc/stat", encoding="ascii") as f:
        user, nice, system, _idle, _iowait, irq, softirq = map(int, f.readline().split()[1:8])
    return (user + nice + system + irq + softirq) / os.sysconf("SC_CLK_TCK")


def process_cpu(pid):
    """CPU seconds (user + system) that the process pid has used (proc(5): /proc/PID/stat)."""
    with open(f"/proc/{pid}/stat", encoding="ascii") as f:
        fields = f.read().rpartition(")")[2].split()
    # utime and stime, fields 14 and 15 of proc(5), counted from the state (field 3)
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
