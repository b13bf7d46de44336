"""The commands and snippets of README.md and of every page of docs/ run as written, and every
link between those pages leads to a page and a heading that exist.

The pages are run in the order of DOCS: README.md first, then docs/*.md sorted by name. Every
fenced block is run verbatim, from the repository root, in a fresh process with no PYTHONPATH, in
document order (a later block may read what an earlier one wrote, as a reader following the text
would); the readers of docs/results.md open the demo run that README.md's `make demo` wrote, and
each other page reads only what its own blocks wrote:

- ```sh: each command (a line, with backslash continuations joined) by bash;
- ```python: the whole block by .venv/bin/python;
- ```json holding "steps": the pipeline file, by .venv/bin/flenmor run; one whose info string
  names a file (```json my-ph.json) is saved under that name instead, for the commands after it,
  and checked by .venv/bin/flenmor check --strict;
- with `simulator` in the info string, while the simulated meter serves eight meters on its
  default address (skipped when port 4840 is taken);
- with `notest` (a real meter is needed) and ```text blocks: not run.

What the blocks write into the repository (a new demo-out/ run, out/, work.duckdb, a saved
pipeline file) is removed afterwards.
"""

import os
import re
import subprocess
import tempfile
from dataclasses import dataclass, field

import pytest

from conftest import BUILD_DIR, ROOT, child_env, ph_meter_sim

DOCS = ("README.md", *sorted(p.relative_to(ROOT).as_posix() for p in (ROOT / "docs").glob("*.md")))
DEFAULT_PORT = 4840
# Commands that these tests do not run, with the reason; each must still appear in the docs.
NOT_RUN = {
    "make test": "it runs the suite that this test belongs to",
    "python3.10 -m venv venv && venv/bin/pip install .": (
        "tests/test_pip_install.py installs the same way into a temporary folder"
    ),
    "make wheel": "make test makes the wheel before the tests",
    "python3.10 -m venv venv && venv/bin/pip install "
    "dist/velsarin-0.1.0-cp310-cp310-manylinux_2_34_x86_64.whl": (
        "tests/test_pip_install.py installs the wheel into a temporary folder"
    ),
    "venv/bin/pip install --find-links dist 'velsarin[lake]'": (
        "tests/test_pip_install.py installs the wheel and its extra the same way"
    ),
}
# Settings (besides PYTHONPATH and PYTHONHOME) that would let something other than the
# documented set-up be imported or built.
UNSET = ("VELSARIN_BUILD_DIR", "MAKEFLAGS", "MFLAGS", "MAKELEVEL")

needs_default_build = pytest.mark.skipif(
    BUILD_DIR != ROOT / "build",
    reason="the documented commands use the default build tree, and these tests run another",
)
# A link, or an image, and its target; a fenced block; a code span (its text is not a link).
LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)")
FENCE = re.compile(r"^```.*?^```$", re.M | re.S)
CODE_SPAN = re.compile(r"`[^`]*`")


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

    @property
    def saved_as(self):
        """The file name the block is saved under (a pipeline file), or None."""
        return next((w for w in self.words if w.endswith(".json")), None)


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
    if block.language == "json" and block.saved_as:
        saved = ROOT / block.saved_as
        if saved.exists():  # a file of the reader's own: left as it is
            return f"{block.saved_as} is already in the repository: move it away to run this block"
        saved.write_text(block.text)
        return outcome(
            run([str(ROOT / ".venv/bin/flenmor"), "check", block.saved_as, "--strict"]),
            f"the check of {block.saved_as}",
        )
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


@needs_default_build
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


def anchor(heading):
    """The anchor GitHub gives a heading: its text in lower case, without the punctuation other
    than "-" and "_" (code spans' backticks included), each space made a "-"."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def anchors(text):
    """The anchors of the page's headings; a second heading of the same text gets "-1"."""
    seen, found = {}, set()
    for heading in re.findall(r"^#{1,6} +(.+?) *$", FENCE.sub("", text), re.M):
        base = anchor(heading)
        found.add(f"{base}-{seen[base]}" if base in seen else base)
        seen[base] = seen.get(base, 0) + 1
    return found


def broken_links(page, text):
    """What is wrong with each link of text, the page at page (relative to the repository
    root), that leads to no file, or to no heading of a page; web addresses are not followed."""
    broken = []
    for target in LINK.findall(CODE_SPAN.sub("code", FENCE.sub("", text))):
        if re.match(r"[a-z][a-z0-9+.-]*:", target):
            continue
        path, _, heading = target.partition("#")
        name = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
        if path and not (ROOT / name).exists():
            broken.append(f"{page}: {target}: no file {name}")
        elif heading and heading not in anchors(text if not path else (ROOT / name).read_text()):
            broken.append(f"{page}: {target}: no heading '{heading}' in {name}")
    return broken


@pytest.mark.parametrize("doc", DOCS)
def test_every_link_leads_to_a_file_and_heading_that_exist(doc):
    assert broken_links(doc, (ROOT / doc).read_text()) == []


def test_the_link_check_tells_a_missing_file_and_a_missing_heading():
    page = (
        "# Top\n\n## A store, and `one_lake` for many\n\n## Top\n\n"
        "[a](#top) [b](#a-store-and-one_lake-for-many) [c](#top-1) [`d`](ops.md#csv_sink)\n"
        "[e](ops.md#nowhere) ![f](missing.png) [g](#gone) [h](../README.md#documentation)\n"
        "`[i](in-a-code-span.md)` [j](https://example.org/x.md)\n\n"
        "```text\n[k](in-a-fence.md)\n# Not a heading\n```\n[l](#not-a-heading)\n"
    )
    assert broken_links("docs/page.md", page) == [
        "docs/page.md: ops.md#nowhere: no heading 'nowhere' in docs/ops.md",
        "docs/page.md: missing.png: no file docs/missing.png",
        "docs/page.md: #gone: no heading 'gone' in docs/page.md",
        "docs/page.md: #not-a-heading: no heading 'not-a-heading' in docs/page.md",
    ]
