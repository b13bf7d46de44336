"""`pip install` into a fresh virtual environment: of the source tree, and of the wheel.

- source: `pip install .[lake]`, which builds the packages (scikit-build-core and CMake);
- wheel: the wheel of `make wheel`, copied into a folder of its own, installed by name as
  `pip install --find-links FOLDER 'velsarin[lake]'` with a PATH that holds only the new venv's
  bin (no compiler and no CMake can be found there), then run with that PATH too.

Every check then runs that venv's interpreter or command in an empty folder, with no PYTHONPATH,
build folder or library path, so that only the installed files can be found, and nothing that
the modules load may come from the repository (.deps, the build tree). The simulated meter (not
part of either install) is the build tree's.
"""

import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import sysconfig
from dataclasses import dataclass

import pytest

from conftest import OPS, ROOT, child, child_env, query, run_python
from labkit import venvs

EXT = sysconfig.get_config_var("EXT_SUFFIX")
MODULES = ["_melquerin", "_drovakis", "_ostrevan", "_store", "_session"]
# The libraries that the modules need beyond the manylinux policy, each by its name before ".so".
BUNDLED = ["libduckdb", "libmbedcrypto", "libmbedx509", "libopen62541"]
# Settings that would let the build tree or the source tree stand in for the installed files.
UNSET = ("PYTHONPATH", "PYTHONHOME", "VELSARIN_BUILD_DIR", "LD_LIBRARY_PATH", "LD_PRELOAD")
CLEAN_ENV = child_env(build=False, unset=UNSET)
# What builds native code: the wheel's install must find none of it.
BUILD_TOOLS = ("cc", "gcc", "g++", "c++", "clang", "clang++", "cmake", "ninja", "make", "ld")


@dataclass(frozen=True)
class Kind:
    """Where each kind of install puts the bundled libraries and how the modules find them."""

    libs: str  # their folder, relative to site-packages
    file_name: str  # a regular expression of a library's file name there, {stem} its name
    rpaths: dict  # each module's RPATH entries


KINDS = {
    # CMake copies the libraries beside the modules under their SONAMEs, and every module looks
    # there.
    "source": Kind(
        "velsarin/.dylibs",
        r"{stem}\.so(\.\d+)*",
        {name: ["$ORIGIN/.dylibs"] for name in MODULES},
    ),
    # auditwheel grafts them under names of their own, and points the modules that need one
    # there.
    "wheel": Kind(
        "velsarin.libs",
        r"{stem}-[0-9a-f]{{8}}\.so(\.\d+)*",
        {
            "_melquerin": [],
            **{name: ["$ORIGIN/../velsarin.libs"] for name in MODULES if name != "_melquerin"},
        },
    ),
}


@dataclass
class Venv:
    kind: Kind
    python: pathlib.Path
    bin_dir: pathlib.Path
    site: pathlib.Path  # the venv's site-packages
    work: pathlib.Path  # an empty folder to run in
    env: dict  # the environment of every command run in the venv
    tag: str  # the platform tag of the wheel that pip installed


@pytest.fixture(scope="module")
def wheel():
    """The wheel of `make wheel` (make test makes it first)."""
    try:
        return venvs.built_wheel()
    except FileNotFoundError as error:
        missing = str(error)
    pytest.fail(missing, pytrace=False)


@pytest.fixture(scope="module", params=KINDS)
def venv(request, tmp_path_factory):
    home = tmp_path_factory.mktemp(f"pip_install_{request.param}")
    python = venvs.create(home / "venv", CLEAN_ENV)
    if request.param == "source":
        env, tag = CLEAN_ENV, "linux_x86_64"
        # with the extra that brings the DuckLake extensions, as the shared store needs
        what = [f"{ROOT}[lake]"]
    else:
        wheel = request.getfixturevalue("wheel")
        wheels = home / "wheels"
        wheels.mkdir()
        shutil.copy2(wheel, wheels)
        env, tag = {**CLEAN_ENV, "PATH": str(python.parent)}, venvs.wheel_platform(wheel)
        found = {name: shutil.which(name, path=env["PATH"]) for name in BUILD_TOOLS}
        assert {name: path for name, path in found.items() if path} == {}
        what = ["--find-links", wheels, "velsarin[lake]"]
    done = subprocess.run(
        [python, "-m", "pip", "install", "--quiet", "--disable-pip-version-check", *what],
        capture_output=True,
        text=True,
        env=env,
        cwd=home,
        timeout=1200,
    )
    if done.returncode != 0:
        pytest.fail(f"pip install failed ({done.returncode}):\n{done.stdout}\n{done.stderr}")
    work = home / "work"
    work.mkdir()
    site = pathlib.Path(installed(python, home, env, "platlib"))
    return Venv(KINDS[request.param], python, python.parent, site, work, env, tag)


def installed(python, cwd, env, case):
    """Runs a case of children/installed.py with python in cwd; returns the JSON it printed
    last. (The child's own folder, first on its import path, holds neither package.)"""
    done = run_python(child("installed"), case, python=python, cwd=cwd, env=env)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def run_json(venv, case):
    return installed(venv.python, venv.work, venv.env, case)


def flenmor(venv, *args):
    """The venv's flenmor command with args, run in its empty folder."""
    return subprocess.run(
        [venv.bin_dir / "flenmor", *map(str, args)],
        capture_output=True,
        text=True,
        env=venv.env,
        cwd=venv.work,
        timeout=120,
    )


