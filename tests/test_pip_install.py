"""`pip install` of the source tree into a fresh virtual environment.

The packages are built by pip (scikit-build-core and CMake) and installed into a new venv; every
check then runs that venv's interpreter in an empty folder, with no PYTHONPATH, build folder or
library path, so that only the installed files can be found.
"""

import json
import os
import pathlib
import re
import subprocess
import sys
import sysconfig
from dataclasses import dataclass

import pytest

from conftest import OPS, ROOT, child, child_env, query, run_python

EXT = sysconfig.get_config_var("EXT_SUFFIX")
MODULES = ["_melquerin", "_drovakis", "_ostrevan", "_store", "_session"]
BUNDLED = ["libduckdb.so", "libmbedcrypto.so.16", "libmbedx509.so.7", "libopen62541.so.1.4"]
# Settings that would let the build tree or the source tree stand in for the installed files.
UNSET = ("PYTHONPATH", "PYTHONHOME", "VELSARIN_BUILD_DIR", "LD_LIBRARY_PATH", "LD_PRELOAD")
CLEAN_ENV = child_env(build=False, unset=UNSET)


@dataclass
class Venv:
    python: pathlib.Path
    bin_dir: pathlib.Path
    site: pathlib.Path  # the venv's site-packages
    work: pathlib.Path  # an empty folder to run in


def base_python():
    """The interpreter that the test's own venv was made from."""
    version = f"{sys.version_info.major}.{sys.version_info.minor}"
    return pathlib.Path(sys.base_prefix, "bin", f"python{version}")


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    home = tmp_path_factory.mktemp("pip_install")
    subprocess.run(
        [base_python(), "-m", "venv", home / "venv"],
        check=True,
        env=CLEAN_ENV,
        cwd=home,
        timeout=300,
    )
    python = home / "venv" / "bin" / "python"
    done = subprocess.run(
        # with the extra that brings the DuckLake extensions, as the shared store needs
        [python, "-m", "pip", "install", "--quiet", "--disable-pip-version-check", f"{ROOT}[lake]"],
        capture_output=True,
        text=True,
        env=CLEAN_ENV,
        cwd=home,
        timeout=1200,
    )
    if done.returncode != 0:
        pytest.fail(f"pip install failed ({done.returncode}):\n{done.stdout}\n{done.stderr}")
    site = installed(python, home, "platlib")
    work = home / "work"
    work.mkdir()
    return Venv(python, python.parent, pathlib.Path(site), work)


def installed(python, cwd, case):
    """Runs a case of children/installed.py with python in cwd, without the settings in
    UNSET; returns the JSON it printed last. (The child's own folder, first on its import path,
    holds neither package.)"""
    done = run_python(child("installed"), case, python=python, cwd=cwd, env=CLEAN_ENV)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def run_json(venv, case):
    return installed(venv.python, venv.work, case)


def dynamic_paths(path):
    """The RPATH and RUNPATH entries of a shared object's dynamic section."""
    out = subprocess.run(
        ["readelf", "-d", "--wide", path],
        capture_output=True,
        text=True,
        check=True,
        env={**CLEAN_ENV, "LC_ALL": "C"},
    ).stdout
    return {
        "RPATH": re.findall(r"\(RPATH\)\s+Library rpath: \[(.*)\]", out),
        "RUNPATH": re.findall(r"\(RUNPATH\)\s+Library runpath: \[(.*)\]", out),
    }


def test_installs_the_two_packages_and_the_command_and_nothing_else(venv):
    record = (venv.site / "velsarin-0.1.0.dist-info" / "RECORD").read_text().splitlines()
    installed = sorted(
        path
        for path in (line.rsplit(",", 2)[0] for line in record)
        if "__pycache__" not in path and not path.startswith("velsarin-0.1.0.dist-info/")
    )

    flenmor_py = sorted(p.name for p in (ROOT / "src" / "flenmor").glob("*.py"))
    velsarin_py = sorted(p.name for p in (ROOT / "src" / "velsarin").glob("*.py"))
    assert "__init__.py" in flenmor_py and "__init__.py" in velsarin_py
    # the data the packages read at run time: the pipeline file's schema, the ops' keys, the
    # live view's page and its charting library; and the typed faces of the native modules
    page = ["flenmor/live_page/" + name for name in ("index.html", "live.css", "live.js")]
    typed = [
        "flenmor/py.typed",
        "flenmor/_host.pyi",
        "velsarin/py.typed",
        *(f"velsarin/{name}.pyi" for name in MODULES),
    ]
    data = ["flenmor/pipeline.schema.json", "velsarin/ops.json", *page, *typed]
    uplot = ["uPlot.iife.min.js", "uPlot.min.css", "uPlot.LICENSE"]
    script = os.path.relpath(venv.bin_dir / "flenmor", venv.site)
    assert installed == sorted(
        [
            script,
            *(f"flenmor/{name}" for name in flenmor_py),
            f"flenmor/_host{EXT}",
            *(f"velsarin/{name}" for name in velsarin_py),
            *data,
            *(f"flenmor/live_page/{name}" for name in uplot),
            *(f"velsarin/{name}{EXT}" for name in MODULES),
            *(f"velsarin/.dylibs/{name}" for name in BUNDLED),
        ]
    )
    python_files = [*(f"flenmor/{n}" for n in flenmor_py), *(f"velsarin/{n}" for n in velsarin_py)]
    for name in [*python_files, *data]:
        assert (venv.site / name).read_bytes() == (ROOT / "src" / name).read_bytes(), name


