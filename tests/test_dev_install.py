"""What `make build` makes of the venv: .venv/bin/python and .venv/bin/flenmor find flenmor and
velsarin from any folder, the repository root included, with no PYTHONPATH; and an interpreter
other than CPython 3.10 is told plainly that the packages are not for it."""

import json
import subprocess

import pytest

from conftest import BUILD_DIR, OPS, PYTHON_DIR, ROOT, SRC_DIR, child_env, other_interpreters

VENV_BIN = ROOT / ".venv" / "bin"
PIPELINE = ROOT / "examples" / "signal.json"
IMPORT_ALL = (
    "import json, flenmor, velsarin._melquerin, velsarin._drovakis, velsarin._ostrevan, "
    "velsarin._store, velsarin._session;"
    "print(json.dumps(flenmor.registered()))"
)


def run(args, cwd, **settings):
    return subprocess.run(
        [str(a) for a in args],
        capture_output=True,
        text=True,
        cwd=cwd,
        timeout=120,
        env=child_env(build=False, unset=("VELSARIN_BUILD_DIR",), **settings),
    )


@pytest.fixture(params=["repository root", "another folder"])
def cwd(request, tmp_path):
    return ROOT if request.param == "repository root" else tmp_path


NULL_SINK = ["--payload", "handleUri=null://"]


@pytest.mark.skipif(
    BUILD_DIR != ROOT / "build",
    reason="the venv imports the default build tree, and these tests run another",
)
@pytest.mark.parametrize(
    "command",
    [
        [VENV_BIN / "python", "-m", "flenmor", "run", PIPELINE, "--repeat", "1", *NULL_SINK],
        [VENV_BIN / "flenmor", "run", PIPELINE, "--repeat", "1", *NULL_SINK],
    ],
    ids=["python -m flenmor", "flenmor command"],
)
def test_the_runner_starts_from_any_folder(cwd, command):
    # A handle other than csv:// is only acknowledged, so no folder gets files.
    done = run(command, cwd)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout)["status"] == "handled via null://"


@pytest.mark.skipif(
    BUILD_DIR != ROOT / "build",
    reason="the venv imports the default build tree, and these tests run another",
)
def test_every_module_imports_from_any_folder(cwd):
    done = run([VENV_BIN / "python", "-c", IMPORT_ALL], cwd)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == OPS


@pytest.mark.parametrize(
    "python", other_interpreters() or [None], ids=lambda p: p.name if p else "none"
)
@pytest.mark.parametrize(
    "package, what",
    [("flenmor", "flenmor and velsarin are"), ("velsarin", "velsarin's modules are")],
)
def test_another_python_is_told_which_one_to_use(tmp_path, python, package, what):
    if python is None:
        pytest.skip("no Python 3.9 or 3.11 interpreter on this machine")
    done = run([python, "-c", f"import {package}"], tmp_path, PYTHONPATH=f"{SRC_DIR}:{PYTHON_DIR}")
    version = run(
        [python, "-c", "import platform; print(platform.python_version())"], tmp_path
    ).stdout.strip()
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1] == (
        f"ImportError: {what} built for CPython 3.10, and this is Python {version}: run them "
        "with a Python 3.10 interpreter (.venv/bin/python after `make build`, or a Python 3.10 "
        "environment with `pip install .`; pyenv's `pyenv install 3.10` gets one)"
    )