def library_of(kind, name):
    """The library of BUNDLED whose file in the kind's libraries' folder is name, else None."""
    patterns = {stem: kind.file_name.format(stem=re.escape(stem)) for stem in BUNDLED}
    return next((stem for stem, p in patterns.items() if re.fullmatch(p, name)), None)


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


def test_the_wheel_is_tagged_for_the_oldest_policy_of_its_binaries_and_needs_nothing_else(wheel):
    done = subprocess.run(
        [sys.executable, "-m", "auditwheel", "show", "--json", wheel],
        capture_output=True,
        text=True,
        env=CLEAN_ENV,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    shown = json.loads(done.stdout)
    tag = venvs.wheel_platform(wheel)
    # the symbol versions of the binaries, grafted libraries included, allow no older policy
    assert (shown["overall_tag"], shown["sym_tag"]) == (tag, tag)
    assert tag.startswith("manylinux_")
    # and no library from outside the wheel is needed under any policy
    assert shown["external_libs"] == {}
    assert {p: u for p, u in shown["policy_upgrades"].items() if u.get("libs_to_eliminate")} == {}


def test_the_readme_installs_the_wheel_that_make_wheel_makes(wheel):
    assert f"venv/bin/pip install dist/{wheel.name}\n" in (ROOT / "README.md").read_text()


def test_installs_the_two_packages_and_the_command_and_nothing_else(venv):
    record = (venv.site / "velsarin-0.1.0.dist-info" / "RECORD").read_text().splitlines()
    installed = sorted(
        path
        for path in (line.rsplit(",", 2)[0] for line in record)
        if "__pycache__" not in path and not path.startswith("velsarin-0.1.0.dist-info/")
    )
    libs = [path for path in installed if path.startswith(venv.kind.libs + "/")]
    assert sorted((library_of(venv.kind, p.rsplit("/", 1)[1]) for p in libs), key=str) == BUNDLED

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
    assert [path for path in installed if path not in libs] == sorted(
        [
            script,
            *(f"flenmor/{name}" for name in flenmor_py),
            f"flenmor/_host{EXT}",
            *(f"velsarin/{name}" for name in velsarin_py),
            *data,
            *(f"flenmor/live_page/{name}" for name in uplot),
            *(f"velsarin/{name}{EXT}" for name in MODULES),
        ]
    )
    # the wheel too holds the sources as they are now
    python_files = [*(f"flenmor/{n}" for n in flenmor_py), *(f"velsarin/{n}" for n in velsarin_py)]
    for name in [*python_files, *data]:
        assert (venv.site / name).read_bytes() == (ROOT / "src" / name).read_bytes(), name


def test_metadata_names_version_python_dependency_command_and_wheel(venv):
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
        [f"cp310-cp310-{venv.tag}"],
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


def test_modules_find_their_libraries_in_the_installed_libraries_folder(venv):
    assert {name: dynamic_paths(venv.site / "velsarin" / f"{name}{EXT}") for name in MODULES} == {
        name: {"RPATH": rpath, "RUNPATH": []} for name, rpath in venv.kind.rpaths.items()
    }
    # The host needs no bundled library, so it has no search path at all.
    assert dynamic_paths(venv.site / "flenmor" / f"_host{EXT}") == {"RPATH": [], "RUNPATH": []}

    maps = run_json(venv, "mapped")
    libs = venv.site / venv.kind.libs
    bundled = sorted(f for f in maps if library_of(venv.kind, pathlib.Path(f).name))
    assert bundled == sorted(str(path) for path in libs.iterdir())
    assert [f for f in maps if f.startswith(str(ROOT) + os.sep)] == []


def test_the_flenmor_command_runs_a_pipeline_file(venv):
    done = flenmor(
        venv,
        "run",
        ROOT / "examples" / "signal.json",
        "--repeat",
        "2",
        "--interval",
        "0",
        "--payload",
        "csvPath=installed.csv",
    )
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout)["sample_id"] == 2
    rows = (venv.work / "installed.csv").read_text().splitlines()
    assert rows[0] == "mean,se,standardError" and len(rows) == 3


def test_the_flenmor_command_checks_and_runs_the_opcua_example_against_the_meter(venv, ph_meter):
    example = ROOT / "examples" / "opcua.json"
    done = flenmor(venv, "check", example, "--strict")
    assert (done.returncode, done.stdout, done.stderr) == (
        0,
        f"{example}: no problems found (1 step, 3 payload keys)\n",
        "",
    )

    endpoint = ph_meter("--ph", "6.8", "--temperature", "24")
    done = flenmor(
        venv,
        "run",
        example,
        "--repeat",
        "2",
        "--interval",
        "0",
        "--payload",
        f"endpoint={endpoint}",
    )
    assert done.returncode == 0, done.stderr
    payload = json.loads(done.stdout)
    assert (payload["sample_id"], payload["opcua_sample"]["pH"], payload["values"]) == (
        2,
        6.8,
        [6.8],
    )
    assert payload["opcua_sample"]["temperature"] == 24.0


def test_the_installed_browse_lists_the_meter(venv, ph_meter):
    # asyncua can only come from the venv, installed as a dependency.
    done = flenmor(venv, "browse", ph_meter(), "ns=2;s=MarleskMeter01", "--depth", "1")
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
    done = flenmor(venv, "check", "typo.json", "--strict")
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr.splitlines() == [
        "flenmor: warning: payload key 'csv_path' is read by no step of this pipeline "
        "(did you mean 'csvPath'?)",
        "flenmor: error: typo.json: 1 warning with --strict",
    ]
