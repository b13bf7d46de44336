"""Holds the DuckDB database file DB open, and with it the file's lock, until stdin ends.

hold_open.py DB
"""

import sys

import duckdb

with duckdb.connect(sys.argv[1]):
    print("ready", flush=True)
    sys.stdin.read()
