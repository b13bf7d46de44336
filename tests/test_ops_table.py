"""The table of what each op reads and writes (src/velsarin/ops.json) says what docs/ops.md
says, and reaches flenmor through flenmor.describe_ops when velsarin is imported.

docs/ops.md is read as people read it: an op's section is its "## `name`" heading; a payload
key is a code span holding just the quoted key (`"windowSize"`), or `<"key">` inside a longer
one (the value of that key); remarks in parentheses are left out. The keys of a "Reads" table
row, its "Accepted" column, and the first sentence that starts with "Writes" are compared.
"""

import json
import re

import pytest

import flenmor
from conftest import OPS, ROOT, run_python

DOC = (ROOT / "docs" / "ops.md").read_text()
TABLE = json.loads((ROOT / "src" / "velsarin" / "ops.json").read_text())["ops"]
# The leading words of an "Accepted" cell, as kinds of the table.
KINDS = {
    "string": "text",
    "value list": "list",
    "list rule": "list",
    "integer": "integer",
    "number": "number",
    "any": "any",
}


def sections():
    """Each op's section of the docs, by op name."""
    parts = re.split(r"^## `(\w+)`\n", DOC, flags=re.M)
    return {
        name: re.split(r"^(?:---|## )", text, flags=re.M)[0]
        for name, text in zip(parts[1::2], parts[2::2], strict=True)
    }


def without_remarks(text):
    while (shorter := re.sub(r"\([^()]*\)", "", text)) != text:
        text = shorter
    return text


def keys(text):
    """The payload keys named in text, in order, each once."""
    found = []
    for span in re.findall(r"`([^`]+)`", without_remarks(text)):
        whole = re.fullmatch(r'"(\w+)"', span)
        found += [whole[1]] if whole else re.findall(r'<"(\w+)"', span)
    return list(dict.fromkeys(found))


def reads_rows(section):
    """(keys, kind, first cell) of each row of the section's "Reads" table."""
    lines = section.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("| Reads"))
    rows = []
    for line in lines[start + 2 :]:
        if not line.startswith("|"):
            break
        first, accepted = [cell.strip() for cell in line.strip("|").split("|")[:2]]
        kind = next((k for words, k in KINDS.items() if accepted.startswith(words)), None)
        rows.append((keys(first), kind, first))
    return rows


def writes(section):
    sentence = re.search(
        r"\bWrites\b[^:]*:(.*?)\.(?:\s|$)", without_remarks(" ".join(section.splitlines()))
    )
    return keys(sentence[1])


DOCUMENTED = sections()


def test_the_docs_the_table_and_the_modules_name_the_same_ops():
    assert sorted(DOCUMENTED) == sorted(TABLE) == sorted(OPS)


@pytest.mark.parametrize("op", sorted(TABLE))
def test_each_op_reads_and_writes_the_keys_its_docs_name(op):
    section, described = DOCUMENTED[op], TABLE[op]
    rows = reads_rows(section)
    documented = [key for row_keys, _, _ in rows for key in row_keys]
    assert list(dict.fromkeys(documented)) == list(described["reads"])
    for row_keys, kind, first in rows:
        for key in row_keys:
            assert described["reads"][key]["kind"] == kind, (key, first)
        # "first present of a, b" and "a, else b": b is read only when a is absent
        if "first present" in first or ", else " in first:
            for i, key in enumerate(row_keys):
                assert described["reads"][key].get("when_absent", []) == row_keys[:i], key
    assert writes(section) == described["writes"]
    stores_all = any(first.startswith("the whole payload") for _, _, first in rows)
    assert described.get("whole_payload", False) == stores_all


@pytest.mark.parametrize(
    "op, key",
    [(op, key) for op in sorted(TABLE) for key, r in TABLE[op]["reads"].items() if "default" in r],
)
def test_defaults_are_the_ones_the_docs_name(op, key):
    [row] = [line for line in DOCUMENTED[op].splitlines() if line.startswith(f'| `"{key}"` |')]
    absent = row.strip("|").split("|")[2].strip()
    assert absent.startswith(f"`{json.dumps(TABLE[op]['reads'][key]['default'])}`"), absent


@pytest.mark.parametrize(
    "op, key",
    [(op, key) for op in sorted(TABLE) for key, r in TABLE[op]["reads"].items() if "choices" in r],
)
def test_choices_are_the_ones_the_docs_name(op, key):
    read = TABLE[op]["reads"][key]
    assert read["choices"]
    named = set(re.findall(r"`(\w+)`", DOCUMENTED[op]))
    assert [c for c in read["choices"] if c not in named] == []
    assert ("regardless of case" in DOCUMENTED[op]) == read.get("ignore_case", False)


