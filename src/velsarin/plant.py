"""A plant's meters read as one dataset: the database file of each meter (each instance of a
pipeline writes its own) attached read-only to one DuckDB connection, with a view over every
table they all hold.

    from velsarin import plant

    con = plant.connect(sorted(Path("out/plant").glob("*.duckdb")))
    con.sql("SELECT meter, count(*), avg(ph) FROM ph_readings GROUP BY meter").show()

A view has the table's columns after a first column "meter", the name of the file the row comes
from without its extension (meter01 for out/plant/meter01.duckdb), and the rows of every file.
It is the plain DuckDB of the README's "Many meters" section: ATTACH ... (READ_ONLY) for each
file, and a UNION ALL BY NAME of the files' tables.
"""

import pathlib


class PlantError(ValueError):
    """Files that cannot be read as one plant: none, two with one name, a table some lack."""


def _literal(text):
    return "'" + text.replace("'", "''") + "'"


def _identifier(text):
    return '"' + text.replace('"', '""') + '"'


def _tables(con, database):
    rows = con.execute(
        "SELECT table_name FROM duckdb_tables() WHERE database_name = ? AND schema_name = 'main'",
        [database],
    ).fetchall()
    return {name for (name,) in rows}


def connect(paths, tables=None):
    """An in-memory DuckDB connection (the duckdb package's) with every database file in paths
    attached read-only under its name without extension, and a view of each table in tables
    (default: every table all the files hold) over all the files, "meter" first. Raises
    PlantError for no files, two files with one name, or a named table that a file lacks, and
    duckdb's own errors for a file it cannot open (one a run is writing at that moment, for
    one: DuckDB lets a writer lock its file, so try again once its call is done)."""
    import duckdb

    paths = [pathlib.Path(path) for path in paths]
    if not paths:
        raise PlantError("no database files given")
    names = {}
    for path in paths:
        if path.stem in names:
            raise PlantError(
                f"{names[path.stem]} and {path} have the same name, {path.stem!r}: each file's "
                "name without extension names its meter"
            )
        names[path.stem] = path
    con = duckdb.connect()
    try:
        for name, path in names.items():
            if not path.is_file():
                raise FileNotFoundError(f"no database file {path}")
            con.execute(f"ATTACH {_literal(str(path))} AS {_identifier(name)} (READ_ONLY)")
        held = {name: _tables(con, name) for name in names}
        if tables is None:
            tables = sorted(set.intersection(*held.values()))
        for table in tables:
            lacking = [str(names[name]) for name, found in held.items() if table not in found]
            if lacking:
                raise PlantError(f"table {table!r} is not in {', '.join(lacking)}")
            parts = [
                f"SELECT {_literal(name)} AS meter, * FROM {_identifier(name)}.{_identifier(table)}"
                for name in names
            ]
            con.execute(
                f"CREATE TEMP VIEW {_identifier(table)} AS {' UNION ALL BY NAME '.join(parts)}"
            )
    except BaseException:
        con.close()
        raise
    return con
