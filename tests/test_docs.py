"""The commands and snippets of README.md and docs/ops.md run as written.

Every fenced block is run verbatim, from the repository root, in a fresh process with no
PYTHONPATH, in document order (a later block may read what an earlier one wrote, as a reader
following the text would):

- ```sh: each command (a line, with backslash continuations joined) by bash;
- ```python: the whole block by .venv/bin/python;
- ```json holding "steps": the pipeline file, by .venv/bin/flenmor run;
- with `simulator` in the info string, while the simulated meter serves eight meters on its
  default address (skipped when port 4840 is taken);
- with `notest` (a real meter is needed) and ```text blocks: not run.

What the blocks write into the repository (a new demo-out/ run, out/, work.duckdb) is removed
afterwards.
"""

import re
import subprocess
import tempfile
from dataclasses import dataclass, field

import pytest

from conftest import BUILD_DIR, ROOT, child_env, ph_meter_sim

DOCS = ("README.md", "docs/ops.md")
DEFAULT_PORT = 4840
# Commands that these tests do not run, with the reason; each must still appear in the docs.
NOT_RUN = {
    "make test": "it runs the suite that this test belongs to",
    "python3.10 -m venv venv && venv/bin/pip install .": (
        "tests/test_pip_install.py installs the same way into a temporary folder"
    ),
}
# Settings (besides PYTHONPATH and PYTHONHOME) that would let something other than the
# documented set-up be imported or built.
UNSET = ("VELSARIN_BUILD_DIR", "MAKEFLAGS", "MFLAGS", "MAKELEVEL")

pytestmark = pytest.mark.skipif(
    BUILD_DIR != ROOT / "build",
    reason="the documented commands use the default build tree, and these tests run another",
)


@dataclass
class Block:
    doc: str
    line: int
    language: str
    words: list
    text: str
    commands: list = field(default_factory=list)

    @property
    def name(self):
        return f"{self.doc}:{self.line}"


def shell_commands(text):
    """The block's commands: its lines with backslash continuations joined, without their
    trailing comments."""
    commands, current = [], ""
    for line in text.splitlines():
        if line.endswith("\\"):
            current += line[:-1] + " "
            continue
        current += line
        # A trailing comment explains the command; it is not part of it.
        command = re.sub(r"\s+#.*$", "", current).strip()
        if command:
            commands.append(command)
        current = ""
    return commands


def blocks(doc):
    text = (ROOT / doc).read_text()
    found = []
    for match in re.finditer(r"^```(\S*)([^\n]*)\n(.*?)^```$", text, re.M | re.S):
        language, words, body = match.group(1), match.group(2).split(), match.group(3)
        line = text.count("\n", 0, match.start()) + 1
        block = Block(doc, line, language, words, body)
        if language == "sh":
            block.commands = shell_commands(body)
        found.append(block)
    return found


ALL_BLOCKS = [b for doc in DOCS for b in blocks(doc)]
RUNNABLE = [
    b
    for b in ALL_BLOCKS
    if b.language in ("sh", "python") or (b.language == "json" and '"steps"' in b.text)
]


def run(args, **kwargs):
    return subprocess.run(
        args,
        cwd=ROOT,
        env=child_env(build=False, unset=UNSET),
        capture_output=True,
        text=True,
        timeout=600,
        **kwargs,
    )


def outcome(done, what):
    if done.returncode == 0:
        return None
    return f"{what} ended with {done.returncode}:\n{done.stdout[-3000:]}\n{done.stderr[-3000:]}"


def run_block(block):
    """None when every command of the block succeeded, else what failed."""
    if block.language == "python":
        return outcome(run([str(ROOT / ".venv/bin/python"), "-"], input=block.text), "the snippet")
    if block.language == "json":
        with tempfile.NamedTemporaryFile("w", suffix=".json") as pipeline:
            pipeline.write(block.text)
            pipeline.flush()
            return outcome(
                run([str(ROOT / ".venv/bin/flenmor"), "run", pipeline.name, "--repeat", "1"]),
                "the pipeline file",
            )
    for command in block.commands:
        if command not in NOT_RUN:
            failure = outcome(run(["bash", "-c", command]), command)
            if failure:
                return failure
    return None


def snapshot():
    demo_out = ROOT / "demo-out"
    return set(ROOT.iterdir()) | (set(demo_out.iterdir()) if demo_out.is_dir() else set())


def remove_new(before):
    import shutil

    for path in sorted(snapshot() - before, key=lambda p: len(p.parts), reverse=True):
        if path.is_dir() and not path.is_symlink():
            shutil.rmtree(path)
        else:
            path.unlink()


@pytest.fixture(scope="module")
def results(simulator_process_at_default_port):
    """Every runnable block's result, the blocks run once, in order: None (succeeded), a
    failure text, or ("skip", reason)."""
    before = snapshot()
    found = {}
    try:
        for block in RUNNABLE:
            if "notest" in block.words:
                found[block.name] = ("skip", "needs a real meter")
            elif "simulator" in block.words and simulator_process_at_default_port is None:
                found[block.name] = ("skip", f"port {DEFAULT_PORT} is taken")
            elif block.commands and all(c in NOT_RUN for c in block.commands):
                found[block.name] = ("skip", "; ".join(NOT_RUN[c] for c in block.commands))
            else:
                found[block.name] = run_block(block)
    finally:
        remove_new(before)
    return found


@pytest.fixture(scope="module")
def simulator_process_at_default_port():
    """The simulated meter on its default address for the blocks that need it, or None when
    the port is taken."""
    try:
        # eight meters, for the plant's example; meter 01 as the single-meter examples want it
        process, _ = ph_meter_sim.start(DEFAULT_PORT, "--meters", "8")
    except RuntimeError:
        yield None
        return
    try:
        yield process
    finally:
        ph_meter_sim.stop(process)


@pytest.mark.parametrize("block", RUNNABLE, ids=lambda b: b.name)
def test_documented_block_runs_as_written(results, block):
    result = results[block.name]
    if isinstance(result, tuple):
        pytest.skip(result[1])
    assert result is None, result


def test_commands_not_run_are_still_documented():
    documented = {c for b in ALL_BLOCKS for c in b.commands}
    assert sorted(set(NOT_RUN) - documented) == []


def test_every_block_is_a_command_or_says_what_it_is():
    # A fence without a language would be neither run nor shown as what it is.
    assert [b.name for b in ALL_BLOCKS if not b.language] == []
