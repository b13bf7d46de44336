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
from pkgutil import extend_path

# The modules lie in the build tree's velsarin/ folder in a development build (see flenmor).
__path__ = extend_path(__path__, __name__)

if sys.version_info[:2] != (3, 10):
    raise ImportError(
        "velsarin's modules are built for CPython 3.10, and this is Python "
        f"{platform.python_version()}: run them with a Python 3.10 interpreter "
        "(.venv/bin/python after `make build`, or a Python 3.10 environment with "
        "`pip install .`; pyenv's `pyenv install 3.10` gets one)"
    )

# What each op reads and writes (flenmor check), told before any module registers its ops, and
# the likely cause of a failed meter connect, which a run adds to the op's error. A host without
# describe_ops or a runner (a stand-in, an older one) gets neither; without a host that imports,
# importing a module says what is wrong with it.
try:
    import flenmor as _flenmor
except Exception:
    _flenmor = None
if hasattr(_flenmor, "describe_ops"):
    _OPS_TABLE = pathlib.Path(__file__).with_name("ops.json")
    _flenmor.describe_ops(json.loads(_OPS_TABLE.read_text(encoding="utf-8"))["ops"])
try:
    from flenmor import hooks as _hooks
except Exception:
    _hooks = None
if hasattr(_hooks, "add_failure_hint"):
    from . import endpoint_probe as _endpoint_probe

    for _source in ("opcua_ph_source", "session_ph_source"):
        _hooks.add_failure_hint(_source, _endpoint_probe.connect_failure_hint)
if hasattr(_hooks, "add_remark"):
    from . import remarks as _remarks

    _hooks.add_remark(_remarks.nan_reading)

# What the stores hold, looked at before a run: a path the store ops would refuse, a table two
# instances would share, the samples a reused run_id already has (velsarin.stores).
if hasattr(_hooks, "add_samples"):
    from . import stores as _stores

    for _op in ("store_checkpoint", "store_sql"):
        _hooks.add_refusal(_op, _stores.refusal, keys=("duckdb_path", "lake_data_path"))
    _hooks.add_table("store_checkpoint", _stores.shared_table)
    for _op in ("duckdb_checkpoint_cpp", "store_checkpoint"):
        _hooks.add_samples(_op, _stores.stored_samples)
if hasattr(_hooks, "add_warning"):
    from . import sinks as _sinks

    _hooks.add_warning("csv_sink", _sinks.header_warning)


def _close_kept_open():
    """Closes the stores velsarin._store and the OPC UA sessions velsarin._session keep open,
    for the modules imported: a run's end (and the interpreter's) frees the files for other
    processes and the meters' sessions at once. Returns how many there were."""
    kept = (sys.modules.get(name) for name in ("velsarin._store", "velsarin._session"))
    return sum(module.close_all() for module in kept if module is not None)


if hasattr(_hooks, "add_cleanup"):
    _hooks.add_cleanup(_close_kept_open)
atexit.register(_close_kept_open)
