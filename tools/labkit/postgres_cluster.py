"""Starts and stops a throwaway PostgreSQL server (Debian's programs) on 127.0.0.1 for tests,
benchmarks and demos, e.g. as the catalog of a DuckLake (from labkit import postgres_cluster).

    with postgres_cluster.running() as server:
        dsn = server.create_database()  # a new, empty database of the server's own role
        env = {**os.environ, **server.env()}  # the role's password, as libpq reads it
        subprocess.run([..., f"ducklake:postgres:{dsn}"], env=env)

`running` makes a cluster in a new temporary folder on a free loopback port (unless given
one), with a role and a database, each password random; on leaving it stops the server and
removes the folder, whatever happens. The server asks every client for a password, also on its
socket. The `Postgres` it yields can stop and start the server again and run SQL as the
superuser. Failures to find the programs, make the cluster or start the server raise
ClusterError with the programs' own messages.

initdb, pg_ctl and postgres refuse to run as root: as root they run as nobody, in a folder
that nobody owns.
"""

import contextlib
import dataclasses
import glob
import itertools
import os
import pathlib
import pwd
import re
import secrets
import shutil
import subprocess
import tempfile
import time

from . import ph_meter_sim

PROGRAMS = ("initdb", "pg_ctl", "postgres", "psql", "pg_isready")
SUPERUSER = "postgres"
_NOBODY = "nobody"  # the owner of the cluster when this is root


class ClusterError(RuntimeError):
    """The programs are missing, or the cluster could not be made, started or queried."""


def bindir():
    """The folder of PostgreSQL's programs: the newest /usr/lib/postgresql/<major>/bin that has
    them all, else pg_config --bindir."""
    folders = sorted(
        glob.glob("/usr/lib/postgresql/*/bin"),
        key=lambda d: [int(n) for n in re.findall(r"\d+", d)],
        reverse=True,
    )
    try:
        folders.append(
            subprocess.run(
                ["pg_config", "--bindir"], capture_output=True, text=True, check=True
            ).stdout.strip()
        )
    except (OSError, subprocess.CalledProcessError):
        pass
    for folder in map(pathlib.Path, filter(None, folders)):
        if all(os.access(folder / p, os.X_OK) for p in PROGRAMS):
            return folder
    raise ClusterError(
        f"PostgreSQL ({', '.join(PROGRAMS)}) not found in /usr/lib/postgresql/*/bin "
        "or pg_config --bindir: run scripts/bootstrap"
    )


def _env(**settings):
    # None of the caller's PG* settings (PGHOST, PGSERVICE, a PGPASSFILE...) reach the server
    # programs or the setup's psql: they would point them elsewhere.
    env = {
        k: v
        for k, v in os.environ.items()
        if not k.startswith("PG") and k not in ("PYTHONPATH", "PYTHONHOME")
    }
    env.update(settings)
    return env


