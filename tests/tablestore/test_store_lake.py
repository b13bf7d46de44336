"""store_checkpoint and store_sql on a DuckLake whose catalog is PostgreSQL (a throwaway
cluster of the test session, conftest.postgres): many writer processes at once, a writer killed
mid-run, PostgreSQL stopped and started again, and connection strings that cannot work. The lake
is read back with the duckdb package and the same extensions."""

import contextlib
import os
import pathlib
import re
import signal

import duckdb
import pytest

import flenmor
import velsarin._store as store
from conftest import ROOT, child, child_env, running_python, wait_for_line

EXTENSIONS = ROOT / ".deps" / "duckdb-ext" / "duckdb_ext" / "extensions"
OP = "store_checkpoint"
# Checkpoints each of four writers makes at once: make check-hardening makes 1,000.
WRITER_CHECKPOINTS = int(os.environ.get("VELSARIN_LAKE_CHECKPOINTS", "100"))
# Seconds a reader of a SQLite lake stays attached at the least: make check-hardening holds it
# 60 s; otherwise until the writers are done.
READER_SECONDS = float(os.environ.get("VELSARIN_LAKE_READER_SECONDS", "0"))


pytestmark = pytest.mark.usefixtures("closed_stores")


@pytest.fixture
def lake(lake_db, postgres, tmp_path, monkeypatch):
    """(duckdb_path, lake_data_path) of a new lake on the session's PostgreSQL, its password in
    this process's environment as libpq reads it."""
    monkeypatch.setenv("PGPASSWORD", postgres.password)
    return f"ducklake:postgres:{lake_db}", str(tmp_path / "lake-data")


def lake_rows(path, data_path, sql):
    """Rows of sql over the lake, read by the duckdb package."""
    with duckdb.connect() as con:
        con.execute(f"SET extension_directory = '{EXTENSIONS}'")
        con.execute("SET autoinstall_known_extensions = false")
        con.execute("LOAD postgres; LOAD sqlite; LOAD ducklake")
        con.execute(f"ATTACH '{path}' AS lake (DATA_PATH '{data_path}', READ_ONLY)")
        con.execute("USE lake")
        return con.execute(sql).fetchall()


def checkpoint(path, data_path, sample_id, **extra):
    payload = {
        "run_id": "plant",
        "step": "ph",
        "values": [7.0 + sample_id / 10],
        "sample_id": sample_id,
        "duckdb_path": path,
        "lake_data_path": data_path,
        **extra,
    }
    flenmor.call(OP, payload)
    return payload


def test_checkpoints_and_sql_on_a_postgres_lake(lake):
    path, data_path = lake
    assert store.lake_data_path(path) is None  # a database without a lake yet
    for sample_id in (1, 2, 3):
        checkpoint(path, data_path, sample_id)
    assert store.open_stores() == [path]
    sql = {
        "duckdb_path": path,
        "lake_data_path": data_path,
        "data_table": "data_plant_ph",
        "sql": "CREATE TABLE {out_table} AS SELECT count(*) AS n, max(value) AS top FROM {in_table}",
        "out_table": "summary",
    }
    flenmor.call("store_sql", sql)
    store.close_all()
    assert store.lake_data_path(path) == data_path + "/"
    assert lake_rows(path, data_path, "SELECT * FROM summary") == [(3, 7.3)]
    assert (
        lake_rows(path, data_path, "SELECT run_id, duckdb_path FROM pipeline_state")
        == [("plant", path)] * 3
    )


def writers(path, data_path, count, table, env):
    return [
        running_python(child("lake_writer"), path, data_path, n, count, table, env=env)
        for n in range(1, 5)
    ]


@pytest.fixture
def sqlite_lake(tmp_path):
    """(duckdb_path, lake_data_path) of a new lake whose catalog is a SQLite file."""
    return f"ducklake:sqlite:{tmp_path / 'catalog.sqlite'}", str(tmp_path / "lake-data")


def new_lake(request, catalog):
    """(duckdb_path, lake_data_path, child environment) of a new lake with a "postgres" or a
    "sqlite" catalog."""
    if catalog == "postgres":
        path, data_path = request.getfixturevalue("lake")
        return path, data_path, child_env(**request.getfixturevalue("postgres").env())
    path, data_path = request.getfixturevalue("sqlite_lake")
    return path, data_path, child_env()


