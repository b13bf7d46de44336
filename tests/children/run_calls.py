"""Runs the op calls listed in CALLS_FILE, then shows what FOLDER holds. Given MOUNT, FOLDER is
first mounted over itself: meant for a mount namespace of its own (`unshare --mount
--propagation private`), so that the mount, and anything written on a tmpfs, is gone when the
program ends.

    run_calls.py FOLDER CALLS_FILE [MOUNT]

MOUNT is "read-only" (FOLDER bound read-only onto itself: what it holds stays readable) or
"tmpfs:SIZE" (an empty tmpfs of SIZE, e.g. "64k"). CALLS_FILE (outside FOLDER) holds a JSON list
of [op, payload, times]: the op runs on a fresh copy of the payload until it fails, at most
`times` times.

Prints "mount failed: ..." and exits with status 3 when the mount is refused. Otherwise prints,
as JSON, for each call [successful calls, [error type, message] or None, payload after the last
call], then what FOLDER holds: for a file name its bytes as Latin-1 text, for a *.duckdb file
its tables, each with its row count, as the duckdb package reads them, for a folder None.
"""

import copy
import json
import os
import subprocess
import sys

import duckdb

# the ops register in import order
# isort: off
import flenmor
import velsarin._melquerin  # noqa: F401
import velsarin._drovakis  # noqa: F401
import velsarin._ostrevan  # noqa: F401
# isort: on

folder, calls_file, mount = sys.argv[1], sys.argv[2], (sys.argv[3:] or [None])[0]
if mount == "read-only":
    commands = [["mount", "--bind", folder, folder], ["mount", "-o", "remount,bind,ro", folder]]
elif mount is not None:
    kind, size = mount.split(":")
    assert kind == "tmpfs", mount
    commands = [["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", folder]]
else:
    commands = []
for command in commands:
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        print(f"mount failed: {' '.join(command)}: {done.stderr.strip()}")
        sys.exit(3)

with open(calls_file) as f:
    calls = json.load(f)
results = []
for op, payload, times in calls:
    ok, error = 0, None
    while ok < times:
        current = copy.deepcopy(payload)
        try:
            flenmor.call(op, current)
        except Exception as e:
            error = [type(e).__name__, str(e)]
            break
        ok += 1
    results.append([ok, error, current])


def tables(path):
    with duckdb.connect(path, read_only=True) as con:
        names = [n for (n,) in con.execute("SELECT table_name FROM duckdb_tables()").fetchall()]
        return {n: con.execute(f"SELECT count(*) FROM {n}").fetchone()[0] for n in names}


held = {}
for name in sorted(os.listdir(folder)):
    path = os.path.join(folder, name)
    if os.path.isdir(path):
        held[name] = None
    elif name.endswith(".duckdb"):
        held[name] = tables(path)
    else:
        with open(path, "rb") as f:
            held[name] = f.read().decode("latin-1")
print(json.dumps([results, held]))
