"""Installing velsarin into a fresh virtual environment as a user does: the wheel of `make wheel`
(`pip install dist/velsarin-...whl`) beside the source build (`pip install .`), timed in the same
run, each into a venv of its own made just before (not timed).

Both install the same pinned dependencies from pip's cache, which an untimed install of the
wheel fills first, so that neither side pays for downloads the other does not. The source build
finds DuckDB and open62541 already in .deps (a first build on a fresh clone fetches them too).
One install each: the source build takes minutes.
"""

import os
import pathlib
import subprocess
import tempfile
import time

from harness import ROOT, Row
from labkit import venvs

# Settings that would let the build tree or the source tree stand in for the installed files.
UNSET = ("PYTHONPATH", "PYTHONHOME", "VELSARIN_BUILD_DIR", "LD_LIBRARY_PATH", "LD_PRELOAD")


def pip_install(venv, what, env):
    """Makes a venv and installs what into it; returns the seconds that pip took."""
    python = venvs.create(venv, env)
    start = time.perf_counter()
    subprocess.run(
        [python, "-m", "pip", "install", "--quiet", "--disable-pip-version-check", what],
        check=True,
        env=env,
        cwd=venv.parent,
        timeout=3600,
    )
    return time.perf_counter() - start


def bench():
    wheel = venvs.built_wheel()
    env = {k: v for k, v in os.environ.items() if k not in UNSET}
    with tempfile.TemporaryDirectory() as home:
        home = os.path.realpath(home)
        pip_install(pathlib.Path(home, "warm"), wheel, env)
        ours = pip_install(pathlib.Path(home, "wheel"), wheel, env)
        peer = pip_install(pathlib.Path(home, "source"), ROOT, env)
    return [
        Row(
            "pip install of the wheel (fresh venv)",
            ours,
            "pip install . (source build)",
            peer,
            target=0.25,
            note=f"one install each, dependencies from pip's cache; wheel {ours:.0f} s, "
            f"source build {peer:.0f} s",
        )
    ]
