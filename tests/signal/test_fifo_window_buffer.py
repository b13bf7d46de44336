"""fifo_window_buffer: samples into a named FIFO window that persists across calls."""

import decimal

import pytest

import flenmor
import velsarin._melquerin  # noqa: F401
from conftest import cast_message, unique_id


@pytest.fixture
def fifo_id():
    """An id no other test uses: the FIFO store lives as long as the process."""
    return unique_id("fifo-test")


def window(payload):
    flenmor.call("fifo_window_buffer", payload)
    return payload["window"]


def test_window_trims_to_newest_and_length_belongs_to_the_call(fifo_id):
    assert window({"fifoId": fifo_id, "windowSize": 3, "values": [1, 2, 3, 4]}) == [2.0, 3.0, 4.0]
    assert window({"fifoId": fifo_id, "windowSize": 3, "values": [5]}) == [3.0, 4.0, 5.0]
    # without a window length the FIFO only grows
    assert window({"fifoId": fifo_id, "values": [6]}) == [3.0, 4.0, 5.0, 6.0]
    assert window({"fifoId": fifo_id, "window_size": 2, "values": []}) == [5.0, 6.0]


@pytest.mark.parametrize(
    "settings, kept",
    [
        ({"windowSize": 0}, 5),
        ({"windowSize": -2}, 5),
        ({"windowSize": 3.0}, 5),
        ({"windowSize": "3"}, 5),
        ({"windowSize": None}, 5),
        ({"windowSize": 2**31}, 5),
        ({"windowSize": 2**31 - 1}, 5),
        ({"windowSize": True}, 1),
        ({"windowSize": decimal.Decimal("2.9")}, 2),
        ({"windowSize": "abc", "window_size": 2}, 5),
        ({"window_size": 2}, 2),
        ({"windowSize": 3, "window_size": 2}, 3),
    ],
)
def test_window_length_settings(fifo_id, settings, kept):
    result = window({"fifoId": fifo_id, "values": [1, 2, 3, 4, 5], **settings})
    assert result == [1.0, 2.0, 3.0, 4.0, 5.0][-kept:]


@pytest.mark.parametrize(
    "samples, appended",
    [
        ({}, []),
        ({"sampleChunk": [], "values": [1]}, []),
        ({"sampleChunk": [1.5], "values": [9]}, [1.5]),
        ({"values": [1, 2], "data": [9]}, [1.0, 2.0]),
        ({"data": 4}, [4.0]),
        ({"values": [1, "x", 3]}, []),
        ({"values": None, "data": [9]}, []),
        ({"values": (x / 2 for x in range(3))}, [0.0, 0.5, 1.0]),
        ({"values": float("inf")}, [float("inf")]),
    ],
)
def test_samples_come_from_the_first_present_key(fifo_id, samples, appended):
    assert window({"fifoId": fifo_id, **samples}) == appended


def test_missing_fifo_id_uses_default():
    before = window({})
    assert window({"values": [42.5]}) == [*before, 42.5]
    assert window({"fifoId": "default"})[-1] == 42.5


def test_fifo_ids_are_byte_strings(fifo_id):
    window({"fifoId": fifo_id, "values": [1]})
    assert window({"fifoId": fifo_id.encode(), "values": [2]}) == [1.0, 2.0]
    assert window({"fifoId": bytearray(fifo_id.encode()), "values": [3]}) == [1.0, 2.0, 3.0]
    assert window({"fifoId": fifo_id.upper()}) == []


@pytest.mark.parametrize("bad_id, type_name", [(7, "int"), (None, "NoneType"), ([1], "list")])
def test_refused_fifo_id_changes_nothing(fifo_id, bad_id, type_name):
    window({"fifoId": fifo_id, "values": [1]})
    samples = iter_once([5.0])
    payload = {"fifoId": bad_id, "sampleChunk": samples}
    with pytest.raises(TypeError) as info:
        flenmor.call("fifo_window_buffer", payload)
    assert str(info.value) == cast_message(type_name)
    assert payload == {"fifoId": bad_id, "sampleChunk": samples}
    assert list(samples) == []  # the samples were read (and drained) first
    assert window({"fifoId": fifo_id}) == [1.0]


def iter_once(values):
    yield from values


def test_window_is_a_new_list_replacing_the_old_value(fifo_id):
    payload = {"fifoId": fifo_id, "values": [1], "window": "old", "after": 1}
    first = window(payload)
    first.append(99.0)
    assert window(payload) == [1.0, 1.0]
    assert list(payload) == ["fifoId", "values", "window", "after"]
