"""A whole pipeline on one machine: a simulated pH meter served over OPC UA is sampled, the
readings windowed and averaged, the averages appended to a CSV file, the readings checkpointed
into DuckDB and summarised there by SQL, sample after sample (the pipeline of
examples/demo.json). Ends with a summary table and a plot.

    make demo ARGS="--samples 50 --interval 0.2"      # or, after make build:
    .venv/bin/python scripts/demo.py --samples 50 --interval 0.2

Writes ph.csv, ph.duckdb and ph.png into one output folder (default demo-out/<run id>/).
"""

import argparse
import datetime
import os
import pathlib
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD_DIR = pathlib.Path(os.environ.get("VELSARIN_BUILD_DIR", ROOT / "build"))
sys.path[:0] = [str(BUILD_DIR / "python"), str(ROOT / "src")]
sys.path.insert(0, str(ROOT / "tools"))

import duckdb  # noqa: E402

import ph_meter_sim  # noqa: E402
from flenmor import runner  # noqa: E402

PIPELINE = ROOT / "examples" / "demo.json"
PORT = 4840
OUTPUTS = ("ph.csv", "ph.duckdb", "ph.png")
METER_ARGS = ("--signal", "--rate", "20")  # a drifting, noisy probe, 20 readings a second


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--samples", type=int, default=50, help="readings to take (default 50)")
    parser.add_argument(
        "--interval",
        type=float,
        default=0.1,
        help="seconds from one reading to the next (default 0.1)",
    )
    parser.add_argument(
        "--window", type=int, default=10, help="readings in the averaging window (default 10)"
    )
    parser.add_argument(
        "--out", type=pathlib.Path, help="output folder (default demo-out/<run id>)"
    )
    args = parser.parse_args()
    if args.samples < 1 or args.window < 1 or args.interval < 0:
        parser.error("--samples and --window must be at least 1, --interval not negative")
    return args


def start_meter():
    """The simulator on port 4840, or on a free port when 4840 is taken (and says so)."""
    try:
        return ph_meter_sim.start(PORT, *METER_ARGS)
    except RuntimeError as error:
        port = ph_meter_sim.free_port()
        print(f"port {PORT} is taken ({error}); the simulated meter uses port {port} instead")
        return ph_meter_sim.start(port, *METER_ARGS)


def sample(pipeline, overrides, samples, interval):
    """Runs the pipeline samples times; returns the readings taken as (seconds since the first,
    pH, window mean, standard error), the last payload, and whether Ctrl-C ended it early
    (after the sample it was taking)."""
    taken, payload, first = [], None, None
    with runner.stop_on_interrupt() as stopped:
        reps = runner.repetitions(pipeline, samples, interval, overrides, stopped)
        for _, payload in runner.progress(reps, samples, "sampling", unit="sample"):
            now = time.monotonic()
            first = now if first is None else first
            taken.append(
                (now - first, payload["opcua_sample"]["pH"], payload["mean"], payload["se"])
            )
    if stopped():
        print(f"stopped after {len(taken)} of {samples} samples")
    return taken, payload, stopped()


def table_rows(db_path):
    """(table, rows) for every table in the database, read by DuckDB's Python client."""
    with duckdb.connect(str(db_path), read_only=True) as db:
        tables = [
            t
            for (t,) in db.execute(
                "SELECT table_name FROM information_schema.tables ORDER BY table_name"
            ).fetchall()
        ]
        return [(t, db.execute(f'SELECT count(*) FROM "{t}"').fetchone()[0]) for t in tables]


def plot(taken, path, title):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    seconds, readings, means, ses = zip(*taken, strict=True)
    fig, ax = plt.subplots(figsize=(8, 4))
    ax.plot(seconds, readings, ".", color="0.45", label="pH reading")
    ax.plot(seconds, means, color="C0", label="window mean")
    ax.fill_between(
        seconds,
        [m - s for m, s in zip(means, ses, strict=True)],
        [m + s for m, s in zip(means, ses, strict=True)],
        color="C0",
        alpha=0.25,
        linewidth=0,
        label="± 1 standard error",
    )
    ax.set_xlabel("time since the first sample (s)")
    ax.set_ylabel("pH")
    ax.set_title(title)
    ax.legend(loc="best")
    ax.grid(alpha=0.3)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def print_summary(rows):
    width = max(len(label) for label, _ in rows)
    print()
    for label, value in rows:
        print(f"  {label:<{width}}  {value}")


def main():
    args = parse_args()
    run_id = datetime.datetime.now().strftime("demo_%Y%m%d_%H%M%S")
    out = args.out if args.out is not None else ROOT / "demo-out" / run_id
    taken_before = [name for name in OUTPUTS if (out / name).exists()]
    if taken_before:
        sys.exit(
            f"demo: {out} already holds {', '.join(taken_before)} of an earlier run; "
            "choose another --out"
        )
    out.mkdir(parents=True, exist_ok=True)
    csv_path, db_path, png_path = (out / name for name in OUTPUTS)

    pipeline = runner.load(PIPELINE)
    runner.prepare(pipeline)
    process, endpoint = start_meter()
    try:
        print(f"simulated pH meter at {endpoint}; output in {out}")
        overrides = {
            "endpoint": endpoint,
            "fifoId": run_id,
            "windowSize": args.window,
            "csvPath": str(csv_path),
            "run_id": run_id,
            "duckdb_path": str(db_path),
        }
        taken, payload, stopped = sample(pipeline, overrides, args.samples, args.interval)
    except runner.StepFailed as error:
        sys.exit(f"demo: {error}")
    finally:
        ph_meter_sim.stop(process)
    if not taken:
        sys.exit("demo: no samples taken")

    _, _, mean, se = taken[-1]
    rows = [
        ("samples taken", len(taken)),
        (f"last window mean ({len(payload['window'])} readings)", f"{mean:.4f} ± {se:.4f}"),
    ]
    rows += [(f"rows in {table}", count) for table, count in table_rows(db_path)]
    plot(taken, png_path, f"Simulated pH meter, run {run_id}")
    rows += [("CSV of window means", csv_path), ("DuckDB database", db_path), ("plot", png_path)]
    print_summary(rows)
    if stopped:
        sys.exit(130)


if __name__ == "__main__":
    main()
