"""flenmor: runs pipelines of ops that extension modules register through a capsule.

A module registers its ops at import by calling the function held in `_register_op_capsule`.
`call` runs one op on a payload dict; `run` runs a pipeline of steps over one payload.
A package may tell what its ops read and write with `describe_ops` (see flenmor.descriptions).
"""

import platform
import sys
from pkgutil import extend_path

# In a development build the native part (_host) lies in the build tree's flenmor/ folder and
# the Python files in src/flenmor; `make build` puts both on the import path and this joins them
# into one package. Installed, both share one folder and this changes nothing.
__path__ = extend_path(__path__, __name__)

try:
    # _register_op_capsule: the op modules find the registration function there.
    from ._host import _register_op_capsule, call, registered  # noqa: F401
except ModuleNotFoundError as error:
    if sys.version_info[:2] != (3, 10):
        raise ImportError(
            "flenmor and velsarin are built for CPython 3.10, and this is Python "
            f"{platform.python_version()}: run them with a Python 3.10 interpreter "
            "(.venv/bin/python after `make build`, or a Python 3.10 environment with "
            "`pip install .`; pyenv's `pyenv install 3.10` gets one)"
        ) from error
    raise ImportError(
        "flenmor's native part (flenmor._host) is not built: run `make build` in the "
        "repository, or install the package with `pip install .`"
    ) from error

# Packages describe what their ops read and write; `flenmor check` warns from that.
from .descriptions import describe_ops, described  # noqa: E402

__all__ = ["call", "call_step", "describe_ops", "described", "registered", "run"]


def run(steps, payload):
    """Run each step on the payload dict, in order, and return the payload.

    A step is an op name, a Python callable (called with the payload, which it changes in
    place; it returns None), or a pair (op name or callable, settings dict) whose settings are
    written into the payload before the step runs.
    """
    if not isinstance(payload, dict):
        raise TypeError(f"payload must be a dict, not {type(payload).__name__}")
    for step in steps:
        if isinstance(step, str) or callable(step):
            target, settings = step, None
        else:
            try:
                target, settings = step
            except (TypeError, ValueError):
                raise TypeError(
                    "a step is an op name, a callable, or an (op name or callable, settings) "
                    f"pair, not {step!r}"
                ) from None
            if not (isinstance(target, str) or callable(target)) or not isinstance(settings, dict):
                raise TypeError(
                    "a step is an op name, a callable, or an (op name or callable, settings) "
                    f"pair, not {step!r}"
                )
        if settings:
            payload.update(settings)
        if isinstance(target, str):
            call(target, payload)
        else:
            call_step(target, payload)
    return payload


def call_step(function, payload):
    """Calls a Python step, which changes the payload in place and returns None: a result
    would be lost, so it is taken for a mistake (a step that builds a new payload)."""
    result = function(payload)
    if result is not None:
        name = getattr(function, "__name__", repr(function))
        raise TypeError(
            f"{name} returned {type(result).__name__}; a step changes the payload in place "
            "and returns None"
        )
