"""A whole pipeline on one machine: a simulated pH meter served over OPC UA, sampled, windowed,
averaged, written to CSV and checkpointed into DuckDB, then summarised by SQL.

    make demo                      # or:
    PYTHONPATH=build/python .venv/bin/python scripts/demo.py --samples 50 --out demo-out

Writes <out>/ph.csv, <out>/demo.duckdb and <out>/ph.png, and prints progress and a summary.
"""

import argparse
import datetime
import os
import pathlib
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD_DIR = pathlib.Path(os.environ.get("VELSARIN_BUILD_DIR", ROOT / "build"))
sys.path.insert(0, str(BUILD_DIR / "python"))
sys.path.insert(0, str(ROOT / "tools"))

import duckdb  # noqa: E402

import flenmor  # noqa: E402
import ph_meter_sim  # noqa: E402
import velsarin._drovakis  # noqa: E402,F401
import velsarin._melquerin  # noqa: E402,F401
import velsarin._ostrevan  # noqa: E402,F401


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--samples", type=int, default=30, help="readings to take (default 30)")
    parser.add_argument("--interval", type=float, default=0.1,
                        help="seconds between readings (default 0.1)")
    parser.add_argument("--window", type=int, default=10, help="FIFO window length (default 10)")
    parser.add_argument("--out", type=pathlib.Path, default=ROOT / "demo-out",
                        help="output folder (default demo-out)")
    return parser.parse_args()


def plot(readings, means, ses, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    x = range(1, len(readings) + 1)
    fig, ax = plt.subplots(figsize=(8, 4))
    ax.plot(x, readings, ".", color="0.5", label="reading")
    ax.plot(x, means, color="C0", label="window mean")
    ax.fill_between(x, [m - 2 * s for m, s in zip(means, ses)],
                    [m + 2 * s for m, s in zip(means, ses)], color="C0", alpha=0.2,
                    label="± 2 standard errors")
    ax.set_xlabel("sample")
    ax.set_ylabel("pH")
    ax.set_title("Simulated pH meter, windowed mean")
    ax.legend(loc="best")
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def main():
    args = parse_args()
    args.out.mkdir(parents=True, exist_ok=True)
    csv_path = args.out / "ph.csv"
    db_path = args.out / "demo.duckdb"
    run_id = datetime.datetime.now().strftime("%Y%m%d_%H%M%S")
    fifo_id = f"demo-{run_id}"

    readings, means, ses = [], [], []
    with ph_meter_sim.running(None, "--signal", "--rate", "20") as endpoint:
        print(f"simulated pH meter at {endpoint}")
        steps = [
            ("opcua_ph_source", {"endpoint": endpoint}),
            ("fifo_window_buffer", {"fifoId": fifo_id, "windowSize": args.window}),
            "average",
            ("csv_sink", {"csvPath": str(csv_path)}),
            ("duckdb_checkpoint_cpp", {"run_id": run_id, "step": "ph",
                                       "duckdb_path": str(db_path)}),
        ]
        for i in range(args.samples):
            payload = flenmor.run(steps, {"sample_id": i})
            sample = payload["opcua_sample"]
            readings.append(sample["pH"])
            means.append(payload["mean"])
            ses.append(payload["se"])
            print(f"[{i + 1:>{len(str(args.samples))}}/{args.samples}] pH {sample['pH']:.3f}  "
                  f"temperature {sample['temperature']:.2f} °C  "
                  f"mean of last {len(payload['window'])}: {payload['mean']:.4f} "
                  f"± {payload['se']:.4f}", flush=True)
            time.sleep(args.interval)

    summary_table = f"ph_summary_{run_id}"
    flenmor.call("duckdb_sql_cpp", {
        **{k: payload[k] for k in ("duckdb_path", "data_table")},
        "sql": "CREATE OR REPLACE TABLE {out_table} AS SELECT count(*) AS readings, "
               "avg(value) AS mean_ph, min(value) AS min_ph, max(value) AS max_ph "
               "FROM {in_table}",
        "out_table": summary_table,
    })
    with duckdb.connect(str(db_path), read_only=True) as db:
        print(f"\nSQL summary ({summary_table} in {db_path}):")
        db.sql(f"SELECT * FROM {summary_table}").show()
        states = db.sql("SELECT count(*) FROM pipeline_state WHERE run_id = ?",
                        params=[run_id]).fetchone()[0]
    print(f"{states} checkpoints in pipeline_state; CSV rows in {csv_path}")

    png = args.out / "ph.png"
    plot(readings, means, ses, png)
    print(f"plot: {png}")


if __name__ == "__main__":
    main()
