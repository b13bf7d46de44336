"""The flenmor host: registry, the call API's error mapping and the pipeline runner."""

import pytest

import flenmor
import velsarin._melquerin  # noqa: F401  (registers the signal ops)


def test_registered_lists_ops_in_registration_order():
    names = flenmor.registered()
    assert names[names.index("fifo_window_buffer") :][:3] == [
        "fifo_window_buffer",
        "average",
        "csv_sink",
    ]


def test_a_name_registered_again_keeps_its_place_and_runs_the_new_function(host_probe):
    names = flenmor.registered()
    assert names.count("host_probe_twice") == 1
    assert names.index("host_probe_twice") < names.index("host_probe_throw")
    payload = {}
    flenmor.call("host_probe_twice", payload)
    assert payload == {"ran": "second"}


def test_call_changes_the_same_dict_in_place():
    payload = {"window": [1, 2, 3]}
    before = id(payload)
    assert flenmor.call("average", payload) is None
    assert id(payload) == before
    assert payload["mean"] == 2.0


def test_unknown_op_is_a_key_error():
    with pytest.raises(KeyError, match="no op registered under the name 'nope'"):
        flenmor.call("nope", {})


def test_payload_must_be_a_dict():
    with pytest.raises(TypeError, match="incompatible function arguments"):
        flenmor.call("average", [1, 2])


class Boom(Exception):
    pass


def raising_generator(error):
    yield 1.0
    raise error


@pytest.mark.parametrize(
    "op, payload, error, message",
    [
        # a refused string conversion inside an op: pybind11's cast error
        (
            "fifo_window_buffer",
            {"fifoId": 7},
            TypeError,
            "Unable to cast Python instance of type <class 'int'> to C++ type '?' "
            "(#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details)",
        ),
        # std::invalid_argument
        (
            "average",
            {"values": [1, -1], "mode": "geometric"},
            ValueError,
            "geometric mean is only defined for positive values",
        ),
        # any other std::exception keeps its exact text
        (
            "csv_sink",
            {"handleUri": "csv://", "mean": 1.0},
            RuntimeError,
            "csv_sink_op: failed to open file: ",
        ),
    ],
)
def test_op_errors_reach_python_as_mapped_exceptions(op, payload, error, message):
    with pytest.raises(error) as info:
        flenmor.call(op, payload)
    assert type(info.value) is error
    assert str(info.value) == message


def test_bytes_of_a_message_that_are_not_utf8_are_kept_as_escapes(tmp_path):
    # A path given as bytes reaches the message as it is; the whole text used to be lost.
    blocker = tmp_path / "file"
    blocker.write_text("")
    path = bytes(blocker) + b"/\xff.csv"
    with pytest.raises(RuntimeError) as info:
        flenmor.call("csv_sink", {"handleUri": b"csv://" + path, "mean": 1.0})
    assert str(info.value) == f"csv_sink_op: failed to open file: {blocker}/\\xff.csv"


def test_pending_python_error_is_raised_as_itself():
    error = Boom("from the generator")
    with pytest.raises(Boom) as info:
        flenmor.call("fifo_window_buffer", {"sampleChunk": raising_generator(error)})
    assert info.value is error


class TestRun:
    def test_steps_with_settings_run_in_order(self, tmp_path):
        csv_path = tmp_path / "ph.csv"
        payload = flenmor.run(
            [
                ("fifo_window_buffer", {"fifoId": "run-test", "windowSize": 2}),
                "average",
                ("csv_sink", {"csvPath": str(csv_path)}),
            ],
            {"values": [7.0, 7.1, 7.2]},
        )
        assert payload["window"] == [7.1, 7.2]
        assert payload["mean"] == (7.1 + 7.2) / 2
        assert payload["status"] == f"handled via csv://{csv_path}"
        assert csv_path.read_text().splitlines()[0] == "mean,se,standardError"

    def test_returns_the_payload_it_was_given(self):
        payload = {"window": [2.0]}
        assert flenmor.run(["average"], payload) is payload

    @pytest.mark.parametrize("step", [("average",), ("average", None), (1, {}), 5])
    def test_malformed_step(self, step):
        with pytest.raises(TypeError) as info:
            flenmor.run([step], {})
        assert str(info.value) == (
            "a step is an op name, a callable, or an (op name or callable, settings) pair, "
            f"not {step!r}"
        )

    # A callable step changes the payload in place, after its settings are written; one that
    # returns a value (a new payload, say) fails rather than losing it.
    def test_callable_steps(self):
        def double(payload):
            payload["window"] = [2 * x for x in payload["window"]]

        payload = flenmor.run(
            [double, (double, {"mode": "harmonic"}), "average"], {"window": [1.0]}
        )
        assert (payload["window"], payload["mode"], payload["mean"]) == ([4.0], "harmonic", 4.0)
        with pytest.raises(TypeError) as info:
            flenmor.run([lambda payload: dict(payload)], {})
        assert str(info.value) == (
            "<lambda> returned dict; a step changes the payload in place and returns None"
        )

    def test_payload_must_be_a_dict(self):
        with pytest.raises(TypeError) as info:
            flenmor.run(["average"], [])
        assert str(info.value) == "payload must be a dict, not list"

    def test_a_failing_step_stops_the_run(self):
        payload = {"values": [1, -1]}
        with pytest.raises(ValueError):
            flenmor.run([("average", {"mode": "geometric"}), ("average", {"mode": "x"})], payload)
        assert payload == {"values": [1, -1], "mode": "geometric"}
