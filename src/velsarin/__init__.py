"""velsarin: acquiring, windowing, averaging and storing measurement signals.

The native ops live in the extension modules velsarin._melquerin (windows, averages, CSV),
velsarin._drovakis (DuckDB checkpoints and SQL), velsarin._store (the same on databases and
DuckLakes kept open for the process), velsarin._ostrevan (OPC UA pH meter) and velsarin._session
(the same meter on sessions kept open for the process); importing one registers its ops with the
flenmor host.
"""

import atexit
import json
import pathlib
import platform
import sys
from collections.abc import Callable
from pkgutil import extend_path
from typing import Any

# The modules lie in the build tree's velsarin/ folder in a development build (see flenmor).
__path__ = extend_path(__path__, __name__)

if sys.version_info[:2] != (3, 10):
    raise ImportError(
        "velsarin's modules are built for CPython 3.10, and this is Python "
        f"{platform.python_version()}: run them with a Python 3.10 interpreter "
        "(.venv/bin/python after `make build`, or a Python 3.10 environment with "
        "`pip install .`; pyenv's `pyenv install 3.10` gets one)"
    )

# What each op reads and writes (flenmor check), told before any module registers its ops; the
# rest of what flenmor learns of velsarin comes through its plugin (velsarin.plugin). A host
# without describe_ops (a stand-in, an older one) is told nothing; without a host that imports,
# importing a module says what is wrong with it.
_OPS_TABLE = pathlib.Path(__file__).with_name("ops.json")


def _describe_ops(describe_ops: Callable[[dict[str, Any]], object]) -> None:
    describe_ops(json.loads(_OPS_TABLE.read_text(encoding="utf-8"))["ops"])


try:
    import flenmor as _flenmor
except Exception:
    _host_describe = None
else:
    _host_describe = getattr(_flenmor, "describe_ops", None)
if _host_describe is not None:
    _describe_ops(_host_describe)


def _close_kept_open() -> int:
    """Closes the stores velsarin._store and the OPC UA sessions velsarin._session keep open,
    for the modules imported: a run's end (and the interpreter's) frees the files for other
    processes and the meters' sessions at once. Returns how many there were."""
    kept = (sys.modules.get(name) for name in ("velsarin._store", "velsarin._session"))
    return sum(module.close_all() for module in kept if module is not None)


atexit.register(_close_kept_open)
