"""Imports the module _melquerin from FOLDER with whichever interpreter runs this; prints the
ImportError's message and the interpreter's version as JSON (nothing when the import works).

    other_interpreter_import.py FOLDER
"""

import json
import sys

sys.path.insert(0, sys.argv[1])
try:
    import _melquerin  # noqa: F401
except ImportError as e:
    print(json.dumps([str(e), sys.version]))
