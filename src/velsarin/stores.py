"""What `flenmor check` and `flenmor run` learn from velsarin about the stores its ops write,
before anything runs (flenmor.hooks.add_refusal, add_table, add_samples):

- a "duckdb_path" that store_checkpoint and store_sql would refuse (a password in it), and a
  "lake_data_path" other than the one an existing lake keeps its data in;
- the table of a shared lake that a checkpoint writes, so that two instances writing one
  table are refused;
- the sample_ids that a run's data table already holds, so that a run with a reused run_id
  numbers on after them.

Each is called with the payload keys the op reads at its step. Looking into a store opens it
read-only and closes it again before the run begins: a store that a run keeps open must not be
held by this process twice.
"""

import contextlib
import os
import re
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    import duckdb  # for annotations: the functions import it where they use it

LAKE = "ducklake:"
# Lakes whose catalog many processes write into at once: a table of theirs is shared.
SHARED_LAKES = ("ducklake:postgres:", "ducklake:sqlite:")
# The catalog's extension, loaded before DuckLake's, by the catalog's prefix.
CATALOG_EXTENSIONS = {
    "ducklake:postgres:": "postgres_scanner",
    "ducklake:sqlite:": "sqlite_scanner",
}

# (first, last): the least and the largest sample_id a table holds.
Span = tuple[int, int]


def _text(values: Mapping[str, Any], key: str, default: str | None = None) -> str | None:
    value = values.get(key, default)
    return value if isinstance(value, str) else None


def _identifier(text: str) -> str:
    """A run_id or step as the checkpoint puts it into a table name: every byte other than an
    ASCII letter, digit or "_" made "_", "table" for none."""
    name = re.sub(rb"[^A-Za-z0-9_]", b"_", text.encode("utf-8", "surrogatepass")).decode()
    return name or "table"


def data_table(values: Mapping[str, Any]) -> str | None:
    """The name of the data table a checkpoint with these values writes, or None without a
    run_id (the runner gives the run one)."""
    run_id, step = _text(values, "run_id"), _text(values, "step", "C")
    if run_id is None or step is None:
        return None
    return f"data_{_identifier(run_id)}_{_identifier(step)}"


def _shared_prefix(path: str) -> str | None:
    return next((p for p in SHARED_LAKES if path.startswith(p)), None)


def refusal(values: Mapping[str, Any]) -> str | None:
    """Why store_checkpoint or store_sql would refuse the values, or None: a password in
    "duckdb_path" (the op's own text), or a "lake_data_path" other than the folder that an
    existing lake keeps its data in."""
    path = _text(values, "duckdb_path")
    if path is None:
        return None
    from . import _store

    problem = _store.password_problem(path)
    if problem is not None:
        return problem
    return _other_data_path(path, _text(values, "lake_data_path"))


def _folder(path: str) -> str:
    return os.path.normpath(os.path.abspath(os.path.expanduser(path)))


def _other_data_path(path: str, given: str | None) -> str | None:
    if not path.startswith(LAKE) or not given or not _may_exist(path):
        return None
    from . import _store

    try:
        kept = _store.lake_data_path(path)
    except Exception:
        # A catalog out of reach now is the op's to report, at its step, where --retries can
        # wait for it; the run is not refused for it.
        return None
    if kept is None or _folder(kept) == _folder(given):
        return None
    return (
        f'the lake {path} keeps its data in {kept}, not in {given} ("lake_data_path"), and a '
        f'lake has one data folder: leave "lake_data_path" out, or set it to {kept}'
    )


def shared_table(values: Mapping[str, Any]) -> tuple[str, str] | None:
    """(the lake, the data table) that a checkpoint writes into a lake shared by several
    processes, or None for any other store."""
    path, table = _text(values, "duckdb_path"), data_table(values)
    if path is None or table is None or (prefix := _shared_prefix(path)) is None:
        return None
    rest = path[len(prefix) :]
    if prefix == "ducklake:sqlite:":
        rest = os.path.realpath(os.path.expanduser(rest))
    else:
        rest = " ".join(rest.split())
    return prefix + rest, table


