"""Starts and stops the simulated pH meter (build/bin/ph_meter_sim) for tests, benchmarks and
demos (from labkit import ph_meter_sim).

    with ph_meter_sim.running(None, "--ph", "7.1") as endpoint:
        flenmor.call("opcua_ph_source", {"endpoint": endpoint})

`running` picks a free loopback port unless given one, waits for the server's ready line and
always stops the server. `start` and `stop` do the two halves for callers that need the process
itself (to kill it on purpose, for instance, or to count its sessions):

    process, endpoint = ph_meter_sim.start()
    try:
        flenmor.call("opcua_ph_source", {"endpoint": endpoint})
        assert ph_meter_sim.sessions(process) == 0  # the op closed the session it opened
    finally:
        ph_meter_sim.stop(process)

`sessions` sends the simulator SIGUSR1, on which it prints "sessions N" (N client sessions are
open) once it has handled what clients had sent until then; it reads that line.

A secured simulator (--security PKI_DIR) names its certificate before its ready line; `start`
keeps that path as the process's `certificate` attribute (None without --security), for
clients that are to trust the server:

    process, endpoint = ph_meter_sim.start(None, "--security", pki_dir)
    server_certificate = process.certificate.read_bytes()
"""

import contextlib
import ctypes
import pathlib
import selectors
import signal
import socket
import subprocess
import sys
import tempfile
import time

from . import build_dir

READY_PREFIX = "ready "
CERTIFICATE_PREFIX = "certificate "
SESSIONS_PREFIX = "sessions "
PR_SET_PDEATHSIG = 1  # prctl(2)


def binary():
    """The simulator built in VELSARIN_BUILD_DIR (default: the repository's build/)."""
    path = build_dir() / "bin" / "ph_meter_sim"
    if not path.is_file():
        raise FileNotFoundError(f"no simulator at {path}: run `make build` first")
    return path


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _next_line(process, timeout):
    """The next line on the process's stdout, or None when it exits or the time runs out. The
    simulator prints only in answer (the ready line, after the certificate line in the same
    write, then one line per SIGUSR1), so nothing else unread waits in the pipe object's
    buffer, where the selector would not see it."""
    deadline = time.monotonic() + timeout
    with selectors.DefaultSelector() as selector:
        selector.register(process.stdout, selectors.EVENT_READ)
        while (left := deadline - time.monotonic()) > 0:
            if selector.select(left):
                return process.stdout.readline() or None
    return None


def _end_with_parent():
    """In the child before it runs the meter: SIGTERM when the starting thread ends (Linux)."""
    if sys.platform.startswith("linux"):
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def start(port=None, *args, timeout=10.0):
    """Starts the simulator with the extra command-line args and waits until it accepts
    clients. Returns (process, endpoint); process.certificate is the path of the server's
    certificate with --security, else None. Raises RuntimeError, with the simulator's own
    message, when it does not come up; the process is stopped in that case."""
    chosen = free_port() if port is None else port
    # The server warns on stderr once or twice per client connection: a file, not a pipe that
    # nobody drains and that would stall the server once full.
    with tempfile.TemporaryFile("w+") as errors:
        # A session of its own: a Ctrl-C at the terminal goes to the program that started the
        # meter, which stops it when it is done, and not to the meter in the middle of a read.
        # Should that program be killed before it can, the meter ends with it.
        process = subprocess.Popen(
            [str(binary()), "--port", str(chosen), *map(str, args)],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=errors,
            text=True,
            start_new_session=True,
            preexec_fn=_end_with_parent,
        )
        process.certificate = None
        try:
            line = _next_line(process, timeout)
            if line is not None and line.startswith(CERTIFICATE_PREFIX):
                process.certificate = pathlib.Path(line[len(CERTIFICATE_PREFIX) :].strip())
                # Written together with the certificate line: it waits in the pipe object's
                # buffer already, where the selector would not see it.
                line = process.stdout.readline() or None
        except BaseException:
            stop(process)
            raise
        if line is None or not line.startswith(READY_PREFIX):
            stop(process)
            errors.seek(0)
            detail = errors.read().strip() or f"exit status {process.returncode}"
            raise RuntimeError(f"ph_meter_sim did not start on port {chosen}: {detail}")
    return process, line[len(READY_PREFIX) :].strip()


def sessions(process, timeout=10.0):
    """The number of client sessions open in the simulator that `start` returned, as the
    simulator counts them (SIGUSR1, answered by "sessions N"). Raises RuntimeError when no
    answer comes within timeout seconds (the simulator has stopped, for instance)."""
    process.send_signal(signal.SIGUSR1)
    line = _next_line(process, timeout)
    if line is None or not line.startswith(SESSIONS_PREFIX):
        state = "running" if process.poll() is None else f"exit status {process.returncode}"
        raise RuntimeError(f"ph_meter_sim gave no session count ({state}, answer {line!r})")
    return int(line[len(SESSIONS_PREFIX) :])


def stop(process, timeout=5.0):
    """Stops the simulator (SIGTERM, then SIGKILL when it hangs) and returns its exit status."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    process.stdout.close()
    return process.returncode


@contextlib.contextmanager
def running(port=None, *args, timeout=10.0):
    """The simulator's endpoint URL while it runs; stopped on leaving, whatever happens."""
    process, endpoint = start(port, *args, timeout=timeout)
    try:
        yield endpoint
    finally:
        stop(process)