# Four processes write at once. On a SQLite catalog a reader stays attached all the while, as a
# notebook open on the plant's data would, reading every table again and again (for
# READER_SECONDS at the least): DuckDB's own file format would lock the writers out.
@pytest.mark.parametrize(
    "catalog, table",
    [("postgres", "per-meter"), ("postgres", "shared"), ("sqlite", "per-meter")],
)
def test_four_writers_at_once_lose_and_double_nothing(request, catalog, table):
    count = WRITER_CHECKPOINTS
    path, data_path, env = new_lake(request, catalog)
    with contextlib.ExitStack() as stack:
        if catalog == "sqlite":
            checkpoint(path, data_path, 1, run_id="setup")  # a lake for the reader to attach
            store.close_all()
            reader = stack.enter_context(
                running_python(child("lake_reader"), path, EXTENSIONS, READER_SECONDS, stdin=True)
            )
            assert wait_for_line(reader, reader.stdout, "attached"), reader.stderr.read()
        started = [stack.enter_context(w) for w in writers(path, data_path, count, table, env)]
        for process in started:
            out, err = process.communicate(timeout=600)
            assert process.returncode == 0, err
            assert out.splitlines()[-1] == "done"
        if catalog == "sqlite":
            out, err = reader.communicate("the writers are done\n", timeout=600)
            assert reader.returncode == 0, err
            # it read while they wrote: its first read saw fewer checkpoints than they made
            # (and the setup's)
            found = re.fullmatch(r"first (\d+), read ([1-9]\d*), retried \d+\n", out)
            assert found, out
            assert int(found[1]) < 4 * count + 1
    tables = (
        ["data_plant_all"] if table == "shared" else [f"data_plant_meter{n}" for n in range(1, 5)]
    )
    union = " UNION ALL ".join(f"SELECT * FROM {t}" for t in tables)
    rows = lake_rows(
        path,
        data_path,
        f"SELECT CAST(value AS INT) AS writer, count(*), count(DISTINCT sample_id), min(sample_id), "
        f"max(sample_id) FROM ({union}) WHERE idx = 0 GROUP BY writer ORDER BY writer",
    )
    assert rows == [(n, count, count, 1, count) for n in range(1, 5)]
    assert lake_rows(path, data_path, f"SELECT count(*) FROM ({union})") == [(3 * 4 * count,)]
    states = lake_rows(
        path,
        data_path,
        "SELECT CAST(json_extract(payload_json, '$.writer') AS INT) AS w, "
        "count(DISTINCT CAST(json_extract(payload_json, '$.sample_id') AS INT)), count(*) "
        "FROM pipeline_state WHERE run_id = 'plant' GROUP BY w ORDER BY w",
    )
    assert states == [(n, count, count) for n in range(1, 5)]


def test_a_killed_writer_leaves_whole_checkpoints(lake, postgres):
    path, data_path = lake
    env = child_env(**postgres.env())
    with running_python(child("lake_writer"), path, data_path, 1, 100000, "shared", env=env) as p:
        assert wait_for_line(p, p.stdout, r"wrote 100")
        p.send_signal(signal.SIGKILL)
        p.wait(30)
    rows = lake_rows(
        path,
        data_path,
        "SELECT sample_id, list(value ORDER BY idx) FROM data_plant_all GROUP BY sample_id "
        "ORDER BY sample_id",
    )
    assert len(rows) >= 100
    assert rows == [(n, [1.0, float(n), -float(n)]) for n in range(1, len(rows) + 1)]
    states = lake_rows(path, data_path, "SELECT count(*) FROM pipeline_state")
    assert states == [(len(rows),)]


def insert_by_sql(path, data_path, sample_id):
    flenmor.call(
        "store_sql",
        {
            "duckdb_path": path,
            "lake_data_path": data_path,
            "data_table": "data_plant_ph",
            "sql": f"INSERT INTO {{in_table}} VALUES (0, 7.0, {sample_id})",
            "out_table": "data_plant_ph",
        },
    )