def stored_samples(each: Sequence[Mapping[str, Any]]) -> list[Span | Exception | None]:
    """For each values (one for each run about to start, see flenmor.hooks.add_samples):
    (first, last), the least and the largest sample_id that the checkpoint's data table, and the
    pipeline_state rows of its checkpoints, already hold; None when there are none (no store
    yet, no such table); or the error met reading its store. Each store is opened once."""
    answers: list[Span | Exception | None] = [None] * len(each)
    wanted: dict[str, list[tuple[int, str]]] = {}
    for n, values in enumerate(each):
        path, table = _text(values, "duckdb_path"), data_table(values)
        if path is not None and table is not None and path not in ("", ":memory:"):
            wanted.setdefault(path, []).append((n, table))
    for path, asked in wanted.items():
        spans: Sequence[Span | Exception | None]
        try:
            spans = _spans(path, [table for _, table in asked])
        except Exception as error:
            spans = [error] * len(asked)
        for (n, _), span in zip(asked, spans, strict=True):
            answers[n] = span
    return answers


def _spans(path: str, tables: Sequence[str]) -> list[Span | None]:
    if path.startswith(LAKE):
        return _lake_spans(path, tables)
    none: list[Span | None] = [None] * len(tables)
    if re.match(r"[a-zA-Z][a-zA-Z0-9+.-]*:", path):
        return none  # a store DuckDB reaches through an extension of its own
    file = os.path.expanduser(path)
    if not os.path.isfile(file):
        return none
    import duckdb

    with duckdb.connect(file, read_only=True) as con:
        [(database,)] = con.execute("SELECT current_database()").fetchall()
        return [_span(con, database, table) for table in tables]


def _span(con: "duckdb.DuckDBPyConnection", database: str, table: str) -> Span | None:
    names = {
        name
        for (name,) in con.execute(
            "SELECT table_name FROM duckdb_tables() WHERE database_name = ? AND "
            "schema_name = 'main'",
            [database],
        ).fetchall()
    }
    parts, parameters = [], []
    if table in names:
        parts.append(f'SELECT sample_id FROM "{database}".main."{table}"')
    if "pipeline_state" in names:
        parts.append(
            "SELECT TRY_CAST(json_extract(payload_json, '$.sample_id') AS BIGINT) "
            f'FROM "{database}".main.pipeline_state WHERE data_table = ?'
        )
        parameters.append(table)
    if not parts:
        return None
    [(first, last)] = con.execute(
        f"SELECT min(sample_id), max(sample_id) FROM ({' UNION ALL '.join(parts)}) AS s(sample_id)",
        parameters,
    ).fetchall()
    return None if last is None else (first, last)


def _extension_files() -> str | None:
    """The folder of the installed extension wheels' files for the duckdb package's DuckDB
    (the one velsarin._store loads them from), or None."""
    import duckdb

    from .plant import extension_directory

    extensions = extension_directory()
    if extensions is None:
        return None
    with duckdb.connect() as con:
        [(platform,)] = con.execute("PRAGMA platform").fetchall()
    folder = extensions / f"v{duckdb.__version__}" / platform
    return str(folder) if (folder / "ducklake.duckdb_extension").is_file() else None


def _may_exist(path: str) -> bool:
    """False for a lake whose catalog file does not exist: there is no lake to look into."""
    prefix = _shared_prefix(path) or LAKE
    if prefix == "ducklake:postgres:":
        return True
    return os.path.isfile(os.path.expanduser(path[len(prefix) :]))


def _lake_spans(path: str, tables: Sequence[str]) -> list[Span | None]:
    none: list[Span | None] = [None] * len(tables)
    prefix = _shared_prefix(path)
    if not _may_exist(path):
        return none  # no catalog file: no lake yet
    if prefix is not None:
        from . import _store

        if _store.lake_data_path(path) is None:
            return none  # no lake in that catalog yet
    folder = _extension_files()
    if folder is None:
        return none  # the op refuses the lake, naming the extra to install
    import duckdb

    config: dict[str, str | bool | int | float | list[str]] = {
        "autoinstall_known_extensions": False,
        "autoload_known_extensions": False,
    }
    with contextlib.closing(duckdb.connect(config=config)) as con:
        # a shared lake's catalog extension first; a catalog file needs none
        for name in filter(None, (CATALOG_EXTENSIONS.get(prefix or ""), "ducklake")):
            file = os.path.join(folder, f"{name}.duckdb_extension")
            con.execute("LOAD '" + file.replace("'", "''") + "'")
        con.execute("ATTACH '" + path.replace("'", "''") + "' AS lake (READ_ONLY)")
        return [_span(con, "lake", table) for table in tables]
