"""The throwaway PostgreSQL server of conftest.py (`postgres`, `lake_db`), as the DuckDB Python
client (1.4.4) with the DuckLake and PostgreSQL extensions of .deps/duckdb-ext sees it: a lake
whose catalog is a database of that server, password authentication through libpq's own
PGPASSWORD and PGPASSFILE, and a server that stops and starts again."""

import duckdb
import pytest

from conftest import ROOT

# Where scripts/bootstrap unpacks the extension wheels (duckdb_ext/extensions/v1.4.4/<platform>/).
EXTENSIONS = ROOT / ".deps" / "duckdb-ext" / "duckdb_ext" / "extensions"


def connect():
    """An in-memory DuckDB with the postgres and ducklake extensions loaded from EXTENSIONS,
    and nothing fetched from elsewhere."""
    if not EXTENSIONS.is_dir():
        pytest.fail(f"no DuckDB extensions in {EXTENSIONS}: run scripts/bootstrap", pytrace=False)
    con = duckdb.connect()
    con.execute(f"SET extension_directory='{EXTENSIONS}'")
    con.execute("SET autoinstall_known_extensions=false")
    con.execute("LOAD postgres; LOAD ducklake;")
    return con


def attach_lake(con, dsn, data_path):
    con.execute(f"ATTACH 'ducklake:postgres:{dsn}' AS lake (DATA_PATH '{data_path}')")


def libpq_failure(postgres, reason):
    """The end of DuckDB's message when libpq cannot connect to the server for reason."""
    return f'connection to server at "{postgres.host}", port {postgres.port} failed: {reason}\n'


@pytest.fixture
def no_password(monkeypatch, tmp_path):
    """No PGPASSWORD, and a PGPASSFILE that does not exist (libpq then reads none, not even
    ~/.pgpass)."""
    monkeypatch.delenv("PGPASSWORD", raising=False)
    monkeypatch.setenv("PGPASSFILE", str(tmp_path / "no-passfile"))


def test_the_server_listens_on_loopback_only_and_asks_passwords(postgres):
    assert postgres.sql("SHOW listen_addresses") == "127.0.0.1\n"
    assert postgres.sql(
        "SELECT type, database, user_name, address, auth_method FROM pg_hba_file_rules"
    ) == ("local|{all}|{all}||scram-sha-256\nhost|{all}|{all}|127.0.0.1|scram-sha-256\n")
    # The password reaches clients through the environment only.
    assert postgres.dsn == f"host=127.0.0.1 port={postgres.port} dbname=velsarin user=velsarin"
    assert postgres.env() == {"PGPASSWORD": postgres.password}


def test_a_lake_in_postgres_takes_its_password_from_pgpassword(
    postgres, lake_db, tmp_path, monkeypatch, no_password
):
    monkeypatch.setenv("PGPASSWORD", postgres.password)
    with connect() as con:
        attach_lake(con, lake_db, tmp_path / "data")
        con.execute("CREATE TABLE lake.readings (id INTEGER, ph DOUBLE)")
        con.execute("INSERT INTO lake.readings VALUES (1, 7.01), (2, 6.98)")
        assert con.execute("SELECT * FROM lake.readings ORDER BY id").fetchall() == [
            (1, 7.01),
            (2, 6.98),
        ]
    # The catalog is in that PostgreSQL database, in tables of the test role's.
    dbname = dict(item.split("=") for item in lake_db.split())["dbname"]
    tables = postgres.sql(
        f"SELECT tablename FROM pg_tables WHERE tableowner = '{postgres.user}'", dbname=dbname
    ).split()
    assert {"ducklake_metadata", "ducklake_snapshot", "ducklake_table"} <= set(tables)


def test_a_lake_in_postgres_takes_its_password_from_pgpassfile(
    postgres, lake_db, tmp_path, monkeypatch, no_password
):
    passfile = tmp_path / "pgpass"
    passfile.write_text(f"{postgres.host}:{postgres.port}:*:{postgres.user}:{postgres.password}\n")
    passfile.chmod(0o600)  # libpq ignores a password file that others may read
    monkeypatch.setenv("PGPASSFILE", str(passfile))
    with connect() as con:
        attach_lake(con, lake_db, tmp_path / "data")
        con.execute("CREATE TABLE lake.t AS SELECT 42 AS answer")
        assert con.execute("SELECT answer FROM lake.t").fetchall() == [(42,)]


def test_a_lake_without_password_is_refused(postgres, lake_db, tmp_path, no_password):
    with connect() as con, pytest.raises(duckdb.IOException) as failure:
        attach_lake(con, lake_db, tmp_path / "data")
    message = str(failure.value)
    assert message.startswith("IO Error: Failed to attach DuckLake MetaData")
    assert message.endswith(
        f'Unable to connect to Postgres at "{lake_db}": '
        + libpq_failure(postgres, "fe_sendauth: no password supplied")
    )


def test_a_lake_with_a_wrong_password_is_refused(
    postgres, lake_db, tmp_path, monkeypatch, no_password
):
    monkeypatch.setenv("PGPASSWORD", postgres.password + "x")
    with connect() as con, pytest.raises(duckdb.IOException) as failure:
        attach_lake(con, lake_db, tmp_path / "data")
    assert str(failure.value).endswith(
        f'Unable to connect to Postgres at "{lake_db}": '
        + libpq_failure(
            postgres, f'FATAL:  password authentication failed for user "{postgres.user}"'
        )
    )


def test_a_stopped_server_refuses_connections_until_started_again(
    postgres, lake_db, tmp_path, monkeypatch
):
    monkeypatch.setenv("PGPASSWORD", postgres.password)
    with connect() as con:
        attach_lake(con, lake_db, tmp_path / "data")
        con.execute("CREATE TABLE lake.t AS SELECT 1 AS kept")
    postgres.stop()
    try:
        with connect() as con, pytest.raises(duckdb.IOException) as failure:
            attach_lake(con, lake_db, tmp_path / "data")
        assert str(failure.value).endswith(
            f'Unable to connect to Postgres at "{lake_db}": '
            + libpq_failure(
                postgres,
                "Connection refused\n"
                "\tIs the server running on that host and accepting TCP/IP connections?",
            )
        )
    finally:
        postgres.start()
    # The same cluster, its data kept.
    with connect() as con:
        attach_lake(con, lake_db, tmp_path / "data")
        assert con.execute("SELECT kept FROM lake.t").fetchall() == [(1,)]
