"""The demo pipeline end to end: simulated meter → window → average → CSV → DuckDB → SQL."""

import csv
import os
import subprocess
import sys

from conftest import BUILD_DIR, ROOT, query


def test_demo_runs_the_whole_pipeline(tmp_path):
    done = subprocess.run(
        [sys.executable, str(ROOT / "scripts" / "demo.py"), "--samples", "4", "--interval", "0",
         "--window", "3", "--out", str(tmp_path)],
        capture_output=True, text=True, timeout=120, cwd=tmp_path,
        env={**os.environ, "VELSARIN_BUILD_DIR": str(BUILD_DIR), "MPLBACKEND": "Agg"})
    assert done.returncode == 0, done.stderr
    assert "[4/4] pH " in done.stdout

    with open(tmp_path / "ph.csv", newline="") as f:
        rows = list(csv.DictReader(f))
    assert len(rows) == 4
    assert all(abs(float(r["mean"]) - 7.1) < 0.1 and r["se"] == r["standardError"] for r in rows)

    db = tmp_path / "demo.duckdb"
    [(table,)] = query(db, "SELECT table_name FROM information_schema.tables "
                           "WHERE table_name LIKE 'data_%'")
    assert query(db, f"SELECT sample_id, idx FROM {table} ORDER BY sample_id") == [
        (0, 0), (1, 0), (2, 0), (3, 0)]
    [(summary,)] = query(db, "SELECT table_name FROM information_schema.tables "
                             "WHERE table_name LIKE 'ph_summary_%'")
    [(readings, mean_ph)] = query(db, f"SELECT readings, mean_ph FROM {summary}")
    assert readings == 4 and abs(mean_ph - 7.1) < 0.1
    assert query(db, "SELECT count(*) FROM pipeline_state") == [(4,)]

    assert (tmp_path / "ph.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
