"""Makes a build tree importable by the project's venv from any folder, the repository root
included: a .pth file puts src/ (the Python files) and BUILD/python (the native modules) on the
venv's import path, and .venv/bin/flenmor runs the host's command line.

    .venv/bin/python scripts/develop.py BUILD_DIR
"""

import pathlib
import stat
import sys
import sysconfig

ROOT = pathlib.Path(__file__).resolve().parent.parent
PTH_NAME = "velsarin-dev.pth"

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
    (site / PTH_NAME).write_text(f"{ROOT / 'src'}\n{build / 'python'}\n")
    script = pathlib.Path(sys.prefix, "bin", "flenmor")
    script.write_text(SCRIPT.format(python=sys.executable))
    script.chmod(script.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)


if __name__ == "__main__":
    main()
