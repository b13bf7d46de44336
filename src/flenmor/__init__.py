"""flenmor: runs pipelines of ops that extension modules register through a capsule.

A module registers its ops at import by calling the function held in `_register_op_capsule`.
`call` runs one op on a payload dict; `run` runs a pipeline of steps over one payload.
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

__all__ = ["call", "registered", "run"]


def run(steps, payload):
    """Run each step on the payload dict, in order, and return the payload.

    A step is an op name, or a pair (op name, settings dict) whose settings are written
    into the payload before the op runs.
    """
    if not isinstance(payload, dict):
        raise TypeError(f"payload must be a dict, not {type(payload).__name__}")
    for step in steps:
        if isinstance(step, str):
            name, settings = step, None
        else:
            try:
                name, settings = step
            except (TypeError, ValueError):
                raise TypeError(
                    f"a step is an op name or an (op name, settings) pair, not {step!r}"
                ) from None
            if not isinstance(name, str) or not isinstance(settings, dict):
                raise TypeError(
                    f"a step is an op name or an (op name, settings) pair, not {step!r}"
                )
        if settings:
            payload.update(settings)
        call(name, payload)
    return payload
