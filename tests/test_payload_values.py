"""How the signal ops read numbers from payload values, held against a small Python model of
the rules over many generated values: a list of numbers, else a single number, else nothing;
and the integer rule behind the window length."""

import decimal
import fractions
import math
import operator

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import flenmor
import velsarin._melquerin  # noqa: F401
from conftest import unique_id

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
