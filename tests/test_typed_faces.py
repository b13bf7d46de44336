"""The typed faces of the native modules (their .pyi stubs beside them in src/): each stub names
what its module has, no more and no less, with the parameters and defaults that the module's
own signatures give, so that an editor and a type checker see what a caller really meets."""

import ast
import importlib
import re

import pytest

from conftest import ROOT

MODULES = [
    "flenmor._host",
    "velsarin._melquerin",
    "velsarin._drovakis",
    "velsarin._ostrevan",
    "velsarin._store",
    "velsarin._session",
]


def stub(module):
    """The stub's top-level names: {function name: [(parameter, default or None)]}, and
    its other names (attributes, the classes of its types)."""
    package, name = module.split(".")
    tree = ast.parse((ROOT / "src" / package / f"{name}.pyi").read_text(encoding="utf-8"))
    functions, others = {}, set()
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            args = node.args.args
            defaults = [None] * (len(args) - len(node.args.defaults)) + [
                ast.literal_eval(d) for d in node.args.defaults
            ]
            functions[node.name] = [(a.arg, d) for a, d in zip(args, defaults, strict=True)]
        elif isinstance(node, ast.AnnAssign):
            others.add(node.target.id)
        elif isinstance(node, ast.ClassDef):
            others.add(node.name)
    return functions, others


def signature(function):
    """[(parameter, default or None)] from the first line of a native function's doc string,
    "name(a: str, b: str = 'x') -> ..."."""
    line = function.__doc__.splitlines()[0]
    inside = re.fullmatch(rf"{function.__name__}\((.*)\) -> .*", line)[1]
    found = []
    for part in filter(None, (p.strip() for p in inside.split(","))):
        name, _, default = part.partition(" = ")
        found.append((name.split(":")[0], ast.literal_eval(default) if default else None))
    return found


@pytest.mark.parametrize("module", MODULES)
def test_a_stub_names_what_its_module_has(module):
    functions, others = stub(module)
    loaded = importlib.import_module(module)
    public = {name for name in vars(loaded) if not name.startswith("__")}
    assert set(functions) | (others & public) == public
    for name, parameters in functions.items():
        assert parameters == signature(getattr(loaded, name)), name


def test_both_packages_say_they_are_typed():
    for package in ("flenmor", "velsarin"):
        assert (ROOT / "src" / package / "py.typed").is_file()
