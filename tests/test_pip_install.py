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
import textwrap
from dataclasses import dataclass

import pytest

from conftest import ROOT, query

EXT = sysconfig.get_config_var("EXT_SUFFIX")
MODULES = ["_melquerin", "_drovakis", "_ostrevan"]
BUNDLED = ["libduckdb.so", "libmbedcrypto.so.16", "libmbedx509.so.7", "libopen62541.so.1.4"]
OPS = ["fifo_window_buffer", "average", "csv_sink",
       "duckdb_checkpoint_cpp", "duckdb_sql_cpp", "opcua_ph_source"]
# Settings that would let the build tree or the source tree stand in for the installed files.
UNSET = ("PYTHONPATH", "PYTHONHOME", "VELSARIN_BUILD_DIR", "LD_LIBRARY_PATH", "LD_PRELOAD")


@dataclass
class Venv:
    python: pathlib.Path
    bin_dir: pathlib.Path
    site: pathlib.Path  # the venv's site-packages
    work: pathlib.Path  # an empty folder to run in


def clean_env():
    return {k: v for k, v in os.environ.items() if k not in UNSET}


def base_python():
    """The interpreter that the test's own venv was made from."""
    version = f"{sys.version_info.major}.{sys.version_info.minor}"
    return pathlib.Path(sys.base_prefix, "bin", f"python{version}")


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    home = tmp_path_factory.mktemp("pip_install")
    subprocess.run([base_python(), "-m", "venv", home / "venv"], check=True, env=clean_env(),
                   cwd=home, timeout=300)
    python = home / "venv" / "bin" / "python"
    done = subprocess.run(
        [python, "-m", "pip", "install", "--quiet", "--disable-pip-version-check", ROOT],
        capture_output=True, text=True, env=clean_env(), cwd=home, timeout=1200)
    if done.returncode != 0:
        pytest.fail(f"pip install failed ({done.returncode}):\n{done.stdout}\n{done.stderr}")
    site = run(python, home, "import sysconfig; print(sysconfig.get_paths()['platlib'])")
    work = home / "work"
    work.mkdir()
    return Venv(python, python.parent, pathlib.Path(site), work)


def run(python, cwd, code):
    """Runs code with python in cwd, without the settings in UNSET; returns its last line."""
    done = subprocess.run([python, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=clean_env(), cwd=cwd, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip().splitlines()[-1]


def run_json(venv, code):
    return json.loads(run(venv.python, venv.work, code))


def dynamic_paths(path):
    """The RPATH and RUNPATH entries of a shared object's dynamic section."""
    out = subprocess.run(["readelf", "-d", "--wide", path], capture_output=True, text=True,
                         check=True, env={**clean_env(), "LC_ALL": "C"}).stdout
    return {
        "RPATH": re.findall(r"\(RPATH\)\s+Library rpath: \[(.*)\]", out),
        "RUNPATH": re.findall(r"\(RUNPATH\)\s+Library runpath: \[(.*)\]", out),
    }


def test_installs_the_two_packages_and_the_command_and_nothing_else(venv):
    record = (venv.site / "velsarin-0.1.0.dist-info" / "RECORD").read_text().splitlines()
    installed = sorted(
        path for path in (line.rsplit(",", 2)[0] for line in record)
        if "__pycache__" not in path and not path.startswith("velsarin-0.1.0.dist-info/"))

    flenmor_py = sorted(p.name for p in (ROOT / "src" / "flenmor").glob("*.py"))
    assert "__init__.py" in flenmor_py
    script = os.path.relpath(venv.bin_dir / "flenmor", venv.site)
    assert installed == sorted([
        script,
        *(f"flenmor/{name}" for name in flenmor_py),
        f"flenmor/_host{EXT}",
        "velsarin/__init__.py",
        *(f"velsarin/{name}{EXT}" for name in MODULES),
        *(f"velsarin/.dylibs/{name}" for name in BUNDLED),
    ])
    for name in [*(f"flenmor/{n}" for n in flenmor_py), "velsarin/__init__.py"]:
        assert (venv.site / name).read_bytes() == (ROOT / "src" / name).read_bytes(), name


def test_metadata_names_version_python_dependency_and_command(venv):
    result = run_json(venv, """
        import json
        from importlib import metadata
        dist = metadata.distribution("velsarin")
        print(json.dumps([
            dist.version, dist.metadata["Requires-Python"], dist.requires,
            [(ep.name, ep.value) for ep in dist.entry_points if ep.group == "console_scripts"],
            metadata.version("tqdm"),
        ]))
    """)
    assert result == ["0.1.0", "<3.11,>=3.10", ["tqdm==4.70.1"],
                      [["flenmor", "flenmor.__main__:main"]], "4.70.1"]
    assert (venv.bin_dir / "flenmor").is_file()


def test_ops_register_and_checkpoint_from_an_empty_folder(venv):
    result = run_json(venv, """
        import json, sys
        import flenmor, velsarin._melquerin, velsarin._drovakis, velsarin._ostrevan
        payload = {"run_id": "r1", "values": [1.5, 2, 3], "sample_id": 7}
        flenmor.call("duckdb_checkpoint_cpp", payload)
        files = {name: getattr(sys.modules[name], "__file__", None) for name in
                 ["flenmor", "flenmor._host", "velsarin", "velsarin._melquerin",
                  "velsarin._drovakis", "velsarin._ostrevan"]}
        print(json.dumps([flenmor.registered(), payload, files]))
    """)
    registered, payload, files = result
    assert registered == OPS
    assert payload == {"run_id": "r1", "sample_id": 7, "duckdb_path": "work.duckdb",
                       "data_table": "data_r1_C"}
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
        ("r1", "C", "work.duckdb", "data_r1_C")]


def test_modules_find_their_libraries_in_the_installed_dylibs_folder(venv):
    for name in MODULES:
        assert dynamic_paths(venv.site / "velsarin" / f"{name}{EXT}") == {
            "RPATH": ["$ORIGIN/.dylibs"], "RUNPATH": []}, name
    # The host needs no bundled library, so it has no search path at all.
    assert dynamic_paths(venv.site / "flenmor" / f"_host{EXT}") == {"RPATH": [], "RUNPATH": []}

    maps = run_json(venv, """
        import json
        import velsarin._drovakis, velsarin._ostrevan
        with open("/proc/self/maps") as f:
            files = sorted({line.split(None, 5)[5].strip() for line in f
                            if len(line.split(None, 5)) == 6 and "/" in line})
        print(json.dumps(files))
    """)
    dylibs = venv.site / "velsarin" / ".dylibs"
    bundled = sorted(f for f in maps if pathlib.Path(f).name in BUNDLED)
    assert bundled == sorted(str(dylibs / name) for name in BUNDLED)
    assert [f for f in maps if f.startswith(str(ROOT) + os.sep)] == []


def test_the_flenmor_command_runs_a_pipeline_file(venv):
    done = subprocess.run(
        [venv.bin_dir / "flenmor", "run", ROOT / "examples" / "signal.json", "--repeat", "2",
         "--payload", "csvPath=installed.csv"],
        capture_output=True, text=True, env=clean_env(), cwd=venv.work, timeout=120)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout)["sample_id"] == 2
    rows = (venv.work / "installed.csv").read_text().splitlines()
    assert rows[0] == "mean,se,standardError" and len(rows) == 3
