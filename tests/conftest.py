"""Shared test setup: the build tree's importable folder and fresh interpreters."""

import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD_DIR = pathlib.Path(os.environ.get("VELSARIN_BUILD_DIR", ROOT / "build")).resolve()
PYTHON_DIR = BUILD_DIR / "python"  # the native modules; their Python files are in SRC_DIR
SRC_DIR = ROOT / "src"
FAKE_HOST_DIR = BUILD_DIR / "tests" / "fake_host"

if not (PYTHON_DIR / "flenmor").is_dir():
    raise pytest.UsageError(f"no build at {PYTHON_DIR}: run `make build` first")
sys.path[:0] = [str(PYTHON_DIR), str(SRC_DIR)]


def run_python(code, *, path=(), cwd=None, python=sys.executable, env=None):
    """Runs code in a fresh interpreter whose import path starts with path, then the build.

    Returns the completed process (text output, not checked). It runs in the build folder
    unless told otherwise.
    """
    full_env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
    full_env["PYTHONPATH"] = os.pathsep.join([*map(str, path), str(PYTHON_DIR), str(SRC_DIR)])
    if env:
        full_env.update(env)
    return subprocess.run(
        [python, "-c", code], capture_output=True, text=True, cwd=cwd or BUILD_DIR, env=full_env,
        timeout=120,
    )


def cast_message(type_name):
    """pybind11's message for a payload value of type type_name that does not convert."""
    return (f"Unable to cast Python instance of type <class '{type_name}'> to C++ type '?' "
            "(#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details)")


def csv_rows(path):
    """The data lines of a CSV file as dicts keyed by its header, read by the csv module."""
    import csv

    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def query(path, sql):
    """Rows of sql, read from the database file by DuckDB's own Python client."""
    import duckdb

    with duckdb.connect(str(path), read_only=True) as con:
        return con.execute(sql).fetchall()


@pytest.fixture
def fresh_python():
    return run_python
