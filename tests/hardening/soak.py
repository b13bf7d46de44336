"""Long runs stay flat: every op called many times in one process, then the whole demo
pipeline, while this process's memory, file descriptors and threads and the simulated meter's
open sessions are watched. Fails when one of them grows.

    make soak                          # the full form: 85 minutes on 2 shared cores
    make soak ARGS="--scale 0.01"      # the short form, a hundredth of the calls: 45 seconds
    .venv/bin/python tests/hardening/soak.py --scale 0.01          # the same, after make build

The full form took 85 minutes of wall time (48 of CPU) on a 2-core machine that other work
kept busy: 24 minutes for duckdb_checkpoint_cpp, 15 for duckdb_sql_cpp, 46 for the demo
pipeline, seconds for the rest.

Phases, in this order, with their calls at --scale 1:

    fifo_window_buffer     100,000  one FIFO id, windowSize 10, one reading per call
    average                100,000  a ten-reading window
    csv_sink               100,000  one row per call, appended to a temporary CSV file
    opcua_ph_source         10,000  against the simulated meter (build/bin/ph_meter_sim)
    duckdb_checkpoint_cpp   10,000  one reading per call into a temporary DuckDB file
    duckdb_sql_cpp          10,000  a summary table over the readings checkpointed before
    demo pipeline           10,000  samples of examples/demo.json through flenmor.runner,
                                    interval 0, against the meter, temporary CSV and DuckDB files

Each phase is sampled at its start, after every tenth of its calls and at its end: resident
memory (VmRSS), open file descriptors and threads of this process, and, in the two phases with
the meter, the meter's open client sessions (ph_meter_sim.sessions). A phase fails when

- open file descriptors or threads are more at its end than at its start;
- the meter has a session open at any sample: every call closes the session it opened;
- resident memory, after the first tenth of the calls, rises more than --rss-tolerance MiB
  (default 8) above its level at that first tenth.

The first tenth is warm-up: the first DuckDB connection maps the library's pages and fills
the allocators' caches (about 20 MiB), Python's object pools fill, the FIFO fills to its
window. What stays is bounded by the work of one call, so a flat run stays within a few MiB
of that level: the runs so far moved by at most 2 MiB, up and down, with DuckDB's per-call
buffers. The tolerance still catches a leak of about 100 bytes per call in the 100,000 call
phases and of about 1 KiB per call in the 10,000 call ones.

Temporary files go to the system's temporary folder (TMPDIR). Each DuckDB call opens and
closes the database file, which is most of the time taken.
"""

import argparse
import collections
import math
import os
import pathlib
import sys
import tempfile
import time

import labkit
from labkit import ph_meter_sim

ROOT = labkit.ROOT
labkit.use_build_tree()

import velsarin._drovakis  # noqa: E402, F401  (importing registers the ops)
import velsarin._melquerin  # noqa: E402, F401
import velsarin._ostrevan  # noqa: E402, F401
from flenmor import call, runner  # noqa: E402

PIPELINE = ROOT / "examples" / "demo.json"
MIB = 1024 * 1024
CLEAR_LINE = "\x1b[K"  # to the end of the terminal's line
WINDOW = [7.00, 7.02, 7.05, 7.01, 6.98, 7.03, 7.04, 6.99, 7.00, 7.02]
SUMMARY_SQL = (
    "CREATE OR REPLACE TABLE {out_table} AS "
    "SELECT count(*) AS readings, avg(value) AS mean_ph FROM {in_table}"
)


class SoakError(Exception):
    """The soak could not do its work (as opposed to something that grew)."""


def check(phase, condition, message):
    if not condition:
        raise SoakError(f"{phase.name}: the calls did not do their work: {message}")


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--scale",
        type=float,
        default=1.0,
        help="factor on every phase's calls (default 1; 0.01 runs in under a minute); "
        "a phase makes at least 10 calls",
    )
    parser.add_argument(
        "--rss-tolerance",
        type=float,
        default=8.0,
        metavar="MIB",
        help="MiB that resident memory may rise above its level after the first tenth of a "
        "phase's calls (default 8)",
    )
    args = parser.parse_args()
    if not args.scale > 0 or not math.isfinite(args.scale):
        parser.error("--scale must be a number above 0")
    if not args.rss_tolerance >= 0:
        parser.error("--rss-tolerance must not be negative")
    return args


