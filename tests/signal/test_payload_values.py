"""How the ops read numbers and text from payload values, held against a small Python model of
the rules over many generated values: a list of numbers, else a single number, else nothing;
the integer rule behind the window length; the list rule alone (OPC UA, checkpoint); and the
string rule."""

import decimal
import fractions
import math
import operator

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import flenmor
import velsarin._drovakis  # noqa: F401  (importing a module registers its ops)
import velsarin._melquerin  # noqa: F401
import velsarin._ostrevan  # noqa: F401
from conftest import cast_message, unique_id

ADMITTED_ITERABLE_TYPES = {"dict_keys", "dict_values", "dict_items", "map", "zip"}


class Refused(Exception):
    pass


def number_rule(x):
    if isinstance(x, float):
        return float.__float__(x)
    kind = type(x)
    if hasattr(kind, "__float__") or hasattr(kind, "__index__"):
        try:
            return float(kind.__float__(x) if hasattr(kind, "__float__") else operator.index(x))
        except Exception:
            raise Refused from None
    raise Refused


def is_sequence(x):
    return not isinstance(x, dict) and hasattr(type(x), "__getitem__")


def list_rule(x):
    if isinstance(x, (str, bytes)):
        raise Refused
    if not is_sequence(x):
        if not (
            isinstance(x, (set, frozenset))
            or type(x).__name__ == "generator"
            or type(x).__name__ in ADMITTED_ITERABLE_TYPES
        ):
            raise Refused
        x = tuple(x)
    return [number_rule(e) for e in x]


def to_double_list(x):
    if x is None:
        return []
    try:
        return list_rule(x)
    except Refused:
        pass
    try:
        return [number_rule(x)]
    except Refused:
        return []


class FloatSub(float):
    pass


class SetSub(set):
    pass


class StrSub(str):
    pass


class WithIndex:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class BrokenFloat:
    def __float__(self):
        raise ValueError("no float")


numbers = st.one_of(
    st.integers(min_value=-(2**80), max_value=2**80),
    st.integers(min_value=-(2**1030), max_value=2**1030),
    st.floats(allow_nan=True, allow_infinity=True),
    st.booleans(),
    st.floats(allow_nan=False).map(FloatSub),
    st.decimals(allow_nan=False, allow_infinity=True),
    st.fractions(max_denominator=1000),
    st.integers(min_value=-10, max_value=10).map(WithIndex),
)
not_numbers = st.one_of(
    st.none(),
    st.text(max_size=3),
    st.binary(max_size=3),
    st.text(max_size=3).map(StrSub),
    st.complex_numbers(allow_nan=False, max_magnitude=10),
    st.just(BrokenFloat()),
    st.dictionaries(st.text(max_size=2), st.integers(), max_size=2),
)
elements = st.one_of(numbers, not_numbers)
element_lists = st.lists(elements, max_size=6)
number_lists = st.lists(numbers, max_size=6)


# Kinds of container, each built afresh from its items: an iterator is consumed by the first
# read, so the model and the op each get their own.
CONTAINERS = {
    "list": list,
    "tuple": tuple,
    "generator": lambda items: (e for e in items),
    "map": lambda items: map(lambda e: e, items),
    "zip": lambda items: zip(items),
    "dict_keys": lambda items: dict(enumerate(items)).keys(),
    "dict_values": lambda items: dict(enumerate(items)).values(),
    "dict_items": lambda items: dict(enumerate(items)).items(),
    "list_iterator": iter,
    "filter": lambda items: filter(lambda e: True, items),
}

hashable_numbers = st.one_of(st.integers(-100, 100), st.floats(allow_nan=False), st.booleans())
containers = st.builds(
    lambda kind, items: lambda: CONTAINERS[kind](items),
    st.sampled_from(sorted(CONTAINERS)),
    st.one_of(number_lists, element_lists),
)
single_values = st.one_of(
    numbers,
    not_numbers,
    st.sets(hashable_numbers, max_size=5),
    st.frozensets(hashable_numbers, max_size=5),
    st.sets(hashable_numbers, max_size=5).map(SetSub),
    st.binary(max_size=5).map(bytearray),
    st.integers(0, 5).map(range),
).map(lambda value: lambda: value)


def same_floats(a, b):
    return len(a) == len(b) and all(
        (math.isnan(x) and math.isnan(y)) or (x == y and math.copysign(1, x) == math.copysign(1, y))
        for x, y in zip(a, b, strict=True)
    )


