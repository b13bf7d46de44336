"""Python steps in pipeline files ({"python": "package.module:function"}), steps that run on
every N-th repetition, and the steps shipped in flenmor.steps."""

import json
import math

import pytest

from conftest import csv_rows, run_python
from flenmor import steps


def flenmor_run(cwd, *args):
    return run_python("-m", "flenmor", "run", *args, cwd=cwd)


@pytest.fixture
def step_module(tmp_path, monkeypatch):
    """A module of step functions in tmp_path, importable by the runner as "lab_steps" (the
    children find it too: flenmor is run in tmp_path, with "" first on its path)."""
    (tmp_path / "lab_steps.py").write_text(
        "seen = []\n"
        "def scale(payload):\n"
        "    payload['values'] = [v * payload['factor'] for v in payload['values']]\n"
        "def remember(payload):\n"
        "    seen.append(dict(payload))\n"
        "def refuse_third(payload):\n"
        "    if payload['sample_id'] == 3:\n"
        "        raise ValueError('third sample refused')\n"
        "def new_payload(payload):\n"
        "    return dict(payload)\n"
        "def reading(payload):\n"
        "    payload['values'] = [float(payload['sample_id'])]\n"
        "not_a_function = 5\n"
    )
    monkeypatch.syspath_prepend(str(tmp_path))
    return tmp_path


def unchecked(number, text):
    """The note that a Python step nobody described leaves keys unchecked."""
    return (
        "flenmor: note: payload keys are not checked against what the steps read: the Python "
        f"step {number} ({text}) is not described (flenmor.steps.describe), which may read any key"
    )


def pipeline_file(folder, steps_, payload=None):
    path = folder / "p.json"
    path.write_text(
        json.dumps(
            {
                "modules": ["velsarin._melquerin"],
                "payload": {"values": [1.0, 2.0], "csvPath": "means.csv"} | (payload or {}),
                "steps": steps_,
            }
        )
    )
    return path


# The step's settings are written before the call; it changes the payload in place, and the
# ops after it see the change.
def test_a_python_step_changes_the_payload_for_the_steps_after_it(step_module):
    path = pipeline_file(
        step_module,
        [{"python": "lab_steps:scale", "settings": {"factor": 10}}, "average", "csv_sink"],
    )
    done = flenmor_run(step_module, path, "--repeat", "2", "--interval", "0")
    assert done.returncode == 0, done.stderr
    assert [(r["mean"], r["se"]) for r in csv_rows(step_module / "means.csv")] == [
        ("15.0", "3.5355339059327378"),
        ("15.0", "3.5355339059327378"),
    ]


def skipped(first, last):
    """The lines of a run whose refuse_third step failed on repetitions first to last, skipped."""
    error = "step 1 (lab_steps:refuse_third) failed: ValueError: third sample refused"
    return [f"flenmor: skipped: repetition {i}, {error}" for i in range(first, last + 1)]


@pytest.mark.parametrize(
    "args, status, expected, rows",
    [
        (
            ["--on-error", "stop"],
            1,
            [
                unchecked(1, "lab_steps:refuse_third"),
                "flenmor: repetition 3, step 1 (lab_steps:refuse_third) failed: ValueError: "
                "third sample refused",
            ],
            2,
        ),
        (
            ["--on-error", "skip"],
            0,
            [
                unchecked(1, "lab_steps:refuse_third"),
                *skipped(3, 3),
                "flenmor: 3 taken, 1 missed, 0 retried, last 1.5",
                "flenmor: missed repetition 3, step 1 (lab_steps:refuse_third): ValueError: "
                "third sample refused",
            ],
            3,
        ),
        (
            # every repetition is sample 3: none completes, which is no success
            ["--on-error", "skip", "--payload", "sample_id=3"],
            1,
            [
                unchecked(1, "lab_steps:refuse_third"),
                *skipped(1, 4),
                "flenmor: 0 taken, 4 missed, 0 retried",
                "flenmor: missed repetitions 1-4, step 1 (lab_steps:refuse_third): ValueError: "
                "third sample refused",
                "flenmor: no repetition completed",
            ],
            0,
        ),
    ],
    ids=["stop", "skip", "skip, none completed"],
)
def test_a_python_step_that_raises_fails_like_an_op(step_module, args, status, expected, rows):
    path = pipeline_file(step_module, [{"python": "lab_steps:refuse_third"}, "average", "csv_sink"])
    done = flenmor_run(step_module, path, "--repeat", "4", "--interval", "0", *args)
    assert done.returncode == status
    lines = [
        line.rsplit(" in ", 1)[0] if " taken, " in line else line
        for line in done.stderr.splitlines()
    ]
    assert lines == expected
    csv = step_module / "means.csv"
    assert (len(csv_rows(csv)) if csv.exists() else 0) == rows


@pytest.mark.parametrize(
    "python, message",
    [
        (
            "lab_nowhere:scale",
            "p.json: step 2: cannot import module 'lab_nowhere': No module named 'lab_nowhere'",
        ),
        ("lab_steps:missing", "p.json: step 2: module 'lab_steps' has no function 'missing'"),
        (
            "lab_steps:not_a_function",
            "p.json: step 2: 'lab_steps:not_a_function' is not a function",
        ),
    ],
)
def test_a_step_function_that_cannot_be_found_stops_the_run_before_any_op(
    step_module, python, message
):
    pipeline_file(step_module, ["csv_sink", {"python": python}])
    done = flenmor_run(step_module, "p.json", "--repeat", "1")
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr == f"flenmor: error: {message}\n"
    assert not (step_module / "means.csv").exists()


