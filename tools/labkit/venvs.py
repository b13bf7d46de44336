"""Fresh virtual environments for the install tests and the install benchmark (from labkit
import venvs): made from the interpreter that this process's venv was made from, and the wheel
that `make wheel` writes into dist/.

    python = venvs.create(folder / "venv", env)
    subprocess.run([python, "-m", "pip", "install", venvs.built_wheel()], env=env, check=True)
"""

import pathlib
import subprocess
import sys

from . import ROOT

DIST_DIR = ROOT / "dist"


def base_python():
    """The interpreter that this process's venv was made from."""
    version = f"{sys.version_info.major}.{sys.version_info.minor}"
    return pathlib.Path(sys.base_prefix, "bin", f"python{version}")


def create(folder, env):
    """Makes a virtual environment in folder (with pip, nothing else) and returns its python."""
    folder = pathlib.Path(folder)
    subprocess.run(
        [base_python(), "-m", "venv", folder],
        check=True,
        env=env,
        cwd=folder.parent,
        timeout=300,
    )
    return folder / "bin" / "python"


def built_wheel():
    """The wheel of velsarin in dist/ (`make wheel` leaves only the one it made there).
    Raises FileNotFoundError, saying to run `make wheel`, when there is none."""
    found = sorted(DIST_DIR.glob("velsarin-*.whl"))
    if len(found) != 1:
        held = ", ".join(p.name for p in found) or "none"
        raise FileNotFoundError(
            f"{DIST_DIR} should hold one wheel of velsarin and holds {held}: run `make wheel`"
        )
    return found[0]


def wheel_platform(wheel):
    """The platform tag of a wheel file's name (manylinux_2_34_x86_64, linux_x86_64, ...)."""
    return pathlib.Path(wheel).name[: -len(".whl")].split("-")[-1]