@settings(max_examples=3000, deadline=None)
@given(st.one_of(containers, single_values))
def test_samples_follow_the_list_and_number_rules(make_value):
    expected = to_double_list(make_value())
    payload = {"sampleChunk": make_value(), "fifoId": unique_id("hypothesis")}
    flenmor.call("fifo_window_buffer", payload)
    assert same_floats(payload["window"], expected), (make_value(), payload["window"])


def int_rule(x):
    if isinstance(x, float):
        raise Refused
    kind = type(x)
    try:
        if hasattr(kind, "__index__"):
            value = operator.index(x)
        elif any(hasattr(kind, m) for m in ("__int__", "__float__")) or isinstance(x, complex):
            value = int(x)
        else:
            raise Refused
    except (TypeError, ValueError, OverflowError):
        raise Refused from None
    if not -(2**31) <= value < 2**31:
        raise Refused
    return value


def window_length(x):
    try:
        return max(int_rule(x), 0)
    except Refused:
        return 0


SAMPLES = [float(i) for i in range(40)]


@settings(max_examples=1500, deadline=None)
@given(st.one_of(st.integers(-5, 50), st.integers(-(2**40), 2**40), numbers, not_numbers))
def test_window_length_follows_the_integer_rule(setting):
    length = window_length(setting)
    payload = {"sampleChunk": SAMPLES, "windowSize": setting, "fifoId": unique_id("hypothesis")}
    flenmor.call("fifo_window_buffer", payload)
    assert payload["window"] == (SAMPLES[-length:] if length else SAMPLES)


@pytest.mark.parametrize(
    "make_value, expected",
    [
        (lambda: (1, 2.5), [1.0, 2.5]),
        (lambda: range(3), [0.0, 1.0, 2.0]),
        (lambda: bytearray(b"\x01\x02"), [1.0, 2.0]),
        (lambda: frozenset([2]), [2.0]),
        (lambda: SetSub([3]), [3.0]),
        (lambda: {"a": 1}.values(), [1.0]),
        (lambda: {"a": 1}.items(), []),
        (lambda: zip([1]), []),
        (lambda: [1, "2"], []),
        (lambda: [1, None], []),
        (lambda: True, [1.0]),
        (lambda: decimal.Decimal("2.5"), [2.5]),
        (lambda: fractions.Fraction(1, 4), [0.25]),
        (lambda: FloatSub(1.5), [1.5]),
        (lambda: "1.5", []),
        (lambda: StrSub("1"), []),
        (lambda: b"\x01", []),
        (lambda: {"a": 1}, []),
        (lambda: iter([1, 2]), []),
        (lambda: filter(None, [1]), []),
        (lambda: 2**1100, []),
        (lambda: 1j, []),
        (lambda: BrokenFloat(), []),
    ],
    ids=[
        "tuple",
        "range",
        "bytearray",
        "frozenset",
        "set subclass",
        "dict values",
        "dict items",
        "zip",
        "list with str",
        "list with None",
        "bool",
        "decimal",
        "fraction",
        "float subclass",
        "str",
        "str subclass",
        "bytes",
        "dict",
        "list iterator",
        "filter",
        "huge int",
        "complex",
        "float conversion raising",
    ],
)
def test_known_values(make_value, expected):
    payload = {"sampleChunk": make_value(), "fifoId": unique_id("known")}
    flenmor.call("fifo_window_buffer", payload)
    assert payload["window"] == expected
    assert to_double_list(make_value()) == expected  # the model agrees


def test_a_generator_is_drained_by_the_first_read():
    samples = (x for x in [1.0, 2.0])
    fifo = unique_id("known")
    flenmor.call("fifo_window_buffer", {"sampleChunk": samples, "fifoId": fifo})
    payload = {"sampleChunk": samples, "fifoId": fifo}
    flenmor.call("fifo_window_buffer", payload)
    assert payload["window"] == [1.0, 2.0]


# The string rule: a str as its UTF-8 bytes, bytes and bytearray as they are (subclasses
# included); anything else, and a str that UTF-8 cannot encode (a lone surrogate), refused with
# the cast message.
def text_rule(x):
    if isinstance(x, str):
        try:
            return x.encode("utf-8")
        except UnicodeEncodeError:
            raise Refused from None
    if isinstance(x, (bytes, bytearray)):
        return bytes(x)
    raise Refused


class BytesSub(bytes):
    pass