def test_a_step_that_returns_a_new_payload_fails(step_module):
    path = pipeline_file(step_module, [{"python": "lab_steps:new_payload"}])
    done = flenmor_run(step_module, path, "--repeat", "1")
    assert done.returncode == 1
    assert done.stderr.splitlines() == [
        unchecked(1, "lab_steps:new_payload"),
        "flenmor: repetition 1, step 1 (lab_steps:new_payload) failed: TypeError: new_payload "
        "returned dict; a step changes the payload in place and returns None",
    ]


# A step with "every": N runs on repetitions N, 2N, ...: with a window of N readings, one CSV
# row per block of N, each the mean of its own block (readings 1, 2, 3, then 4, 5, 6).
def test_every_nth_repetition_gives_block_averages(step_module):
    path = pipeline_file(
        step_module,
        [
            {"python": "lab_steps:reading"},
            "fifo_window_buffer",
            {"op": "average", "every": 3},
            {"op": "csv_sink", "every": 3},
        ],
        {"fifoId": "blocks", "windowSize": 3},
    )
    done = flenmor_run(step_module, path, "--repeat", "7", "--interval", "0")
    assert done.returncode == 0, done.stderr
    assert [r["mean"] for r in csv_rows(step_module / "means.csv")] == ["2.0", "5.0"]


# The `flenmor` command has only its own folder on the import path, `python -m flenmor` the
# current one: both find a module of steps beside the pipeline file, or in the current folder.
@pytest.mark.parametrize("beside", [True, False], ids=["beside the file", "in the current folder"])
@pytest.mark.parametrize("launch", ["command", "-m"])
def test_a_step_module_nearby_is_found_however_flenmor_is_started(tmp_path, beside, launch):
    lab, here = tmp_path / "lab", tmp_path / "here"
    lab.mkdir(), here.mkdir()
    (lab if beside else here).joinpath("nearby_steps.py").write_text(
        "def double(payload):\n    payload['values'] = [2 * v for v in payload['values']]\n"
    )
    path = pipeline_file(lab, [{"python": "nearby_steps:double"}, "average"])
    # a launcher like the command's, in a folder of its own
    (tmp_path / "bin").mkdir()
    command = tmp_path / "bin" / "flenmor"
    command.write_text("import sys\nfrom flenmor.__main__ import main\nsys.exit(main())\n")
    start = [command] if launch == "command" else ["-m", "flenmor"]
    done = run_python(*start, "run", path, "--repeat", "2", "--interval", "0", cwd=here)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout)["mean"] == 3.0


class TestShippedSteps:
    def test_keys_into_row_puts_them_first(self):
        payload = {"sample_time": "t", "sample_id": 4, "stats": {"mean": 7.0, "se": 0.1}}
        steps.keys_into_row(payload)
        assert list(payload["stats"].items()) == [
            ("sample_time", "t"),
            ("sample_id", 4),
            ("mean", 7.0),
            ("se", 0.1),
        ]
        payload = {"run": "r1", "row_keys": ["run"]}
        steps.keys_into_row(payload)
        assert payload["stats"] == {"run": "r1"}

    @pytest.mark.parametrize(
        "payload, error, message",
        [
            (
                {"stats": {}},
                KeyError,
                "\"keys_into_row: the payload has no 'sample_time', 'sample_id'\"",
            ),
            (
                {"row_keys": "sample_id", "sample_id": 1},
                TypeError,
                "keys_into_row: \"row_keys\" must be a list of key names, not 'sample_id'",
            ),
            (
                {"row_keys": [], "stats": [1]},
                TypeError,
                'keys_into_row: "stats" must be a dict, not list',
            ),
        ],
    )
    def test_keys_into_row_refuses(self, payload, error, message):
        with pytest.raises(error) as raised:
            steps.keys_into_row(payload)
        assert str(raised.value) == message

    def test_temperature_in_kelvin(self):
        from velsarin import steps as meter_steps

        payload = {"opcua_sample": {"pH": 7.1, "temperature": 21.5}}
        meter_steps.temperature_in_kelvin(payload)
        assert payload["temperature_K"] == pytest.approx(294.65)
        assert (
            meter_steps.temperature_in_kelvin.reads,
            meter_steps.temperature_in_kelvin.writes,
        ) == (
            ("opcua_sample",),
            ("temperature_K",),
        )

    def test_round_row(self):
        payload = {"stats": {"mean": 7.123456789, "se": 0.000123456789, "n": 3, "x": math.inf}}
        steps.round_row(payload)
        assert payload["stats"] == {"mean": 7.12346, "se": 0.000123457, "n": 3, "x": math.inf}
        payload = {"stats": {"mean": 7.123456789}, "digits": 2}
        steps.round_row(payload)
        assert payload["stats"] == {"mean": 7.1}

    @pytest.mark.parametrize("digits", [0, 2.5, True, "3"])
    def test_round_row_refuses_digits(self, digits):
        with pytest.raises(ValueError) as raised:
            steps.round_row({"stats": {}, "digits": digits})
        assert (
            str(raised.value) == f'round_row: "digits" must be a whole number ≥ 1, not {digits!r}'
        )
