"""Plugins: a package that flenmor finds by its entry point ("flenmor.plugins") tells it how its
paths name files, what a repetition's reading is, hints at its steps' failures, stop rules and
commands of its own; flenmor runs with such a plugin and no velsarin at all."""

import json
import re
import textwrap

import pytest

from conftest import BUILD_DIR, SRC_DIR, run_python

PLUGIN = """
def register(host):
    host.add_path_form("tiny://")
    host.add_folder_key("tiny_path")
    host.add_last_value(lambda payload: payload.get("level"))
    host.add_failure_hint("tinyplug:read", lambda payload, error: "the tank is dry")
    host.add_command(
        "hello",
        "greets",
        lambda parser: parser.add_argument("name"),
        lambda args: print(f"hello, {args.name}") or 0,
    )
    host.add_stop_rule("until-full", "stop once the tank is full: level>=BOUND", UntilFull)
    host.add_opener("tinyplug:read", open_ahead)


def open_ahead(values):
    path = values["tiny_path"][len("tiny://") :]
    if "dry" in path:
        raise OSError("no tank")
    with open(path, "a") as f:
        f.write("opened\\n")


class UntilFull:
    def __init__(self, words):
        from flenmor.pipeline import PipelineFileError

        if len(words) != 1 or not words[0].startswith("level>="):
            raise PipelineFileError(f"--until-full takes level>=BOUND, not {' '.join(words)!r}")
        self.bound = float(words[0][len("level>=") :])

    def refuse(self, steps):
        pass

    def watch(self):
        bound = self.bound

        class Watch:
            endpoint = None

            def step(self, op, payload, time):
                pass

            def update(self, payload, time):
                if payload["level"] >= bound:
                    self.endpoint = {"level": payload["level"]}
                return self.endpoint is not None

        return Watch()

    def describe(self, endpoint):
        return f"full at {endpoint['level']}"


def read(payload):
    if payload["sample_id"] == 2:
        raise RuntimeError("no level")
    payload["level"] = payload["sample_id"] * 0.5
    with open(payload["tiny_path"][len("tiny://") :], "a") as f:
        f.write(f"{payload['sample_id']}\\n")
"""

# flenmor from the source and build trees, through folders that hold it alone: no entry of the
# import path that holds velsarin stays.
RUNNER = """
import importlib.util, os, sys
sys.path[:] = [p for p in sys.path if not os.path.isdir(os.path.join(p or '.', 'velsarin'))]
sys.path[:0] = {paths!r}
if importlib.util.find_spec('velsarin') is not None:
    sys.exit('velsarin is importable')
from flenmor.__main__ import main
sys.exit(main(sys.argv[1:]))
"""


@pytest.fixture
def without_velsarin(tmp_path):
    """Runs `python -m flenmor ARGS` in tmp_path with the plugin tinyplug (and one that cannot
    be loaded) and no velsarin; returns the finished process."""
    plugin = tmp_path / "site"
    (plugin / "tinyplug-1.0.dist-info").mkdir(parents=True)
    (plugin / "tinyplug.py").write_text(PLUGIN)
    (plugin / "tinyplug-1.0.dist-info" / "METADATA").write_text(
        "Metadata-Version: 2.1\nName: tinyplug\nVersion: 1.0\n"
    )
    (plugin / "tinyplug-1.0.dist-info" / "entry_points.txt").write_text(
        "[flenmor.plugins]\ntiny = tinyplug:register\nbroken = tinyplug:missing\n"
    )
    paths = [str(plugin)]
    for name, tree in (("source", SRC_DIR), ("build", BUILD_DIR / "python")):
        (tmp_path / name).mkdir()
        (tmp_path / name / "flenmor").symlink_to(tree / "flenmor")
        paths.append(str(tmp_path / name))
    program = RUNNER.format(paths=paths)
    return lambda *args: run_python("-c", program, *args, cwd=tmp_path)


BROKEN = (
    "flenmor: warning: plugin broken (tinyplug:missing) cannot be loaded: AttributeError: "
    "module 'tinyplug' has no attribute 'missing'"
)


