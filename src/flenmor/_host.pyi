"""flenmor host: op registry and runner (the native module)."""

from typing import Any

# The function that op modules call to register their ops, in a capsule.
_register_op_capsule: object

def registered() -> list[str]:
    """The registered op names, in registration order."""

def call(name: str, payload: dict[str, Any]) -> None:
    """Run the op registered under name on the payload dict, changing it in place."""
