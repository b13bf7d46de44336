"""The lab on one machine that the tests, the benchmarks, the demo and the soak share: the
simulated pH meter (labkit.ph_meter_sim), a throwaway PostgreSQL server
(labkit.postgres_cluster), self-signed certificates for secured OPC UA peers
(labkit.certificates), and the build tree whose modules they import (use_build_tree).

The project's venv finds this package through the .pth file that `make build` writes
(scripts/develop.py); the tests put tools/ on their import path themselves.
"""

import os
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent


def build_dir():
    """The build tree that VELSARIN_BUILD_DIR names, else the repository's build/."""
    return pathlib.Path(os.environ.get("VELSARIN_BUILD_DIR", ROOT / "build")).resolve()


def import_path():
    """The folders that make flenmor and velsarin importable from the build tree: its native
    modules first, then the Python sources."""
    return [str(build_dir() / "python"), str(ROOT / "src")]


def use_build_tree():
    """Puts import_path() first on this process's import path (ahead of the venv's own entries,
    which name build/ whatever tree is asked for); returns the build tree."""
    sys.path[:0] = import_path()
    return build_dir()


def child_environment(**extra):
    """This process's environment for a child Python that imports flenmor and velsarin from the
    build tree (and labkit), with extra set too."""
    paths = [*import_path(), str(ROOT / "tools"), os.environ.get("PYTHONPATH", "")]
    return {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in paths if p), **extra}