def test_a_pipeline_runs_with_a_plugin_of_its_own_and_no_velsarin(tmp_path, without_velsarin):
    (tmp_path / "tank.json").write_text(
        json.dumps(
            {
                "payload": {"tiny_path": "tiny://out/levels/tank.txt"},
                "steps": [{"python": "tinyplug:read"}],
            }
        )
    )
    done = without_velsarin(
        "run", "tank.json", "--repeat", "3", "--interval", "0", "--on-error", "skip",
        "--progress-every", "1e-9",
    )  # fmt: skip
    assert done.returncode == 0, done.stderr
    lines = done.stderr.splitlines()
    assert lines[:5] == [
        BROKEN,
        "flenmor: note: payload keys are not checked against what the steps read: the Python "
        "step 1 (tinyplug:read) is not described (flenmor.steps.describe), which may read any key",
        "flenmor run: 1 taken, 0 missed, 0 retried, last 0.5",
        "flenmor: skipped: repetition 2, step 1 (tinyplug:read) failed: RuntimeError: no level "
        "(the tank is dry)",
        "flenmor run: 2 taken, 1 missed, 0 retried, last 1.5",
    ]
    assert re.fullmatch(r"flenmor: 2 taken, 1 missed, 0 retried, last 1\.5 in \d+\.\d s", lines[5])
    # the folder its path form names was made before the run
    assert (tmp_path / "out" / "levels" / "tank.txt").read_text() == "1\n3\n"
    assert json.loads(done.stdout)["level"] == 1.5


# A stop rule of the plugin's own: its option, its words refused as it says, the run ended where
# it holds (levels 0.5, -, 1.5, 2.0) or not, with flenmor's exit statuses.
@pytest.mark.parametrize(
    "rule, status, last",
    [
        (["level>=2"], 0, "flenmor: full at 2.0"),
        (["level>=9"], 3, "flenmor: not stable after 5 samples"),
        (["level<9"], 2, "flenmor: error: --until-full takes level>=BOUND, not 'level<9'"),
    ],
    ids=["holds", "never holds", "words refused"],
)
def test_a_plugin_adds_a_stop_rule(tmp_path, without_velsarin, rule, status, last):
    (tmp_path / "tank.json").write_text(
        json.dumps(
            {"payload": {"tiny_path": "tiny://tank.txt"}, "steps": [{"python": "tinyplug:read"}]}
        )
    )
    done = without_velsarin(
        "run", "tank.json", "--repeat", "6", "--interval", "0", "--on-error", "skip", "--json",
        "--until-full", *rule,
    )  # fmt: skip
    assert (done.returncode, done.stderr.splitlines()[-1]) == (status, last), done.stderr
    if status == 0:
        assert json.loads(done.stdout)["endpoint"]["level"] == 2.0
        assert (tmp_path / "tank.txt").read_text() == "1\n3\n4\n"


def test_a_stop_rule_cannot_take_an_option_of_flenmors_run(monkeypatch, capsys):
    from flenmor import hooks, options

    monkeypatch.setitem(hooks.STOP_RULES, "repeat", hooks.StopRuleKind("repeat", "", None))
    options.parser()
    assert capsys.readouterr().err == (
        "flenmor: warning: the stop rule --repeat is left out: argument --repeat: conflicting "
        "option string: --repeat\n"
    )


# Each instance's worker opens ahead what the plugin's step keeps open, before the instances
# start together; one that fails to is left to the step's first call.
def test_instances_open_ahead_what_their_steps_keep_open(tmp_path, without_velsarin):
    (tmp_path / "tanks.json").write_text(
        json.dumps(
            {
                "steps": [{"python": "tinyplug:read"}],
                "instances": [{"tiny_path": "tiny://a.txt"}, {"tiny_path": "tiny://dry.txt"}],
            }
        )
    )
    done = without_velsarin("run", "tanks.json", "--repeat", "1", "--json")
    assert done.returncode == 0, done.stderr
    assert [i["status"] for i in json.loads(done.stdout)["instances"]] == ["done", "done"]
    assert (tmp_path / "a.txt").read_text() == "opened\n1\n"
    assert (tmp_path / "dry.txt").read_text() == "1\n"


def test_a_plugin_adds_a_command(without_velsarin):
    done = without_velsarin("hello", "world")
    assert (done.returncode, done.stdout, done.stderr) == (0, "hello, world\n", BROKEN + "\n")


def test_a_plugins_command_cannot_take_flenmors_name():
    from flenmor import hooks

    with pytest.raises(ValueError) as raised:
        hooks.add_command("run", "runs", lambda parser: None, lambda args: 0)
    assert str(raised.value) == "the command name 'run' is flenmor's own"


def test_velsarin_is_found_as_a_plugin():
    program = textwrap.dedent(
        """
        import json
        from flenmor import hooks, plugins
        plugins.load()
        print(json.dumps([
            plugins.LOADED,
            sorted(hooks.COMMANDS),
            hooks.FOLDER_KEYS,
            {p: [f.names_file, f.shared] for p, f in sorted(hooks.PATH_FORMS.items())},
            sorted(hooks.STOP_RULES),
        ]))
        """
    )
    done = run_python("-c", program)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == [
        {"velsarin": "velsarin.plugin:register"},
        ["browse", "view"],
        ["duckdb_path"],
        {
            ":memory:": [False, False],
            "csv://": [True, False],
            "ducklake:": [True, False],
            "ducklake:postgres:": [False, True],
            "ducklake:sqlite:": [True, True],
        },
        ["until-stable"],
    ]
