"""A plant's meters read as one dataset: the database file of each meter (each instance of a
pipeline writes its own) attached read-only to one DuckDB connection, with a view over every
table they all hold.

    from velsarin import plant

    con = plant.connect(sorted(Path("out/plant").glob("*.duckdb")))
    con.sql("SELECT meter, count(*), avg(ph) FROM ph_readings GROUP BY meter").show()

A view has the table's columns after a first column "meter", the name of the file the row comes
from without its extension (meter01 for out/plant/meter01.duckdb), and the rows of every file.
It is the plain DuckDB of the "Many meters" section of docs/plants.md: ATTACH ... (READ_ONLY)
for each file, and a UNION ALL BY NAME of the files' tables.

A lake that every meter writes into (a "ducklake:" path, such as the SQLite lake of
examples/plant_sqlite.json) is read the same way, while the run goes on:

    con = plant.connect("ducklake:sqlite:out/plant/catalog.sqlite")
    con.sql("SELECT meter, count(*), avg(ph) FROM ph_readings GROUP BY meter").show()

The lake is attached read-only as "lake" and made the default catalog; the view ph_readings
holds every reading of its data tables with its checkpoint's meter (its "step"), run_id,
sample_id and sample_time, a NaN reading as a missing ph.
"""

import importlib.util
import os
import pathlib
from collections.abc import Iterable
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    import duckdb  # for annotations: the functions import it where they use it


class PlantError(ValueError):
    """Files that cannot be read as one plant: none, two with one name, a table some lack."""


def _literal(text: str) -> str:
    return "'" + text.replace("'", "''") + "'"


def _identifier(text: str) -> str:
    return '"' + text.replace('"', '""') + '"'


def _tables(con: "duckdb.DuckDBPyConnection", database: str) -> set[str]:
    rows = con.execute(
        "SELECT table_name FROM duckdb_tables() WHERE database_name = ? AND schema_name = 'main'",
        [database],
    ).fetchall()
    return {name for (name,) in rows}


def extension_directory() -> pathlib.Path | None:
    """The "extensions" folder of the installed DuckDB extension wheels (pip's velsarin[lake]
    extra, or the build tree's .deps/duckdb-ext on the import path); None when there is none."""
    package = importlib.util.find_spec("duckdb_ext")
    for location in (package and package.submodule_search_locations) or ():
        folder = pathlib.Path(location) / "extensions"
        if any(folder.glob("*/*/ducklake.duckdb_extension")):
            return folder
    return None


def _lake_readings(con: "duckdb.DuckDBPyConnection") -> None:
    """The view ph_readings over every data table of the attached lake, joined to the
    checkpoints that stored its rows."""
    tables = con.execute(
        "SELECT table_name FROM duckdb_tables() WHERE database_name = 'lake' "
        "AND table_name LIKE 'data\\_%' ESCAPE '\\' ORDER BY table_name"
    ).fetchall()
    if not tables:
        raise PlantError("the lake holds no data tables yet: no checkpoint has been stored")
    rows = " UNION ALL ".join(
        f"SELECT {_literal(name)} AS data_table, idx, value, sample_id FROM {_identifier(name)}"
        for (name,) in tables
    )
    con.execute(
        "CREATE TEMP VIEW ph_readings AS SELECT s.step AS meter, s.run_id, d.sample_id, d.idx, "
        "CAST(json_extract_string(s.payload_json, '$.sample_time') AS TIMESTAMPTZ) AS sample_time, "
        f"nullif(d.value, 'NaN') AS ph FROM ({rows}) d JOIN pipeline_state s "
        "ON s.data_table = d.data_table "
        "AND CAST(json_extract(s.payload_json, '$.sample_id') AS BIGINT) = d.sample_id"
    )


def open_lake(path: str) -> "duckdb.DuckDBPyConnection":
    """An in-memory DuckDB connection (the duckdb package's) with the lake at path
    ("ducklake:...") attached read-only as "lake" and made the default catalog, its extensions
    loaded from extension_directory() (never downloaded). Raises PlantError without the
    extensions, and duckdb's own errors for a lake it cannot attach."""
    import duckdb

    extensions = extension_directory()
    if extensions is None:
        raise PlantError(
            f"reading {path} needs the DuckLake extensions of DuckDB: pip install 'velsarin[lake]'"
        )
    con = duckdb.connect(config={"autoinstall_known_extensions": False})
    try:
        con.execute(f"SET extension_directory = {_literal(str(extensions))}")
        con.execute("LOAD ducklake")
        for catalog, extension in (
            ("ducklake:sqlite:", "sqlite"),
            ("ducklake:postgres:", "postgres"),
        ):
            if path.startswith(catalog):
                con.execute(f"LOAD {extension}")
        con.execute(f"ATTACH {_literal(path)} AS lake (READ_ONLY)")
        con.execute("USE lake")
    except BaseException:
        con.close()
        raise
    return con


def _connect_lake(path: str) -> "duckdb.DuckDBPyConnection":
    con = open_lake(path)
    try:
        _lake_readings(con)
    except BaseException:
        con.close()
        raise
    return con


def connect(
    paths: str | Iterable[str | os.PathLike[str]], tables: Iterable[str] | None = None
) -> "duckdb.DuckDBPyConnection":
    """An in-memory DuckDB connection (the duckdb package's) with every database file in paths
    attached read-only under its name without extension, and a view of each table in tables
    (default: every table all the files hold) over all the files, "meter" first. Raises
    PlantError for no files, two files with one name, or a named table that a file lacks, and
    duckdb's own errors for a file it cannot open (one a run is writing at that moment, for
    one: DuckDB lets a writer lock its file, so try again once its call is done).

    paths may instead be one lake's "ducklake:..." path, which runs write into while it is read
    (tables is then not taken): see the module's text."""
    import duckdb

    if isinstance(paths, str) and paths.startswith("ducklake:"):
        if tables is not None:
            raise PlantError("a lake is read whole: tables is for database files")
        return _connect_lake(paths)
    files = [pathlib.Path(path) for path in paths]
    if not files:
        raise PlantError("no database files given")
    names: dict[str, pathlib.Path] = {}
    for path in files:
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
