"""A whole pipeline on one machine: a simulated pH meter served over OPC UA is sampled, the
readings windowed and averaged, the averages appended to a CSV file, the readings checkpointed
into DuckDB and summarised there by SQL, sample after sample (the pipeline of
examples/demo.json). Ends with a summary table and a plot.

    make demo ARGS="--samples 50 --interval 0.2"      # or, after make build:
    .venv/bin/python scripts/demo.py --samples 50 --interval 0.2

While it runs it serves its live view (flenmor run --serve) on a free port of 127.0.0.1 and
prints the address to open; --serve [HOST:]PORT chooses it, --no-serve turns it off.

Writes ph.csv, ph.duckdb and ph.png into one output folder (default demo-out/<run id>/).
With --meters K it reads a plant of K simulated meters instead (the pipeline of
examples/plant.json, one instance per meter, each in a process of its own, run by
`flenmor run`): plant.json, meterNN.csv and meterNN.duckdb for each meter, and plant.png with
every meter's readings.
"""

import argparse
import contextlib
import csv
import datetime
import json
import pathlib
import signal
import subprocess
import sys

import duckdb

import labkit
from labkit import ph_meter_sim

ROOT = labkit.ROOT
labkit.use_build_tree()

from flenmor import engine, live, runner, serve, subscribers  # noqa: E402
from velsarin import stable  # noqa: E402

PIPELINE = ROOT / "examples" / "demo.json"
PLANT = ROOT / "examples" / "plant.json"
PORT = 4840
OUTPUTS = ("ph.csv", "ph.duckdb", "ph.png")
METER_ARGS = ("--signal", "--rate", "20")  # a drifting, noisy probe, 20 readings a second


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--samples", type=int, default=50, help="readings to take (default 50)")
    parser.add_argument(
        "--interval",
        type=float,
        help="seconds from one reading to the next (default 0.1; with --meters, 0.5)",
    )
    parser.add_argument(
        "--meters",
        type=int,
        metavar="K",
        help="read a plant of K simulated meters (1 to 100), each in a process of its own, "
        "and plot them all",
    )
    parser.add_argument(
        "--window", type=int, default=10, help="readings in the averaging window (default 10)"
    )
    parser.add_argument(
        "--out", type=pathlib.Path, help="output folder (default demo-out/<run id>)"
    )
    parser.add_argument(
        "--retries",
        type=int,
        default=3,
        help="tries more of a failed step before its sample counts as missed (default 3)",
    )
    parser.add_argument(
        "--until-stable",
        nargs="+",
        metavar="WORD",
        help="stop once the reading is stable, as flenmor run does: 'se<=BOUND', "
        "'drift<=BOUND/UNIT', hold=N (quote the words with <=)",
    )
    parser.add_argument(
        "--step-to",
        type=float,
        metavar="PH",
        help="the simulated probe settles from pH 7.1 to PH, starting a second into the run "
        "(time constant --settle)",
    )
    parser.add_argument(
        "--settle",
        type=float,
        default=3.0,
        metavar="SECONDS",
        help="the settling curve's time constant with --step-to (default 3)",
    )
    parser.add_argument(
        "--serve",
        default="127.0.0.1:0",
        metavar="[HOST:]PORT",
        help="serve the run's live view there (default: a free port of 127.0.0.1); the "
        "address is printed",
    )
    parser.add_argument(
        "--no-serve",
        dest="serve",
        action="store_const",
        const=None,
        help="serve no live view",
    )
    parser.add_argument(
        "--progress-every",
        type=float,
        default=10.0,
        metavar="SECONDS",
        help="when the output is no terminal, a progress line every SECONDS (default 10)",
    )
    args = parser.parse_args()
    if args.interval is None:
        args.interval = 0.1 if args.meters is None else 0.5
    if args.meters is not None and not 1 <= args.meters <= 100:
        parser.error("--meters must be from 1 to 100")
    if args.samples < 1 or args.window < 1 or args.interval < 0:
        parser.error("--samples and --window must be at least 1, --interval not negative")
    if args.retries < 0 or not args.progress_every > 0 or not args.settle > 0:
        parser.error("--retries must not be negative, --progress-every and --settle above 0")
    try:
        args.rule = stable.UntilStable(args.until_stable) if args.until_stable else None
    except runner.PipelineFileError as error:
        parser.error(str(error))
    if args.serve is not None:
        try:
            serve.parse_address(args.serve)
        except serve.ServeError as error:
            parser.error(str(error))
    return args


