"""Reads the lake at PATH as a notebook would while writers go on: attaches it read-only with
the duckdb package, prints "attached", then counts the checkpoints and the rows of every data
table again and again until a line arrives on standard input (or it closes), and for at least
SECONDS, staying attached all the while. A read that meets a writer's commit is tried again.
Prints "first C, read N, retried M" at the end: C the checkpoints its first read saw, N the
reads that succeeded.

    lake_reader.py PATH EXTENSIONS SECONDS
"""

import select
import sys
import time

import duckdb

path, extensions, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
con = duckdb.connect(config={"autoinstall_known_extensions": False})
con.execute(f"SET extension_directory = '{extensions}'")
con.execute("LOAD sqlite; LOAD postgres; LOAD ducklake")
con.execute(f"ATTACH '{path}' AS lake (READ_ONLY)")
print("attached", flush=True)
until = time.monotonic() + seconds
reads = retried = 0
first = None
told = False
while not told or time.monotonic() < until:
    try:
        (checkpoints,) = con.execute("SELECT count(*) FROM lake.pipeline_state").fetchone()
        tables = con.execute(
            "SELECT table_name FROM duckdb_tables() WHERE database_name = 'lake' "
            "AND table_name LIKE 'data_%'"
        ).fetchall()
        for (table,) in tables:
            con.execute(f'SELECT count(*) FROM lake."{table}"').fetchall()
        reads += 1
        first = checkpoints if first is None else first
    except duckdb.Error as error:
        if "database is locked" not in str(error):
            raise
        retried += 1
    told = told or bool(select.select([sys.stdin], [], [], 0.1)[0])
con.close()
print(f"first {first}, read {reads}, retried {retried}", flush=True)