def figures():
    """This process's resident memory (bytes), open file descriptors and threads."""
    status = {}
    with open("/proc/self/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            status[key] = value.split()
    rss_kib, unit = status["VmRSS"]
    assert unit == "kB", unit
    # listdir's own descriptor is open while it reads: one more, at every sample alike.
    return int(rss_kib) * 1024, len(os.listdir("/proc/self/fd")), int(status["Threads"][0])


# Figures after done calls; sessions is None without a meter.
Sample = collections.namedtuple("Sample", "done rss fds threads sessions")


class Phase:
    """A phase's name, calls, samples (Sample) and seconds taken."""

    def __init__(self, name, calls, meter=None):
        self.name = name
        self.calls = calls
        self.meter = meter  # the simulator's process, for its session count
        self.samples = []
        self.seconds = 0.0

    def sample(self, done):
        sessions = None if self.meter is None else ph_meter_sim.sessions(self.meter)
        self.samples.append(Sample(done, *figures(), sessions))

    def failures(self, rss_tolerance):
        """What grew, as messages naming this phase and the figure."""
        first, warm, last = self.samples[0], self.samples[1], self.samples[-1]
        found = []
        if last.fds > first.fds:
            found.append(f"open file descriptors grew from {first.fds} to {last.fds}")
        if last.threads > first.threads:
            found.append(f"threads grew from {first.threads} to {last.threads}")
        for s in self.samples:
            if s.sessions:
                found.append(f"the meter had {s.sessions} session(s) open after {s.done:,} calls")
                break
        top = max(self.samples[1:], key=lambda s: s.rss)
        if top.rss - warm.rss > rss_tolerance * MIB:
            found.append(
                f"resident memory rose from {warm.rss / MIB:.1f} MiB after the first tenth of "
                f"the calls to {top.rss / MIB:.1f} MiB after {top.done:,} calls "
                f"(more than the tolerance of {rss_tolerance:g} MiB)"
            )
        return [f"{self.name}: {message}" for message in found]


class Progress:
    """A line per tenth of a phase on standard error; on a terminal, a count in between that
    the next line overwrites."""

    def __init__(self, stream=sys.stderr):
        self.stream = stream
        self.terminal = stream.isatty()

    def tick(self, phase, done):
        if self.terminal and done % max(1, phase.calls // 100) == 0:
            print(f"\r{phase.name} {done:,}/{phase.calls:,}{CLEAR_LINE}", end="", file=self.stream)
            self.stream.flush()

    def line(self, phase, started):
        s = phase.samples[-1]
        meter = "" if s.sessions is None else f"  sessions {s.sessions}"
        text = (
            f"{phase.name} {s.done:,}/{phase.calls:,} ({100 * s.done // phase.calls}%)  "
            f"{time.monotonic() - started:.1f} s  RSS {s.rss / MIB:.1f} MiB  fds {s.fds}  "
            f"threads {s.threads}{meter}"
        )
        if self.terminal:
            text = f"\r{text}{CLEAR_LINE}"
        print(text, file=self.stream, flush=True)


def drive(phase, calls, progress):
    """Runs phase: calls yields once per call made; samples at the start, at every tenth and at
    the end."""
    tenths = {math.ceil(k * phase.calls / 10) for k in range(1, 11)}
    started = time.monotonic()
    phase.sample(0)
    progress.line(phase, started)
    done = 0
    for done in range(1, phase.calls + 1):
        try:
            next(calls)
        except (RuntimeError, ValueError, TypeError, OSError) as error:
            raise SoakError(
                f"{phase.name}: call {done:,} failed: {type(error).__name__}: {error}"
            ) from error
        progress.tick(phase, done)
        if done in tenths:
            phase.sample(done)
            progress.line(phase, started)
    phase.seconds = time.monotonic() - started


def repeat(count, one_call):
    for i in range(count):
        one_call(i)
        yield


def op_phases(scaled, folder, progress):
    """The phases of single ops; yields each phase once it has run."""
    fifo = {}

    def fifo_call(i):
        fifo.clear()
        fifo.update({"fifoId": "soak", "windowSize": 10, "values": [7.0 + i % 10 / 100]})
        call("fifo_window_buffer", fifo)

    phase = Phase("fifo_window_buffer", scaled(100_000))
    drive(phase, repeat(phase.calls, fifo_call), progress)
    check(phase, len(fifo["window"]) == 10, f"the last window holds {len(fifo['window'])} readings")
    yield phase

    averaged = {}

    def average_call(i):
        averaged.clear()
        averaged["window"] = WINDOW
        call("average", averaged)

    phase = Phase("average", scaled(100_000))
    drive(phase, repeat(phase.calls, average_call), progress)
    check(phase, abs(averaged["mean"] - 7.014) < 1e-9, f"the last mean is {averaged['mean']}")
    yield phase

    csv_path = folder / "ops.csv"
    phase = Phase("csv_sink", scaled(100_000))
    drive(
        phase,
        repeat(phase.calls, lambda i: call("csv_sink", {"csvPath": str(csv_path), "mean": i})),
        progress,
    )
    with open(csv_path) as f:
        lines = sum(1 for _ in f)
    check(phase, lines == phase.calls + 1, f"{csv_path} has {lines} lines, not {phase.calls + 1}")
    yield phase

    meter, endpoint = ph_meter_sim.start(None, "--ph", "7.1")
    try:
        sampled = {}

        def opcua_call(i):
            sampled.clear()
            sampled["endpoint"] = endpoint
            call("opcua_ph_source", sampled)

        phase = Phase("opcua_ph_source", scaled(10_000), meter)
        drive(phase, repeat(phase.calls, opcua_call), progress)
        check(phase, sampled["values"] == [7.1], f"the last reading is {sampled['values']}")
        yield phase
    finally:
        ph_meter_sim.stop(meter)

    db_path = str(folder / "ops.duckdb")
    phase = Phase("duckdb_checkpoint_cpp", scaled(10_000))
    checkpoint = {"run_id": "soak", "step": "ph", "duckdb_path": db_path}
    drive(
        phase,
        repeat(
            phase.calls,
            lambda i: call(
                "duckdb_checkpoint_cpp", dict(checkpoint, values=[7.0 + i % 10 / 100], sample_id=i)
            ),
        ),
        progress,
    )
    yield phase

    summary = {"duckdb_path": db_path, "sql": SUMMARY_SQL, "out_table": "soak_summary"}
    phase = Phase("duckdb_sql_cpp", scaled(10_000))
    drive(
        phase,
        repeat(
            phase.calls,
            lambda i: call("duckdb_sql_cpp", dict(summary, data_table="data_soak_ph")),
        ),
        progress,
    )
    yield phase


def demo_phase(scaled, folder, progress):
    """The demo pipeline against a drifting meter, as scripts/demo.py runs it, interval 0."""
    pipeline = runner.load(PIPELINE)
    runner.prepare(pipeline)
    meter, endpoint = ph_meter_sim.start(None, "--signal", "--rate", "20")
    try:
        overrides = {
            "endpoint": endpoint,
            "fifoId": "soak-demo",
            "windowSize": 10,
            "csvPath": str(folder / "demo.csv"),
            "run_id": "soak-demo",
            "duckdb_path": str(folder / "demo.duckdb"),
        }
        phase = Phase("demo pipeline", scaled(10_000), meter)
        last = {}

        def samples():
            for _, last["payload"] in runner.repetitions(pipeline, phase.calls, 0.0, overrides):
                yield

        drive(phase, samples(), progress)
        window = last["payload"]["window"]
        check(phase, len(window) == 10, f"the last window holds {len(window)} readings")
        return phase
    finally:
        ph_meter_sim.stop(meter)


def print_table(phases):
    header = (
        "phase",
        "calls",
        "seconds",
        "RSS start",
        "RSS 10%",
        "RSS end",
        "fds",
        "threads",
        "sessions end",
    )
    rows = []
    for p in phases:
        first, warm, last = p.samples[0], p.samples[1], p.samples[-1]
        rows.append(
            (
                p.name,
                f"{p.calls:,}",
                f"{p.seconds:.1f}",
                *(f"{s.rss / MIB:.1f} MiB" for s in (first, warm, last)),
                f"{first.fds} → {last.fds}",
                f"{first.threads} → {last.threads}",
                "-" if last.sessions is None else str(last.sessions),
            )
        )
    widths = [max(len(row[i]) for row in (header, *rows)) for i in range(len(header))]
    print()
    for row in (header, *rows):
        print(
            "  ".join(
                cell.ljust(w) if i == 0 else cell.rjust(w)
                for i, (cell, w) in enumerate(zip(row, widths, strict=True))
            ).rstrip()
        )


def main():
    args = parse_args()
    progress = Progress()

    def scaled(calls):
        return max(10, round(calls * args.scale))

    phases = []
    started = time.monotonic()
    try:
        with tempfile.TemporaryDirectory(prefix="velsarin-soak-") as folder:
            folder = pathlib.Path(folder)
            phases.extend(op_phases(scaled, folder, progress))
            phases.append(demo_phase(scaled, folder, progress))
    except (SoakError, RuntimeError) as error:  # RuntimeError: the meter did not start or answer
        if phases:
            print_table(phases)
        sys.exit(f"soak: {error}")
    print_table(phases)
    print(f"\ntotal {time.monotonic() - started:.0f} s")
    failures = [message for p in phases for message in p.failures(args.rss_tolerance)]
    if failures:
        for message in failures:
            print(f"soak: {message}", file=sys.stderr)
        sys.exit(1)
    print("soak: flat: no file descriptor, thread, session or memory growth")


if __name__ == "__main__":
    main()