@dataclasses.dataclass
class Postgres:
    """A PostgreSQL server of our own on 127.0.0.1, and its role and database. Host
    connections need the role's password (scram-sha-256); dsn leaves it out, env() gives it as
    libpq reads it."""

    host: str
    port: int
    dbname: str
    user: str
    password: str = dataclasses.field(repr=False)
    bindir: pathlib.Path = dataclasses.field(repr=False)
    folder: pathlib.Path = dataclasses.field(repr=False)  # data/, the socket, server.log
    superuser_password: str = dataclasses.field(repr=False)
    process: subprocess.Popen = dataclasses.field(default=None, repr=False)
    _names: itertools.count = dataclasses.field(default_factory=itertools.count, repr=False)

    @property
    def dsn(self):
        """A libpq keyword/value connection string for the role's database, without password."""
        return self.dsn_of(self.dbname)

    def dsn_of(self, dbname):
        """As dsn, for another database of this server."""
        return f"host={self.host} port={self.port} dbname={dbname} user={self.user}"

    def env(self):
        """The environment settings that a client needs besides dsn."""
        return {"PGPASSWORD": self.password}

    def _setpriv(self, *options):
        # setpriv (util-linux) changes the ids in place and execs the program, which so stays
        # the process that was started: its exit status and a parent-death signal reach it.
        if os.geteuid() == 0:
            nobody = pwd.getpwnam(_NOBODY)
            options = (*options, f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}")
            options = (*options, "--clear-groups")
        return ["setpriv", *options] if options else []

    def _run(self, program, *args, owner=False, env=None):
        # owner: as the cluster's owner (nobody when this is root), else as this user.
        return subprocess.run(
            [*(self._setpriv() if owner else []), str(self.bindir / program), *args],
            capture_output=True,
            text=True,
            cwd=self.folder,
            env=env or _env(),
        )

    def init(self):
        """Creates the cluster in folder/data with the superuser's password and its settings."""
        pwfile = self.folder / "superuser-password"
        pwfile.write_text(self.superuser_password + "\n")
        if os.geteuid() == 0:
            nobody = pwd.getpwnam(_NOBODY)
            for path in (self.folder, pwfile):
                os.chown(path, nobody.pw_uid, nobody.pw_gid)
        done = self._run(
            "initdb",
            *("-D", "data", "-U", SUPERUSER, f"--pwfile={pwfile}", "-A", "scram-sha-256"),
            *("-E", "UTF8", "--no-locale", "--no-sync", "--no-instructions"),
            owner=True,
        )
        pwfile.unlink()
        if done.returncode != 0:
            raise ClusterError(f"initdb failed ({done.returncode}): {done.stderr}")
        # Passwords everywhere, also for the superuser on the socket (which any process of the
        # owner's could reach); no host line but 127.0.0.1.
        (self.folder / "data" / "pg_hba.conf").write_text(
            "local all all scram-sha-256\nhost all all 127.0.0.1/32 scram-sha-256\n"
        )
        with open(self.folder / "data" / "postgresql.conf", "a") as conf:
            conf.write(
                f"listen_addresses = '127.0.0.1'\nport = {self.port}\n"
                f"unix_socket_directories = '{self.folder}'\nunix_socket_permissions = 0700\n"
                # A cluster thrown away after use needs no crash safety.
                "fsync = off\nfull_page_writes = off\nsynchronous_commit = off\n"
            )

    def start(self):
        """Starts the server and waits until it accepts connections; nothing if it runs."""
        if self.process is not None:
            return
        # The postmaster runs in the foreground as this process's child (not daemonized by
        # pg_ctl start), with SIGINT, a fast shutdown, should the starting thread end first: a
        # killed test run or benchmark leaves no server behind.
        with open(self.folder / "server.log", "a") as log:
            self.process = subprocess.Popen(
                [*self._setpriv("--pdeathsig=INT"), str(self.bindir / "postgres"), "-D", "data"],
                stdin=subprocess.DEVNULL,
                stdout=log,
                stderr=subprocess.STDOUT,
                cwd=self.folder,
                env=_env(),
            )
        deadline = time.monotonic() + 60
        ready = ("-q", "-h", self.host, "-p", str(self.port), "-d", "postgres")
        while self._run("pg_isready", *ready).returncode != 0:
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                log = (self.folder / "server.log").read_text()
                raise ClusterError(f"PostgreSQL did not start on port {self.port}:\n{log}")
            time.sleep(0.05)

    def stop(self):
        """Stops the server (fast: open connections are ended) and waits until it has gone."""
        if self.process is None:
            return
        self._run("pg_ctl", "stop", "-D", "data", "-m", "fast", "-w", "-s", owner=True)
        try:
            self.process.wait(60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process = None

    def sql(self, statement, dbname="postgres"):
        """Runs statement in database dbname as the superuser over the socket and returns what
        psql prints: rows a line each, columns between "|"."""
        done = self._run(
            "psql",
            *("-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1"),
            *("-h", str(self.folder), "-p", str(self.port)),
            *("-U", SUPERUSER, "-d", dbname, "-c", statement),
            env=_env(PGPASSWORD=self.superuser_password),
        )
        if done.returncode != 0:
            raise ClusterError(f"psql failed ({done.returncode}) on {statement!r}: {done.stderr}")
        return done.stdout

    def create_database(self, name=None):
        """Creates a new, empty database owned by the role (named name, else one not used
        before on this server) and returns its dsn."""
        name = f"{self.dbname}_{next(self._names)}" if name is None else name
        if not re.fullmatch(r"[a-z_][a-z0-9_]*", name):
            raise ValueError(f"a database name of lower-case letters, digits and _, not {name!r}")
        self.sql(f"CREATE DATABASE {name} OWNER {self.user}")
        return self.dsn_of(name)


@contextlib.contextmanager
def running(port=None, *, dbname="velsarin", user="velsarin"):
    """A new server (Postgres) on 127.0.0.1 with the role user and its database dbname, each
    password random; stopped and its folder removed on leaving, whatever happens."""
    server = Postgres(
        host="127.0.0.1",
        port=ph_meter_sim.free_port() if port is None else port,
        dbname=dbname,
        user=user,
        password=secrets.token_hex(16),
        bindir=bindir(),
        folder=pathlib.Path(tempfile.mkdtemp(prefix="velsarin-postgres-")),
        superuser_password=secrets.token_hex(16),
    )
    try:
        server.init()
        server.start()
        server.sql(f"CREATE ROLE {server.user} LOGIN PASSWORD '{server.password}'")
        server.sql(f"CREATE DATABASE {server.dbname} OWNER {server.user}")
        yield server
    finally:
        server.stop()
        shutil.rmtree(server.folder, ignore_errors=True)
