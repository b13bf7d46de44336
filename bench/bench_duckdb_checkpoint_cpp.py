"""duckdb_checkpoint_cpp against the duckdb package doing the same checkpoint from Python: open
the database file, create the tables if needed, insert the rows (from a numpy array made of the
same Python list) and the pipeline_state row in one transaction, close the file."""

import json
import os
import tempfile

import duckdb
import numpy as np

import flenmor
import velsarin._drovakis  # noqa: F401
from harness import Row, format_seconds, interleaved, per_call

DATA_CREATE = "CREATE TABLE IF NOT EXISTS {} (idx BIGINT, value DOUBLE, sample_id BIGINT)"
STATE_CREATE = (
    "CREATE TABLE IF NOT EXISTS pipeline_state (run_id TEXT, step TEXT, "
    "duckdb_path TEXT, data_table TEXT, payload_json TEXT)"
)


def python_checkpoint(payload):
    """The checkpoint done with numpy and the duckdb package, as fast as Python gets it."""
    values = payload["values"]
    column = np.fromiter(values, dtype=np.float64, count=len(values))
    rows = {  # noqa: F841  (scanned by name in the INSERT below)
        "idx": np.arange(column.size, dtype=np.int64),
        "value": column,
        "sample_id": np.full(column.size, payload.get("sample_id", 0), dtype=np.int64),
    }
    state = json.dumps({k: v for k, v in payload.items() if k != "values"})
    run_id, step, path = payload["run_id"], payload.get("step", "C"), payload["duckdb_path"]
    table = f"data_{run_id}_{step}"
    with duckdb.connect(path) as con:
        con.execute(DATA_CREATE.format(table))
        con.execute(STATE_CREATE)
        con.execute("BEGIN TRANSACTION")
        con.execute(f"INSERT INTO {table} SELECT * FROM rows")
        con.execute(
            "INSERT INTO pipeline_state VALUES (?, ?, ?, ?, ?)", [run_id, step, path, table, state]
        )
        con.execute("COMMIT")
    del payload["values"]
    payload["duckdb_path"], payload["data_table"] = path, table


def remove_database(path):
    for name in (path, path + ".wal"):
        if os.path.exists(name):
            os.remove(name)


def content(path):
    with duckdb.connect(path, read_only=True) as con:
        return (
            con.execute(
                "SELECT count(*), sum(idx), round(sum(value), 3) FROM data_r1_C"
            ).fetchall(),
            con.execute("SELECT count(*) FROM pipeline_state").fetchall(),
        )


def bench():
    rows = []
    with tempfile.TemporaryDirectory() as folder:
        ours_path = os.path.join(folder, "ours.duckdb")
        peer_path = os.path.join(folder, "peer.duckdb")

        def fresh_databases():
            remove_database(ours_path)
            remove_database(peer_path)

        # A large checkpoint starts from an empty file each time; small ones pile up in one.
        for n, calls, repeats, setup in ((1_000_000, 1, 7, fresh_databases), (10, 40, 7, None)):
            values = [7.0 + (i % 100) / 1000 for i in range(n)]

            def ours(values=values):
                flenmor.call(
                    "duckdb_checkpoint_cpp",
                    {"run_id": "r1", "duckdb_path": ours_path, "values": values, "sample_id": 3},
                )

            def peer(values=values):
                python_checkpoint(
                    {"run_id": "r1", "duckdb_path": peer_path, "values": values, "sample_id": 3}
                )

            fresh_databases()
            ours()
            peer()
            assert content(ours_path) == content(peer_path), "both sides must store the same"
            ours_s, peer_s = interleaved(ours, peer, calls=calls, repeats=repeats, setup=setup)
            if n > 10:
                rows.append(
                    Row(f"checkpoint of {n:,} values", ours_s, "duckdb package", peer_s, target=1.0)
                )
                continue
            open_close = per_call(
                lambda: duckdb.connect(ours_path).close(), calls=calls, repeats=repeats
            )
            rows.append(
                Row(
                    f"checkpoint of {n} values, repeated",
                    ours_s,
                    "duckdb package",
                    peer_s,
                    note=(
                        f"{1 / ours_s:.0f} calls/s against {1 / peer_s:.0f} calls/s; opening and "
                        f"closing the database file alone takes {format_seconds(open_close)} "
                        f"({open_close / ours_s:.0%} of our call)"
                    ),
                )
            )
    return rows
