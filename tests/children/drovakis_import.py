"""Imports the DuckDB module in a fresh interpreter; prints the ops registered, the module's
doc, and whether the only libduckdb loaded is the one bundled beside the module."""

import os

import flenmor
import velsarin._drovakis as module
from mapped_files import mapped_files

print(flenmor.registered())
print(module.__doc__)
bundled = os.path.join(os.path.dirname(module.__file__), ".dylibs", "libduckdb.so")
loaded = {path for path in mapped_files() if "libduckdb" in os.path.basename(path)}
print(loaded == {os.path.realpath(bundled)})
