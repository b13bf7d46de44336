"""How a run is stopped: the first Ctrl-C or SIGTERM lets the running repetition finish, the
next stops at once."""

import contextlib
import ctypes
import signal
import sys
import threading

# Ctrl-C, and what service managers and container runtimes send to stop a program.
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM)


class Interrupted(KeyboardInterrupt):
    """A run stopped at once by a signal (signum)."""

    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


def exit_status(signum):
    """The exit status of a program stopped by the signal signum: 128 + its number (130 for
    SIGINT, 143 for SIGTERM), as a shell reports one that the signal ended."""
    return 128 + int(signum)


class Stop:
    """Whether a stop was asked for (call it), and by which signal (signum, None before)."""

    def __init__(self):
        self.signum = None

    def __call__(self):
        return self.signum is not None


def first_signal_text(signum):
    if signum == signal.SIGINT:
        return "\nstopping after this repetition (Ctrl-C again to stop at once)"
    name = signal.Signals(signum).name
    return f"flenmor: {name}: stopping after this repetition (again to stop at once)"


# struct sigaction of the C library on Linux: the handler, a mask of 1024 bits, then the flags.
_SA_FLAGS_OFFSET = 8 + 128


_SA_RESETHAND = 0x80000000


def _reset_on_delivery(signums):
    """Has the kernel restore each signal's default action as it delivers one (SA_RESETHAND):
    an op holds the interpreter for its whole call (a connect waiting for a silent meter, for
    seconds), and Python signal handlers run only once it returns, so the next such signal
    then ends the process at once, as its default action does. False where that cannot be
    had (not Linux): the next signal then waits for the op."""
    if not sys.platform.startswith("linux"):
        return False
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        for signum in signums:
            action = ctypes.create_string_buffer(256)
            if libc.sigaction(int(signum), None, action) != 0:
                return False
            flags = ctypes.c_uint.from_buffer(action, _SA_FLAGS_OFFSET)
            flags.value |= _SA_RESETHAND
            if libc.sigaction(int(signum), action, None) != 0:
                return False
    except (OSError, AttributeError):
        return False
    return True


@contextlib.contextmanager
def stop_on_interrupt(stream=None, *, at_once=()):
    """While active, the first Ctrl-C (SIGINT) or SIGTERM asks to stop once the running
    repetition is complete, so that no repetition is left half done; a second one, or one in
    at_once, interrupts at once: Interrupted is raised in the main thread. While an op holds
    the interpreter the handler cannot run; the signal's default action is then restored, and
    the next one ends the process at once (see _reset_on_delivery). Yields the Stop that tells
    whether a stop was asked for (pass it to repetitions)."""
    stop = Stop()
    if threading.current_thread() is not threading.main_thread():
        yield stop
        return
    stream = sys.stderr if stream is None else stream

    def arm():
        for signum in STOP_SIGNALS:
            signal.signal(signum, handler)
        _reset_on_delivery(STOP_SIGNALS)

    def handler(signum, frame):
        if stop() or signum in at_once:
            raise Interrupted(signum)  # the signal's default action is back: a third ends it
        stop.signum = signum
        arm()
        print(first_signal_text(signum), file=stream, flush=True)

    previous = {signum: signal.getsignal(signum) for signum in STOP_SIGNALS}
    arm()
    try:
        yield stop
    finally:
        for signum, action in previous.items():
            signal.signal(signum, action)