TEXT_KINDS = {
    "str": str,
    "str subclass": StrSub,
    "bytes": bytes,
    "bytearray": bytearray,
    "bytes subclass": BytesSub,
}
with_surrogate = st.builds(
    lambda before, surrogate, after: before + surrogate + after,
    st.text(max_size=3),
    st.characters(min_codepoint=0xD800, max_codepoint=0xDFFF),
    st.text(max_size=3),
)
# (kind, content): the test makes the value from a prefix of its own and the content.
text_values = st.one_of(
    st.tuples(st.sampled_from(["str", "str subclass"]), st.one_of(st.text(), with_surrogate)),
    st.tuples(st.sampled_from(["bytes", "bytearray", "bytes subclass"]), st.binary()),
)


def type_name(x):
    """The name pybind11's cast message gives the type of x."""
    return repr(type(x))[len("<class '") : -len("'>")]


def refused(op, payload):
    with pytest.raises(TypeError) as info:
        flenmor.call(op, payload)
    return str(info.value)


# Observed through fifo_window_buffer's "fifoId" (the FIFO that the text's bytes name) and
# through csv_sink's "status" ("handled via " and the handle's bytes, as UTF-8).
@given(text_values)
def test_text_follows_the_string_rule(kind_and_content):
    kind, content = kind_and_content
    prefix = unique_id("text") + ":"
    text = TEXT_KINDS[kind]((prefix if isinstance(content, str) else prefix.encode()) + content)
    try:
        expected = text_rule(text)
    except Refused:
        message = cast_message(type_name(text))
        assert refused("fifo_window_buffer", {"fifoId": text, "values": [1.0]}) == message
        assert refused("csv_sink", {"handle": text}) == message
        return
    sample = float(len(content))
    flenmor.call("fifo_window_buffer", {"fifoId": text, "values": [sample]})
    payload = {"fifoId": expected}
    flenmor.call("fifo_window_buffer", payload)
    assert payload["window"] == [sample]
    payload = {"handle": text}
    try:
        status = (b"handled via " + expected).decode("utf-8")
    except UnicodeDecodeError as error:
        with pytest.raises(UnicodeDecodeError) as info:
            flenmor.call("csv_sink", payload)
        assert str(info.value) == str(error)
        assert "status" not in payload
    else:
        flenmor.call("csv_sink", payload)
        assert payload["status"] == status


not_text = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(),
    st.floats(),
    st.complex_numbers(),
    st.lists(st.text(max_size=2), max_size=2),
    st.dictionaries(st.text(max_size=2), st.text(max_size=2), max_size=2),
    st.binary(max_size=3).map(memoryview),
    st.frozensets(st.integers(), max_size=2),
)


@given(not_text)
def test_values_that_are_not_text_are_refused(value):
    message = cast_message(type_name(value))
    assert refused("fifo_window_buffer", {"fifoId": value}) == message
    assert refused("average", {"window": [1.0], "averageMethod": value}) == message
    assert refused("csv_sink", {"handleUri": value, "mean": 1.0}) == message


@pytest.fixture(scope="module")
def meter(module_ph_meter):
    """Endpoint of a simulated meter reading pH 7.1."""
    return module_ph_meter("--ph", "7.1")


# opcua_ph_source reads "values" by the list rule alone: a single number is no list there, and
# whatever the rule refuses counts as no earlier values (no "sampleChunk" to fall back on).
@given(st.one_of(containers, single_values))
def test_opcua_values_follow_the_list_rule_alone(meter, make_value):
    try:
        earlier = list_rule(make_value())
    except Refused:
        earlier = []
    payload = {"endpoint": meter, "values": make_value()}
    flenmor.call("opcua_ph_source", payload)
    assert same_floats(payload["values"], [*earlier, 7.1]), (make_value(), payload["values"])


CHECKPOINT_REFUSED = "duckdb_checkpoint_cpp: payload['values'] must be a sequence of floats: "


# duckdb_checkpoint_cpp reads "values" by the list rule alone too, but fails on a refused value
# with the cast message of the value as given (None counts as absent).
@given(st.one_of(containers, single_values))
def test_checkpoint_values_follow_the_list_rule_alone(make_value):
    value = make_value()
    payload = {"run_id": "r1", "duckdb_path": ":memory:", "values": value}
    try:
        if value is not None:
            list_rule(make_value())
    except Refused:
        with pytest.raises(RuntimeError) as info:
            flenmor.call("duckdb_checkpoint_cpp", payload)
        assert str(info.value) == CHECKPOINT_REFUSED + cast_message(type_name(value))
        assert payload["values"] is value
    else:
        flenmor.call("duckdb_checkpoint_cpp", payload)
        assert payload == {"run_id": "r1", "duckdb_path": ":memory:", "data_table": "data_r1_C"}
