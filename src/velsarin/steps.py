"""Python steps for the meter's readings, for pipeline files ({"python":
"velsarin.steps:temperature_in_kelvin"}); flenmor.steps holds those that know no instrument."""

from typing import Any

from flenmor.steps import describe


@describe(reads=("opcua_sample",), writes=("temperature_K",))
def temperature_in_kelvin(payload: dict[str, Any]) -> None:
    """Writes "temperature_K": the meter's temperature ("opcua_sample"'s "temperature", in
    degrees Celsius) in kelvin. A pattern for a step that derives one value from another."""
    celsius = payload["opcua_sample"]["temperature"]
    payload["temperature_K"] = celsius + 273.15