@contextlib.contextmanager
def live_view(args, views):
    """The live view of views served at args.serve while the block runs (nothing without)."""
    if args.serve is None:
        yield
        return
    try:
        server = serve.LiveServer(views, *serve.parse_address(args.serve)).start()
    except serve.ServeError as error:
        sys.exit(f"demo: {error}")
    print(f"live view at {server.url} (open it while the demo runs)", flush=True)
    try:
        yield
    finally:
        server.finish()
        server.close()


def start_meter(args):
    """The simulator on port 4840, or on a free port when 4840 is taken (and says so)."""
    meter_args = list(METER_ARGS)
    if args.meters is not None:
        meter_args += ["--meters", args.meters, "--spread", 0.1]
    if args.step_to is not None:
        meter_args += ["--step-to", args.step_to, "--step-at", 1, "--settle", args.settle]
    try:
        return ph_meter_sim.start(PORT, *meter_args)
    except RuntimeError as error:
        port = ph_meter_sim.free_port()
        print(f"port {PORT} is taken ({error}); the simulated meter uses port {port} instead")
        return ph_meter_sim.start(port, *meter_args)


def sample(pipeline, overrides, args):
    """Runs the pipeline args.samples times, or until the reading is stable by args.rule,
    skipping a sample whose step still fails after args.retries more tries (the meter
    rebooting, a reader holding the database). Returns the run's log (samples taken, missed,
    retried), its outcome (flenmor.engine.Outcome: with a rule, where it held) and the signal,
    Ctrl-C or SIGTERM, that ended it early, after the sample it was taking (None when none
    did). Raises runner.TooManyFailures when ten samples in a row fail."""
    log = runner.RunLog()
    views = [live.LiveRun(describe=None if args.rule is None else args.rule.describe)]
    with live_view(args, views), runner.stop_on_interrupt() as stopped:
        outcome = engine.drive(
            pipeline,
            stopped,
            subscribers=[
                subscribers.FailureNotices(prefix="missed: "),
                subscribers.progress(args.samples, "sampling", args.progress_every, unit="sample"),
                *(views if args.serve else []),
            ],
            rule=args.rule,
            log=log,
            repeat=args.samples,
            interval=args.interval,
            overrides=overrides,
            retries=args.retries,
            on_error="skip",
            max_failures_in_a_row=10,
        )
    if outcome.error is not None:
        raise outcome.error
    if stopped():
        print(f"stopped after {log.repetition} of {args.samples} samples")
    return log, outcome, stopped.signum


def readings(db_path, csv_path):
    """What the run stored, read back: (seconds since the first sample, pH reading) for each
    reading in the database's ph_readings table, and (seconds, window mean, standard error) for
    each CSV row, both timed by the samples' "sample_time"."""
    with duckdb.connect(str(db_path), read_only=True) as db:
        rows = db.execute("SELECT sample_time, ph FROM ph_readings ORDER BY sample_id").fetchall()
    with open(csv_path, newline="", encoding="utf-8") as f:
        means = [
            (datetime.datetime.fromisoformat(r["sample_time"]), float(r["mean"]), float(r["se"]))
            for r in csv.DictReader(f)
        ]
    first = min(t for t, _ in rows)
    return (
        [((t - first).total_seconds(), ph) for t, ph in rows],
        [((t - first).total_seconds(), m, se) for t, m, se in means],
    )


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


