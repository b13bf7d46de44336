"""Runs too long to run for a test, stored as a run stores them (docs/results.md): a checkpoint
a second, made by SQL in the database file, for the stored view's tests and benchmark.

    from labkit import stored_runs

    stored_runs.write(path, "day_20261215T000000Z", 86_400, nan_every=997, missing=(50_001, 50_010))
"""

import duckdb

START = "2026-12-15 00:00:00+00"
# The pH of sample i, unless it is NaN: a slow wave about 7.
READING = "round(7 + 0.1 * sin(i / 600.0), 6)"


def write(path, run_id, count, *, step="ph", nan_every=None, missing=None, start=START):
    """Stores count samples of run_id and step in the database file at path, sample_ids 1 to
    count a second apart from start (UTC), as duckdb_checkpoint_cpp stores them: pipeline_state
    rows whose payloads hold the meter's sample ("opcua_sample"), the window and its mean and
    standard error, and the readings in data_<run_id>_<step>. Every reading whose sample_id is a
    multiple of nan_every is NaN; the sample_ids from missing[0] to missing[1] are left out, as
    repetitions that failed."""
    nan = "false" if nan_every is None else f"i % {int(nan_every)} = 0"
    kept = "true" if missing is None else f"i NOT BETWEEN {int(missing[0])} AND {int(missing[1])}"
    table = f"data_{run_id}_{step}"
    with duckdb.connect(str(path)) as con:
        con.execute(
            "CREATE TABLE IF NOT EXISTS pipeline_state (run_id TEXT, step TEXT, duckdb_path TEXT, "
            "data_table TEXT, payload_json TEXT)"
        )
        con.execute(
            f'CREATE TABLE IF NOT EXISTS "{table}" (idx INTEGER, value DOUBLE, sample_id BIGINT)'
        )
        samples = (
            f"SELECT i, CASE WHEN {nan} THEN 'NaN' ELSE CAST({READING} AS TEXT) END AS ph, "
            f"strftime(TIMESTAMPTZ '{start}' + to_seconds(i - 1), '%Y-%m-%dT%H:%M:%S.%g+00:00') "
            f"AS t FROM range(1, {int(count) + 1}) r(i) WHERE {kept}"
        )
        con.execute(
            "INSERT INTO pipeline_state SELECT $run, $step, $path, $table, "
            '\'{"endpoint": "opc.tcp://127.0.0.1:4840/MarleskServer", "run_id": "\' || $run '
            '|| \'", "sample_id": \' || i || \', "sample_time": "\' || t || '
            '\'", "opcua_sample": {"pH": \' || ph || \', "temperature": 21.5, '
            '"timestamp": null}, "window": [\' || ph || \'], "mean": \' || ph || '
            '\', "se": 0.002, "step": "\' || $step || \'"}\' '
            f"FROM ({samples}) ORDER BY i",
            {"run": run_id, "step": step, "path": str(path), "table": table},
        )
        con.execute(
            f'INSERT INTO "{table}" SELECT 0, CAST(ph AS DOUBLE), i FROM ({samples}) ORDER BY i'
        )
