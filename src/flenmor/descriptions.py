"""What ops read and write, as the packages that register them describe it.

A package calls describe_ops(table) when it is imported, before its modules register their
ops. `flenmor check` (and the start of `flenmor run`) uses the descriptions to warn about
payload keys that no step reads and values outside an op's choices, and `--payload` to keep a
value as text for a key that the ops read as text. An op nobody described is not checked.

The table maps op names to descriptions:

    {"average": {
        "reads": {
            "window": {"kind": "list"},
            "averageMethod": {"kind": "text", "choices": ["arithmetic", "harmonic"],
                              "ignore_case": true,
                              "otherwise": "the op uses the arithmetic mean"},
            "mode": {"kind": "text", "when_absent": ["averageMethod"], ...}
        },
        "writes": ["stats", "mean"],
        "whole_payload": false
    }}

"kind" is one of KINDS. "choices" lists the values the op knows (text only), matched ignoring
case with "ignore_case"; "otherwise" says what the op does with any other value. "when_absent"
names keys that take precedence: the op reads this key only when they are absent. "file"
marks a key whose value names a file that the op writes, and says what file ("database file"):
the value is a path, or a "csv://" or "file://" handle holding one. Instances of a pipeline run
in processes of their own, and the runner refuses two that write the same file.
"default" is the value the op takes for the key when it is absent, where that matters to the
check (a default file path). "minimum" marks an integer key whose values below it, or that are
no whole number, the op takes silently as "otherwise" says. "whole_payload" is true for an op
that takes in the whole payload (e.g. stores it as JSON).
"""

import copy

KINDS = ("text", "number", "integer", "list", "any")
_OP_FIELDS = ("reads", "writes", "whole_payload")
_READ_FIELDS = (
    "kind",
    "choices",
    "ignore_case",
    "otherwise",
    "when_absent",
    "file",
    "default",
    "minimum",
)

_described: dict[str, dict] = {}


def _is_text_list(value):
    return isinstance(value, list) and all(isinstance(v, str) for v in value)


def _unknown(where, fields, known):
    unknown = [f for f in fields if f not in known]
    if unknown:
        raise ValueError(
            f"{where} has unknown fields {', '.join(map(repr, unknown))} "
            f"(known: {', '.join(map(repr, known))})"
        )


def _checked_read(where, read):
    if not isinstance(read, dict):
        raise TypeError(f"{where} must be a dict, not {type(read).__name__}")
    _unknown(where, read, _READ_FIELDS)
    if read.get("kind") not in KINDS:
        raise ValueError(
            f"{where}: kind must be one of {', '.join(KINDS)}, not {read.get('kind')!r}"
        )
    if "choices" in read:
        if read["kind"] != "text" or not _is_text_list(read["choices"]) or not read["choices"]:
            raise ValueError(f"{where}: choices must be a non-empty list of texts, for kind text")
    if not isinstance(read.get("ignore_case", False), bool):
        raise TypeError(f"{where}: ignore_case must be true or false")
    if not isinstance(read.get("otherwise", ""), str):
        raise TypeError(f"{where}: otherwise must be a text")
    if not isinstance(read.get("file", ""), str):
        raise TypeError(f"{where}: file must be a text, what file the key names")
    if not _is_text_list(read.get("when_absent", [])):
        raise TypeError(f"{where}: when_absent must be a list of keys")
    if "minimum" in read and (read["kind"] != "integer" or not _is_whole(read["minimum"])):
        raise ValueError(f"{where}: minimum must be a whole number, for kind integer")


def _is_whole(value):
    return isinstance(value, int) and not isinstance(value, bool)


def _checked(op, description):
    where = f"the description of op {op!r}"
    if not isinstance(op, str):
        raise TypeError(f"op names are texts, not {type(op).__name__} ({op!r})")
    if not isinstance(description, dict):
        raise TypeError(f"{where} must be a dict, not {type(description).__name__}")
    _unknown(where, description, _OP_FIELDS)
    reads = description.get("reads", {})
    if not isinstance(reads, dict):
        raise TypeError(f"{where}: reads must be a dict of keys, not {type(reads).__name__}")
    for key, read in reads.items():
        if not isinstance(key, str):
            raise TypeError(f"{where}: reads keys are texts, not {type(key).__name__} ({key!r})")
        _checked_read(f"{where}: reads {key!r}", read)
    if not _is_text_list(description.get("writes", [])):
        raise TypeError(f"{where}: writes must be a list of keys")
    if not isinstance(description.get("whole_payload", False), bool):
        raise TypeError(f"{where}: whole_payload must be true or false")
    return {
        "reads": copy.deepcopy(reads),
        "writes": list(description.get("writes", [])),
        "whole_payload": description.get("whole_payload", False),
    }


def describe_ops(table):
    """Records what the ops in table (op name: description, see the module's text) read and
    write, replacing earlier descriptions of the same ops. A table that does not have that
    shape raises TypeError or ValueError, and then nothing of it is recorded."""
    if not isinstance(table, dict):
        raise TypeError(f"describe_ops takes a dict of op descriptions, not {type(table).__name__}")
    checked = {op: _checked(op, description) for op, description in table.items()}
    _described.update(checked)


def described():
    """The descriptions recorded so far: op name -> {"reads", "writes", "whole_payload"}."""
    return copy.deepcopy(_described)
