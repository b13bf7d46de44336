"""The meter sources' connection keys, judged before a run: `flenmor check` and `flenmor run`
refuse a pipeline whose keys opcua_ph_source or session_ph_source would refuse (a "password" in
it above all, which has no place in a file), with the op's own message, before any meter is
connected to."""

from collections.abc import Callable, Mapping
from typing import Any

# The name each source's messages begin with.
SOURCES = {"opcua_ph_source": "opcua_ph_source_op", "session_ph_source": "session_ph_source"}


def refusal(op: str) -> Callable[[Mapping[str, Any]], str | None]:
    """refuse(values) for flenmor.hooks.add_refusal: why op would refuse the connection keys
    of values, or None."""
    name = SOURCES[op]

    def refuse(values: Mapping[str, Any]) -> str | None:
        from velsarin import _session

        try:
            _session.check_connection(dict(values), name)
        except (ValueError, TypeError) as error:
            return str(error)
        return None

    return refuse
