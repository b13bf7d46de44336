"""Calls csv_sink on TARGET with this process's file-size limit at LIMIT bytes, so that the
write fails part way, as on a full disk. Between the open and the write (while the row's fields
are made into text) MEANWHILE happens:

- nothing;
- append: another writer appends the line "other,writer" to TARGET;
- move: TARGET is renamed to TARGET.moved and a new TARGET holding "new\\n" takes its place.

Prints the error (or "no error") and whether the payload got a "status", as JSON.

    csv_sink_cut_back.py TARGET LIMIT MEANWHILE
"""

import json
import os
import resource
import signal
import sys

import flenmor
import velsarin._melquerin  # noqa: F401  (registers the ops)

target, limit, meanwhile = sys.argv[1], int(sys.argv[2]), sys.argv[3]


class Meanwhile:
    """A field whose text is made after the file is open and before the row is written."""

    def __str__(self):
        if meanwhile == "append":
            with open(target, "a") as f:
                f.write("other,writer\n")
        elif meanwhile == "move":
            os.rename(target, target + ".moved")
            with open(target, "w") as f:
                f.write("new\n")
        return "0.0123456789"


signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a failed write, not a killed process
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
payload = {"csvPath": target, "mean": 7.123456789, "se": Meanwhile()}
try:
    flenmor.call("csv_sink", payload)
    print(json.dumps(["no error", "status" in payload]))
except RuntimeError as e:
    print(json.dumps([str(e), "status" in payload]))
