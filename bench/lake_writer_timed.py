"""A writer process of bench_store_checkpoint.py: COUNT checkpoints of VALUES values each into
the DuckLake at PATH (its data in DATA_PATH) as writer WRITER, into a data table of its own
(step "meter<WRITER>") and the shared pipeline_state, each checkpoint timed.

    lake_writer_timed.py ours|peer PATH DATA_PATH WRITER COUNT VALUES SETTINGS ATTEMPTS

ours: store_checkpoint, on the store it keeps open; SETTINGS (DuckLake's SET statements), when
not empty, are run on that store through store_sql before the first checkpoint, over the ones
it sets itself. ATTEMPTS is its own then, compiled in. peer: the duckdb package on a
connection kept open, with SETTINGS, the same ATTACH options, and the whole transaction tried
again up to ATTEMPTS times in all after a conflict, waiting as store_checkpoint does.

Attaches the lake and prints "ready"; at a line on stdin makes an untimed checkpoint 0 and
prints "warm"; at the next line writes the COUNT checkpoints and prints one JSON line:
"start" and "end" (time.monotonic, one clock for all processes), "seconds" (one per checkpoint
that was written), "gave_up" (checkpoints that still lost after every attempt), "last_loss"
(the sample id and error of the last of those) and, for peer,
"retries" (attempts past the first). The password comes from the environment (PGPASSWORD).
"""

import itertools
import json
import pathlib
import random
import sys
import time

side, path, data_path, writer, count, n_values, settings, attempts = sys.argv[1:]
writer, count, n_values, attempts = int(writer), int(count), int(n_values), int(attempts)
EXTENSIONS = (
    pathlib.Path(__file__).resolve().parent.parent
    / ".deps"
    / "duckdb-ext"
    / "duckdb_ext"
    / "extensions"
)
STEP = f"meter{writer}"


def payload(sample_id):
    return {
        "run_id": "plant",
        "step": STEP,
        "writer": writer,
        "sample_id": sample_id,
        "values": [7.0 + (writer * 1000 + sample_id + i) % 100 / 1000 for i in range(n_values)],
        "duckdb_path": path,
        "lake_data_path": data_path,
    }


class LostEveryAttempt(Exception):
    pass


def ours():
    import flenmor
    import velsarin._store  # noqa: F401

    # Opens (attaches) the store before the start, and sets SETTINGS on it.
    flenmor.call(
        "store_sql",
        {
            "duckdb_path": path,
            "lake_data_path": data_path,
            "data_table": "none",
            "out_table": "none",
            "sql": settings or "SELECT 1",
        },
    )

    def checkpoint(sample_id):
        try:
            flenmor.call("store_checkpoint", payload(sample_id))
        except Exception as error:
            # store_checkpoint's own signs of a lost race (native/tablestore/lake.cpp, lost_a_conflict)
            if not any(s in str(error) for s in ("onflict", "duplicate key", "serialize access")):
                raise
            raise LostEveryAttempt from error

    return checkpoint, lambda: None


def peer():
    import duckdb

    con = duckdb.connect()
    con.execute(f"SET extension_directory = '{EXTENSIONS}'")
    con.execute("SET autoinstall_known_extensions = false")
    con.execute("SET autoload_known_extensions = false")
    con.execute("LOAD postgres; LOAD ducklake")
    con.execute(settings)
    options = f"DATA_INLINING_ROW_LIMIT 1000, DATA_PATH '{data_path}'"
    con.execute(f"ATTACH '{path}' AS lake ({options})")
    con.execute("USE lake")
    # As store_checkpoint's attach does: the first writer, alone at this point, makes it.
    state_create = (
        "CREATE TABLE IF NOT EXISTS pipeline_state (run_id TEXT, step TEXT, duckdb_path TEXT, "
        "data_table TEXT, payload_json TEXT)"
    )
    con.execute(state_create)
    table = f"data_plant_{STEP}"
    data_create = f"CREATE TABLE IF NOT EXISTS {table} (idx BIGINT, value DOUBLE, sample_id BIGINT)"
    rows_insert = (
        f"INSERT INTO {table} SELECT i - 1, v, $2 FROM unnest($1::DOUBLE[]) WITH ORDINALITY "
        "AS u(v, i)"
    )
    state_insert = "INSERT INTO pipeline_state VALUES (?, ?, ?, ?, ?)"
    retries = 0

    def lost(error):
        return isinstance(error, duckdb.TransactionException) or "onflict" in str(error)

    def checkpoint(sample_id):
        nonlocal retries
        p = payload(sample_id)
        values = p.pop("values")
        state = json.dumps(p)
        for attempt in itertools.count(1):
            try:
                con.execute("BEGIN TRANSACTION")
                con.execute(data_create)
                con.execute(rows_insert, [values, sample_id])
                con.execute(state_create)
                con.execute(state_insert, ["plant", STEP, path, table, state])
                con.execute("COMMIT")
                return
            except duckdb.Error as error:
                try:
                    con.execute("ROLLBACK")
                except duckdb.Error:
                    pass  # a failed COMMIT has ended the transaction already
                if not lost(error):
                    raise
                if attempt >= attempts:
                    raise LostEveryAttempt from error
            retries += 1
            # As store_checkpoint waits: 5 ms and a jitter that grows with the attempt.
            time.sleep((5 + random.randint(0, 10 << min(attempt, 6))) / 1000)

    return checkpoint, lambda: {"retries": retries}


checkpoint, extra = {"ours": ours, "peer": peer}[side]()
print("ready", flush=True)
# A first checkpoint (sample 0, not timed), each writer alone: what it creates in the catalog
# (its data table, the tables that hold inlined rows) is then made before the start.
sys.stdin.readline()
checkpoint(0)
print("warm", flush=True)
sys.stdin.readline()
seconds, gave_up, last_loss = [], 0, None
start = time.monotonic()
for sample_id in range(1, count + 1):
    began = time.monotonic()
    try:
        checkpoint(sample_id)
    except LostEveryAttempt as error:
        gave_up += 1
        last_loss = f"{sample_id}: {error.__cause__}"
        continue
    seconds.append(time.monotonic() - began)
end = time.monotonic()
print(
    json.dumps(
        {
            "start": start,
            "end": end,
            "seconds": seconds,
            "gave_up": gave_up,
            "last_loss": last_loss,
            **(extra() or {}),
        }
    ),
    flush=True,
)