@pytest.mark.parametrize(
    "op, call", [(OP, checkpoint), ("store_sql", insert_by_sql)], ids=["checkpoint", "store_sql"]
)
def test_a_stopped_postgres_fails_the_call_and_a_restarted_one_takes_the_next(
    lake, postgres, op, call
):
    path, data_path = lake
    checkpoint(path, data_path, 1)
    postgres.stop()
    try:
        with pytest.raises(RuntimeError) as error:
            call(path, data_path, 2)
        assert str(error.value).startswith(f"{op} failed: ")
        assert store.open_stores() == []  # the broken connection is not kept
    finally:
        postgres.start()
    call(path, data_path, 3)
    store.close_all()
    assert lake_rows(path, data_path, "SELECT sample_id FROM data_plant_ph ORDER BY 1") == [
        (1,),
        (3,),
    ]


@pytest.mark.parametrize(
    "case, ending",
    [
        ("no password", "fe_sendauth: no password supplied"),
        ("no such database", 'database "nowhere" does not exist'),
        ("nothing listens", "Connection refused"),
    ],
)
def test_a_lake_that_cannot_be_reached_is_refused(lake, postgres, monkeypatch, case, ending):
    path, data_path = lake
    if case == "no password":
        monkeypatch.delenv("PGPASSWORD")
    elif case == "no such database":
        path = f"ducklake:postgres:{postgres.dsn_of('nowhere')}"
    else:
        from conftest import ph_meter_sim

        path = path.replace(f"port={postgres.port}", f"port={ph_meter_sim.free_port()}")
    with pytest.raises(RuntimeError) as error:
        checkpoint(path, data_path, 1)
    message = str(error.value)
    assert message.startswith("store_checkpoint failed: IO Error: ")
    assert ending in message
    assert store.open_stores() == []


def test_the_maintenance_calls_run_through_store_sql(lake):
    path, data_path = lake
    for sample_id in range(1, 6):
        checkpoint(path, data_path, sample_id)
    for call in ("ducklake_flush_inlined_data('lake')", "ducklake_merge_adjacent_files('lake')"):
        flenmor.call(
            "store_sql",
            {
                "duckdb_path": path,
                "lake_data_path": data_path,
                "data_table": "data_plant_ph",
                "sql": f"CALL {call}",
                "out_table": "data_plant_ph",
            },
        )
    store.close_all()
    assert lake_rows(path, data_path, "SELECT count(*) FROM data_plant_ph") == [(5,)]
    # the rows kept in the catalog are in a data file now
    assert list(pathlib.Path(data_path).rglob("*.parquet")) != []


# The plant on a lake of each catalog, read back by the query of docs/plants.md and by
# velsarin.plant.connect.
@pytest.mark.parametrize(
    "catalog, example", [("postgres", "plant_lake.json"), ("sqlite", "plant_sqlite.json")]
)
def test_the_plant_writes_every_meter_into_one_new_lake(request, tmp_path, catalog, example):
    from conftest import ph_meter_sim, run_python
    from velsarin import plant

    path, data_path, env = new_lake(request, catalog)
    with ph_meter_sim.running(None, "--meters", "8") as endpoint:
        # eight processes attach the brand-new lake at once: its creation is raced and settled
        done = run_python(
            "-m",
            "flenmor",
            "run",
            ROOT / "examples" / example,
            "--repeat",
            "3",
            "--interval",
            "0.5",
            "--payload",
            f"endpoint={endpoint}",
            f"duckdb_path={path}",
            f"lake_data_path={data_path}",
            "run_id=r",
            cwd=tmp_path,
            env=env,
        )
    assert done.returncode == 0, done.stderr
    [compare] = re.findall(r"```sql lake\n(.*?)```", (ROOT / "docs/plants.md").read_text(), re.S)
    rows = lake_rows(path, data_path, compare)
    assert [(meter, samples, mean) for meter, samples, mean, _ in rows] == [
        (f"meter{k:02d}", 3, 7.1) for k in range(1, 9)
    ]
    tables = lake_rows(
        path, data_path, "SELECT count(*) FROM duckdb_tables() WHERE database_name = 'lake'"
    )
    assert tables == [(9,)]  # a data table per meter, and pipeline_state
    with plant.connect(path) as con:
        readings = con.execute(
            "SELECT meter, count(*), count(DISTINCT sample_id), round(avg(ph), 1) "
            "FROM ph_readings GROUP BY meter ORDER BY meter"
        ).fetchall()
    assert readings == [(f"meter{k:02d}", 3, 3, 7.1) for k in range(1, 9)]