def plot(stored, means, path, title, endpoint=None):
    """The readings and the window means ± 1 standard error against time; with an endpoint
    (seconds, window length) of a stable reading, the moment marked and its window shaded."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(8, 4))
    ax.plot(*zip(*stored, strict=True), ".", color="0.45", label="pH reading")
    seconds, mean, se = zip(*means, strict=True)
    ax.plot(seconds, mean, color="C0", label="window mean")
    ax.fill_between(
        seconds,
        [m - s for m, s in zip(mean, se, strict=True)],
        [m + s for m, s in zip(mean, se, strict=True)],
        color="C0",
        alpha=0.25,
        linewidth=0,
        label="± 1 standard error",
    )
    if endpoint is not None:
        at, window = endpoint
        judged = [t for t, _ in stored if t <= at][-window:]
        ax.axvspan(judged[0], at, color="C2", alpha=0.15, linewidth=0, label="window judged")
        ax.axvline(at, color="C2", label="stable")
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


def plant_pipeline(meters, out):
    """examples/plant.json with an instance for each of the meters, its files in out."""
    document = json.loads(PLANT.read_text(encoding="utf-8"))
    document.pop("$schema", None)
    document["instances"] = [
        {
            "fifoId": f"meter{n:02d}",
            "phNode": f"ns=2;s=MarleskMeter{n:02d}.pH",
            "temperatureNode": f"ns=2;s=MarleskMeter{n:02d}.temperature",
            "csvPath": str(out / f"meter{n:02d}.csv"),
            "duckdb_path": str(out / f"meter{n:02d}.duckdb"),
        }
        for n in range(1, meters + 1)
    ]
    return document


def run_plant(path, endpoint, run_id, args):
    """`flenmor run` on the plant's pipeline file; returns its exit status and its --json
    summary (None when it printed none). Ctrl-C reaches flenmor, which stops every meter after
    its sample in progress; this process waits for it meanwhile."""
    command = [
        sys.executable,
        "-m",
        "flenmor",
        "run",
        str(path),
        "--repeat",
        str(args.samples),
        "--interval",
        str(args.interval),
        "--retries",
        str(args.retries),
        "--on-error",
        "skip",
        "--progress-every",
        str(args.progress_every),
        "--json",
        "--payload",
        f"endpoint={endpoint}",
        f"windowSize={args.window}",
        f"run_id={run_id}",
    ]
    if args.until_stable:
        command += ["--until-stable", *args.until_stable]
    if args.serve is not None:
        command += ["--serve", args.serve]
    environment = labkit.child_environment()
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        done = subprocess.run(command, stdout=subprocess.PIPE, text=True, env=environment)
    finally:
        signal.signal(signal.SIGINT, previous)
    with contextlib.suppress(json.JSONDecodeError):
        return done.returncode, json.loads(done.stdout)
    return done.returncode, None


def plot_plant(con, path, title):
    """Each meter's readings (dots) and window means (line), one colour per meter."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    rows = con.execute(
        "SELECT meter, epoch(sample_time - min(sample_time) OVER ()), ph FROM ph_readings "
        "ORDER BY meter, sample_id"
    ).fetchall()
    fig, ax = plt.subplots(figsize=(9, 4.5))
    meters = sorted({meter for meter, _, _ in rows})
    for i, meter in enumerate(meters):
        points = [(t, ph) for m, t, ph in rows if m == meter]
        times, values = zip(*points, strict=True)
        ax.plot(times, values, ".", color=f"C{i % 10}", alpha=0.35, markersize=4)
        ax.plot(times, values, "-", color=f"C{i % 10}", linewidth=1, label=meter)
    ax.set_xlabel("time since the first sample (s)")
    ax.set_ylabel("pH")
    ax.set_title(title)
    ax.legend(loc="center left", bbox_to_anchor=(1.0, 0.5), fontsize="small")
    ax.grid(alpha=0.3)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def plant_main(args, run_id, out):
    """The demo for a plant of args.meters meters; returns its exit status."""
    from velsarin import plant

    pipeline_path = out / "plant.json"
    pipeline_path.write_text(json.dumps(plant_pipeline(args.meters, out), indent=2) + "\n")
    process, endpoint = start_meter(args)
    try:
        print(f"simulated plant of {args.meters} pH meters at {endpoint}; output in {out}")
        status, found = run_plant(pipeline_path, endpoint, run_id, args)
    finally:
        ph_meter_sim.stop(process)
    files = sorted(out.glob("meter*.duckdb"))
    if found is None or not files:
        sys.exit(f"demo: flenmor run ended with status {status} and stored nothing")
    with plant.connect(files) as con:
        means = dict(
            (meter, (n, mean, sd))
            for meter, n, mean, sd in con.execute(
                "SELECT meter, count(*), avg(ph), stddev_samp(ph) FROM ph_readings GROUP BY meter"
            ).fetchall()
        )
        png_path = out / "plant.png"
        plot_plant(con, png_path, f"Simulated plant of {args.meters} pH meters, run {run_id}")
    rows = []
    for entry in found["instances"]:
        meter = entry["instance"]
        n, mean, sd = means.get(meter, (0, None, None))
        reading = "" if mean is None else f", pH {mean:.4f} (sd {sd or 0:.4f}) over {n} readings"
        rows.append(
            (
                meter,
                f"{entry['taken']} taken, {entry['missed']} missed, {entry['status']}{reading}",
            )
        )
    rows += [("pipeline file", pipeline_path), ("per-meter files", out / "meterNN.{csv,duckdb}")]
    rows.append(("plot", png_path))
    rows.append(("their charts again", f".venv/bin/flenmor view {out}/meter*.duckdb"))
    print_summary(rows)
    return status


