"""Holds the DuckDB database file DB open, and with it the file's lock, until stdin ends.

hold_open.py DB [read-only]

With "read-only" it opens the file as a reader in a notebook would, tries again while a writer
holds the file (for up to 30 seconds), and holds the reader's shared lock, which keeps writers
out all the same.
"""

import sys
import time

import duckdb

read_only = sys.argv[2:] == ["read-only"]
deadline = time.monotonic() + 30
while True:
    try:
        connection = duckdb.connect(sys.argv[1], read_only=read_only)
        break
    except duckdb.IOException:
        if not read_only or time.monotonic() > deadline:
            raise
        time.sleep(0.005)
with connection:
    print("ready", flush=True)
    sys.stdin.read()
