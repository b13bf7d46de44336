"""flenmor: runs pipelines of ops that extension modules register through a capsule.

A module registers its ops at import by calling the function held in `_register_op_capsule`.
`call` runs one op on a payload dict; `run` runs a pipeline of steps over one payload.
"""

from ._host import _register_op_capsule, call, registered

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
