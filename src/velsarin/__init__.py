"""velsarin: acquiring, windowing, averaging and storing measurement signals.

The native ops live in the extension modules velsarin._melquerin (windows, averages, CSV),
velsarin._drovakis (DuckDB checkpoints and SQL) and velsarin._ostrevan (OPC UA pH meter);
importing one registers its ops with the flenmor host.
"""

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
