"""Packages that plug into flenmor. A package declares an entry point in the group
"flenmor.plugins" (in pyproject.toml: [project.entry-points."flenmor.plugins"], name = "module:
function"); flenmor calls that function once a process, with flenmor.hooks, before a command
runs or a pipeline is prepared, and the package tells through it what flenmor knows nothing
of: what its ops read and write, how its paths name files, what a repetition's reading is,
hints, cleanups, remarks, checks and commands of its own (see flenmor.hooks).
"""

import importlib.metadata
import sys

from . import hooks

GROUP = "flenmor.plugins"

# name -> the entry point's value, of each plugin whose function has been called (or failed).
LOADED: dict[str, str] = {}
_looked = False  # whether this process has looked for plugins: once is enough


def load():
    """Calls the function of every plugin not loaded yet in this process. One that cannot be
    imported, or fails, is reported on standard error and left out: the others, and pipelines
    that do not need it, still run. Looks once a process."""
    global _looked
    if _looked:
        return
    _looked = True
    for entry in importlib.metadata.entry_points(group=GROUP):
        if entry.name in LOADED:
            continue
        LOADED[entry.name] = entry.value
        try:
            entry.load()(hooks)
        except Exception as error:
            print(
                f"flenmor: warning: plugin {entry.name} ({entry.value}) cannot be loaded: "
                f"{type(error).__name__}: {error}",
                file=sys.stderr,
            )
