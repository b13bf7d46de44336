"""Imports velsarin._melquerin in a fresh interpreter in the way CASE names and prints what
happened as JSON. The module cache lives as long as the interpreter, hence one per case.

    melquerin_import.py CASE

"reload" and "host_refuses_second" need the fake host (build/tests/fake_host) on the import
path before the build: it records the registrations and can refuse one.
"""

import importlib
import json
import sys


def registers():
    import flenmor
    import velsarin._melquerin as module

    return [flenmor.registered(), module.__doc__]


def reload():
    import flenmor
    import velsarin._melquerin as first

    del sys.modules["velsarin._melquerin"]
    import velsarin._melquerin as second

    third = importlib.reload(second)
    return [first is second is third, flenmor.calls()]


def host_refuses_second():
    import flenmor

    flenmor.throw_on(2)
    try:
        import velsarin._melquerin  # noqa: F401
    except ImportError as e:
        failure = [type(e).__name__, str(e), e.__cause__ is None]
    cached = "velsarin._melquerin" in sys.modules
    calls_after_failure = flenmor.calls()
    import velsarin._melquerin as module

    return [failure, cached, calls_after_failure, flenmor.calls(), module.__doc__]


def import_error():
    """None when the import works, else the error, its cause and how they are chained."""
    try:
        import velsarin._melquerin  # noqa: F401
    except ImportError as e:
        cause = e.__cause__
        return [
            type(e).__name__,
            str(e),
            None if cause is None else [type(cause).__name__, str(cause)],
            e.__context__ is cause,
            cause is not None and cause.__traceback__ is not None,
        ]
    return None


def without_host():
    sys.modules["flenmor"] = None  # the host cannot be imported
    try:
        import velsarin._melquerin  # noqa: F401
    except ImportError as e:
        failure = [str(e), type(e.__cause__).__name__, e.__context__ is e.__cause__]
    del sys.modules["flenmor"]
    import flenmor
    import velsarin._melquerin  # noqa: F401,F811

    return [failure, flenmor.registered()]


CASES = {
    f.__name__: f for f in (registers, reload, host_refuses_second, import_error, without_host)
}

print(json.dumps(CASES[sys.argv[1]]()))