def test_importing_any_velsarin_module_describes_every_op_and_flenmor_imports_no_velsarin():
    program = (
        "import json, sys, flenmor, flenmor.__main__, flenmor.check\n"
        "before = sorted(m for m in sys.modules if m.startswith('velsarin'))\n"
        "import velsarin._drovakis\n"
        "print(json.dumps([before, flenmor.described()]))\n"
    )
    done = run_python("-c", program)
    assert done.returncode == 0, done.stderr
    before, described = json.loads(done.stdout)
    assert before == []
    assert described == {
        op: {"whole_payload": False, **description} for op, description in TABLE.items()
    }


@pytest.mark.parametrize(
    "table, error, message",
    [
        ([], TypeError, "describe_ops takes a dict of op descriptions, not list"),
        ({1: {}}, TypeError, "op names are texts, not int (1)"),
        ({"x": []}, TypeError, "the description of op 'x' must be a dict, not list"),
        (
            {"x": {"read": {}}},
            ValueError,
            "the description of op 'x' has unknown fields 'read' "
            "(known: 'reads', 'writes', 'whole_payload')",
        ),
        (
            {"x": {"reads": ["k"]}},
            TypeError,
            "the description of op 'x': reads must be a dict of keys, not list",
        ),
        (
            {"x": {"reads": {2: {"kind": "text"}}}},
            TypeError,
            "the description of op 'x': reads keys are texts, not int (2)",
        ),
        (
            {"x": {"reads": {"k": "text"}}},
            TypeError,
            "the description of op 'x': reads 'k' must be a dict, not str",
        ),
        (
            {"x": {"reads": {"k": {"kind": "text", "fallback": "a"}}}},
            ValueError,
            "the description of op 'x': reads 'k' has unknown fields 'fallback' "
            "(known: 'kind', 'choices', 'ignore_case', 'otherwise', 'when_absent', 'file', "
            "'default', 'minimum')",
        ),
        (
            {"x": {"reads": {"k": {"kind": "string"}}}},
            ValueError,
            "the description of op 'x': reads 'k': kind must be one of text, number, integer, "
            "list, any, not 'string'",
        ),
        (
            {"x": {"reads": {"k": {}}}},
            ValueError,
            "the description of op 'x': reads 'k': kind must be one of text, number, integer, "
            "list, any, not None",
        ),
        *(
            (
                {"x": {"reads": {"k": read}}},
                ValueError,
                "the description of op 'x': reads 'k': choices must be a non-empty list of "
                "texts, for kind text",
            )
            for read in (
                {"kind": "integer", "choices": ["1"]},
                {"kind": "text", "choices": []},
                {"kind": "text", "choices": "ab"},
                {"kind": "text", "choices": ["a", 1]},
            )
        ),
        (
            {"x": {"reads": {"k": {"kind": "text", "ignore_case": "yes"}}}},
            TypeError,
            "the description of op 'x': reads 'k': ignore_case must be true or false",
        ),
        (
            {"x": {"reads": {"k": {"kind": "text", "otherwise": 0}}}},
            TypeError,
            "the description of op 'x': reads 'k': otherwise must be a text",
        ),
        (
            {"x": {"reads": {"k": {"kind": "text", "when_absent": "j"}}}},
            TypeError,
            "the description of op 'x': reads 'k': when_absent must be a list of keys",
        ),
        *(
            (
                {"x": {"reads": {"k": read}}},
                ValueError,
                "the description of op 'x': reads 'k': minimum must be a whole number, for kind "
                "integer",
            )
            for read in ({"kind": "number", "minimum": 1}, {"kind": "integer", "minimum": 1.5})
        ),
        (
            {"x": {"writes": "k"}},
            TypeError,
            "the description of op 'x': writes must be a list of keys",
        ),
        (
            {"x": {"whole_payload": 1}},
            TypeError,
            "the description of op 'x': whole_payload must be true or false",
        ),
    ],
)
def test_a_malformed_table_is_refused_whole(table, error, message):
    if isinstance(table, dict):
        table = {"op_described_before_the_fault": {}, **table}
    with pytest.raises(error) as raised:
        flenmor.describe_ops(table)
    assert str(raised.value) == message
    assert "op_described_before_the_fault" not in flenmor.described()
