"""Writes COUNT checkpoints of three values each into the lake at PATH with store_checkpoint,
as writer WRITER: into a table of its own (step "meter<WRITER>") or, with "shared", all writers
into one (step "all"). sample_id numbers the checkpoints from 1; the values are WRITER, the
sample id and its negation, so that every row tells whose checkpoint it is. Prints "wrote N"
after every 50th checkpoint and "done" at the end; the password comes from the environment.

    lake_writer.py PATH DATA_PATH WRITER COUNT per-meter|shared
"""

import sys

import flenmor
import velsarin._store as store

path, data_path, writer, count, table = sys.argv[1:]
writer, count = int(writer), int(count)
step = "all" if table == "shared" else f"meter{writer}"
for sample_id in range(1, count + 1):
    payload = {
        "run_id": "plant",
        "step": step,
        "writer": writer,
        "sample_id": sample_id,
        "values": [float(writer), float(sample_id), -float(sample_id)],
        "duckdb_path": path,
        "lake_data_path": data_path,
    }
    flenmor.call("store_checkpoint", payload)
    if sample_id % 50 == 0:
        print("wrote", sample_id, flush=True)
store.close_all()
print("done", flush=True)