def test_metadata_names_version_python_dependency_and_command(venv):
    result = run_json(venv, "metadata")
    assert result == [
        "0.1.0",
        "<3.11,>=3.10",
        [
            "tqdm==4.70.1",
            "jsonschema==4.26.0",
            "asyncua==2.1.0",
            "duckdb==1.4.4",
            'duckdb-ext-ducklake==1.4.4.20260205; extra == "lake"',
            'duckdb-ext-postgres==1.4.4.20260205; extra == "lake"',
            'duckdb-ext-sqlite==1.4.4.20260205; extra == "lake"',
        ],
        [["flenmor", "flenmor.__main__:main"]],
        "4.70.1",
    ]
    assert (venv.bin_dir / "flenmor").is_file()


def test_ops_register_and_checkpoint_from_an_empty_folder(venv):
    result = run_json(venv, "checkpoint")
    registered, payload, files = result
    assert registered == OPS
    assert payload == {
        "run_id": "r1",
        "sample_id": 7,
        "duckdb_path": "work.duckdb",
        "data_table": "data_r1_C",
    }
    assert files == {
        "flenmor": str(venv.site / "flenmor" / "__init__.py"),
        "flenmor._host": str(venv.site / "flenmor" / f"_host{EXT}"),
        "velsarin": str(venv.site / "velsarin" / "__init__.py"),
        **{f"velsarin.{name}": str(venv.site / "velsarin" / f"{name}{EXT}") for name in MODULES},
    }

    # The default database path is relative to the working folder.
    db = venv.work / "work.duckdb"
    assert query(db, "SELECT * FROM data_r1_C") == [(0, 1.5, 7), (1, 2.0, 7), (2, 3.0, 7)]
    assert query(db, "SELECT run_id, step, duckdb_path, data_table FROM pipeline_state") == [
        ("r1", "C", "work.duckdb", "data_r1_C")
    ]


def test_the_store_finds_the_lake_extensions_of_the_extra(venv):
    # the extension folder of the installed duckdb_ext package, not the build tree's
    stores, rows = run_json(venv, "lake")
    assert stores == ["ducklake:plant.ducklake"]
    assert rows == [[0, 7.0, 1], [1, 7.5, 1]]


def test_plant_reads_every_meter_with_the_installed_dependencies(venv):
    assert run_json(venv, "plant") == [["m1", 7.0], ["m2", 8.0]]


def test_modules_find_their_libraries_in_the_installed_dylibs_folder(venv):
    for name in MODULES:
        assert dynamic_paths(venv.site / "velsarin" / f"{name}{EXT}") == {
            "RPATH": ["$ORIGIN/.dylibs"],
            "RUNPATH": [],
        }, name
    # The host needs no bundled library, so it has no search path at all.
    assert dynamic_paths(venv.site / "flenmor" / f"_host{EXT}") == {"RPATH": [], "RUNPATH": []}

    maps = run_json(venv, "mapped")
    dylibs = venv.site / "velsarin" / ".dylibs"
    bundled = sorted(f for f in maps if pathlib.Path(f).name in BUNDLED)
    assert bundled == sorted(str(dylibs / name) for name in BUNDLED)
    assert [f for f in maps if f.startswith(str(ROOT) + os.sep)] == []


def test_the_flenmor_command_runs_a_pipeline_file(venv):
    done = subprocess.run(
        [
            venv.bin_dir / "flenmor",
            "run",
            ROOT / "examples" / "signal.json",
            "--repeat",
            "2",
            "--interval",
            "0",
            "--payload",
            "csvPath=installed.csv",
        ],
        capture_output=True,
        text=True,
        env=CLEAN_ENV,
        cwd=venv.work,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout)["sample_id"] == 2
    rows = (venv.work / "installed.csv").read_text().splitlines()
    assert rows[0] == "mean,se,standardError" and len(rows) == 3


def test_the_installed_browse_lists_the_meter(venv, ph_meter):
    # asyncua can only come from the venv, installed as a dependency.
    done = subprocess.run(
        [venv.bin_dir / "flenmor", "browse", ph_meter(), "ns=2;s=MarleskMeter01", "--depth", "1"],
        capture_output=True,
        text=True,
        env=CLEAN_ENV,
        cwd=venv.work,
        timeout=120,
    )
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.splitlines()[1:3] == [
        "pH                ns=2;s=MarleskMeter01.pH                Double  7.1",
        "temperature       ns=2;s=MarleskMeter01.temperature       Double  21.5",
    ]


def test_the_installed_check_reads_the_schema_and_the_ops_keys(venv):
    (venv.work / "typo.json").write_text(
        json.dumps(
            {
                "modules": ["velsarin._melquerin"],
                "payload": {"csv_path": "x.csv"},
                "steps": ["csv_sink", {"op": "average"}],
            }
        )
    )
    done = subprocess.run(
        [venv.bin_dir / "flenmor", "check", "typo.json", "--strict"],
        capture_output=True,
        text=True,
        env=CLEAN_ENV,
        cwd=venv.work,
        timeout=120,
    )
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr.splitlines() == [
        "flenmor: warning: payload key 'csv_path' is read by no step of this pipeline "
        "(did you mean 'csvPath'?)",
        "flenmor: error: typo.json: 1 warning with --strict",
    ]
