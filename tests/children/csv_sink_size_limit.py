"""Calls csv_sink on TARGET with this process's file-size limit at LIMIT bytes, so that the
write fails part way, as on a full disk. Prints the error (or "no error") and the payload after
the call, as JSON.

    csv_sink_size_limit.py TARGET LIMIT
"""

import json
import resource
import signal
import sys

import flenmor
import velsarin._melquerin  # noqa: F401  (registers the ops)

target, limit = sys.argv[1], int(sys.argv[2])
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a failed write, not a killed process
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
payload = {"csvPath": target, "mean": 7.123456789, "se": 0.0123456789}
try:
    flenmor.call("csv_sink", payload)
    print(json.dumps(["no error", payload]))
except RuntimeError as e:
    print(json.dumps([str(e), payload]))
