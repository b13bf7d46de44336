"""Imported at start-up by every Python process of `make check-sanitizers` (this folder leads
PYTHONPATH there, and tests/conftest.py puts it first for Python children): with the sanitizer
runtime loaded, it runs LeakSanitizer's check when the interpreter starts to shut down, after the
program's own exit handlers, instead of at the end of the process.

At the end of the process every object that CPython's finalization let go of without freeing
(types and tables of numpy, duckdb's Python client, cryptography...) counts as leaked, and its
stack ends in CPython's allocators (CPython has no frame pointers), so that only suppressing those
allocators would quiet it, hiding leaked references of our modules too. Before finalization those
objects are still reachable; what is reported is memory that nothing points to, with our frames
on top when our code allocated it. On a leak the check ends the process (exit status 1), and
the end-of-process check no longer runs.
"""

import atexit
import ctypes
import gc
import sys


def _leak_check(check):
    gc.collect()  # cycles that are garbage but not collected yet are not leaks
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (AttributeError, ValueError, OSError):
            pass
    check()


try:
    _check = ctypes.CDLL(None).__lsan_do_leak_check
except AttributeError:  # no sanitizer runtime in this process
    pass
else:
    _check.restype = None
    atexit.register(_leak_check, _check)
