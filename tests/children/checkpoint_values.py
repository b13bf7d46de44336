"""Checkpoints the N values 0.0, 1.0, ... N-1 as run "r1" into the database file DB with
duckdb_checkpoint_cpp. Prints "start" just before the call and "done" after it, so that a test
can kill it while it writes.

    checkpoint_values.py DB N
"""

import sys

import flenmor
import velsarin._drovakis  # noqa: F401  (registers the ops)

db, n = sys.argv[1], int(sys.argv[2])
values = list(map(float, range(n)))
print("start", flush=True)
flenmor.call("duckdb_checkpoint_cpp", {"run_id": "r1", "duckdb_path": db, "values": values})
print("done", flush=True)
