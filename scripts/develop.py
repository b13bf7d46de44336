"""Makes a build tree importable by the project's venv from any folder, the repository root
included: a .pth file puts src/ (the Python files), BUILD/python (the native modules) and tools/
(labkit, the simulated meter and throwaway PostgreSQL of the tests, benchmarks and demo) on the
venv's import path, and .venv/bin/flenmor runs the host's command line. When scripts/bootstrap
has unpacked the DuckDB extension wheels into .deps/duckdb-ext, that folder is on the path too, so
that the venv finds them as pip's `.[lake]` extra would have installed them (package duckdb_ext).

    .venv/bin/python scripts/develop.py BUILD_DIR
"""

import pathlib
import stat
import sys
import sysconfig

ROOT = pathlib.Path(__file__).resolve().parent.parent
PTH_NAME = "velsarin-dev.pth"
EXTENSIONS = ROOT / ".deps" / "duckdb-ext"

# What `pip install .` makes of the project.scripts entry of pyproject.toml.
SCRIPT = """#!{python}
import sys
from flenmor.__main__ import main
sys.exit(main())
"""


def main():
    if len(sys.argv) != 2:
        sys.exit(f"usage: {sys.argv[0]} BUILD_DIR")
    build = pathlib.Path(sys.argv[1]).resolve()
    site = pathlib.Path(sysconfig.get_paths()["purelib"])
    paths = [ROOT / "src", build / "python", ROOT / "tools"]
    if EXTENSIONS.is_dir():
        paths.append(EXTENSIONS)
    (site / PTH_NAME).write_text("".join(f"{path}\n" for path in paths))
    script = pathlib.Path(sys.prefix, "bin", "flenmor")
    script.write_text(SCRIPT.format(python=sys.executable))
    script.chmod(script.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)


if __name__ == "__main__":
    main()