def main():
    args = parse_args()
    run_id = datetime.datetime.now().strftime("demo_%Y%m%d_%H%M%S")
    out = args.out if args.out is not None else ROOT / "demo-out" / run_id
    outputs = OUTPUTS if args.meters is None else ("plant.json", "plant.png", "meter01.duckdb")
    taken_before = [name for name in outputs if (out / name).exists()]
    if taken_before:
        sys.exit(
            f"demo: {out} already holds {', '.join(taken_before)} of an earlier run; "
            "choose another --out"
        )
    out.mkdir(parents=True, exist_ok=True)
    if args.meters is not None:
        sys.exit(plant_main(args, run_id, out))
    csv_path, db_path, png_path = (out / name for name in OUTPUTS)

    pipeline = runner.load(PIPELINE)
    runner.prepare(pipeline)
    process, endpoint = start_meter(args)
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
        log, outcome, stopped = sample(pipeline, overrides, args)
    except runner.TooManyFailures as error:
        sys.exit(f"demo: stopping: {error}")
    finally:
        ph_meter_sim.stop(process)
    if log.last is None:
        sys.exit("demo: no samples taken")

    last = log.last
    rows = [
        ("samples taken", log.completed),
        ("samples missed", log.missed),
        ("steps retried", log.retries),
        *(() if runner.schedule_text(log) is None else [("schedule", runner.schedule_text(log))]),
        (
            f"last window mean ({len(last['window'])} readings)",
            f"{last['mean']:.4f} ± {last['se']:.4f}",
        ),
    ]
    marked = None
    judged = args.rule is not None
    if outcome.endpoint is not None:
        end = outcome.endpoint
        rows.append(
            (
                "stable",
                f"after {end['samples']} samples, {end['seconds']:.1f} s: pH {end['mean']:.4f} "
                f"± {end['se']:.4f}, drift {end['drift_per_min']:+.4f}/min",
            )
        )
    elif judged:
        rows.append(("stable", f"not within {log.completed} samples"))
    rows += [(f"rows in {table}", count) for table, count in table_rows(db_path)]
    stored, means = readings(db_path, csv_path)
    if outcome.endpoint is not None:
        # The endpoint is the sample that made the rule hold: its time in the stored readings.
        marked = (stored[outcome.endpoint["samples"] - 1][0], outcome.endpoint["window"])
    plot(stored, means, png_path, f"Simulated pH meter, run {run_id}", marked)
    rows += [("CSV of window means", csv_path), ("DuckDB database", db_path), ("plot", png_path)]
    rows.append(("its charts again", f".venv/bin/flenmor view {db_path}"))
    print_summary(rows)
    if stopped:
        sys.exit(runner.exit_status(stopped))
    if judged and outcome.endpoint is None:
        sys.exit(3)


if __name__ == "__main__":
    main()
