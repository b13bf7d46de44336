"""Importing _melquerin: registration with the host, the module cache, and import failures.

Every case runs in a fresh interpreter: the module cache lives as long as the interpreter.
"""

import json
import shutil
import subprocess
import textwrap

import pytest

from conftest import (
    FAKE_HOST_DIR,
    OPS,
    PYTHON_DIR,
    SRC_DIR,
    child,
    child_env,
    other_interpreters,
    run_python,
)

MELQUERIN_OPS = ["fifo_window_buffer", "average", "csv_sink"]
MELQUERIN_DOC = "C++ flenmor ops for velsarin (register_cpp_op via capsule)"


def check(case, path=()):
    """Runs a case of children/melquerin_import.py in a fresh interpreter whose import path
    starts with path; returns the JSON it printed last."""
    done = run_python(child("melquerin_import"), case, env=child_env(path))
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def fake_host(tmp_path, source):
    """A folder holding a flenmor module with the given source."""
    folder = tmp_path / "host"
    folder.mkdir()
    (folder / "flenmor.py").write_text(textwrap.dedent(source))
    return folder


def test_import_registers_ops_in_order_and_sets_doc():
    result = check("registers")
    assert result == [MELQUERIN_OPS, MELQUERIN_DOC]


def test_second_import_and_reload_reuse_the_module_and_register_nothing():
    result = check("reload", path=[FAKE_HOST_DIR])
    assert result == [True, MELQUERIN_OPS]


def test_host_registration_error_fails_import_and_next_import_starts_over():
    result = check("host_refuses_second", path=[FAKE_HOST_DIR])
    failure, cached, after_failure, calls, doc = result
    assert failure == ["ImportError", "fake host refuses average", True]
    assert not cached
    assert after_failure == ["fifo_window_buffer", "average"]
    assert calls == ["fifo_window_buffer", "average", *MELQUERIN_OPS]
    assert doc == MELQUERIN_DOC


@pytest.mark.parametrize(
    "host_source, expected",
    [
        # the host has no registration capsule: the attribute error is the cause
        (
            "",
            [
                "ImportError",
                "initialization failed",
                ["AttributeError", "module 'flenmor' has no attribute '_register_op_capsule'"],
                True,
                False,
            ],
        ),
        # the host fails while it is imported: its error, with its traceback, is the cause
        (
            "raise RuntimeError('host broken')",
            ["ImportError", "initialization failed", ["RuntimeError", "host broken"], True, True],
        ),
        # not a capsule at all
        (
            "_register_op_capsule = object()",
            [
                "ImportError",
                "Failed to obtain register_op_c_api from flenmor capsule",
                None,
                True,
                False,
            ],
        ),
        # a capsule under another name
        (
            """
            import ctypes
            _new = ctypes.pythonapi.PyCapsule_New
            _new.restype = ctypes.py_object
            _new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
            _name = b"flenmor.register_op_v2"
            _register_op_capsule = _new(ctypes.addressof(ctypes.c_int(0)), _name, None)
         """,
            [
                "ImportError",
                "Failed to obtain register_op_c_api from flenmor capsule",
                None,
                True,
                False,
            ],
        ),
    ],
    ids=["no capsule", "host raises", "not a capsule", "capsule of another name"],
)
def test_host_without_a_usable_capsule(tmp_path, host_source, expected):
    assert check("import_error", path=[fake_host(tmp_path, host_source)]) == expected


def test_without_a_host_import_fails_and_succeeds_once_the_host_is_there():
    result = check("without_host")
    assert result == [["initialization failed", "ModuleNotFoundError", True], MELQUERIN_OPS]


def module_file():
    (found,) = (PYTHON_DIR / "velsarin").glob("_melquerin.cpython-310*.so")
    return found


def test_signal_core_is_not_exported():
    symbols = subprocess.run(
        ["nm", "-D", "-C", "--defined-only", module_file()],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    assert " T PyInit__melquerin" in symbols
    leaked = [line for line in symbols.splitlines() if "velsarin::" in line or "pipeline::" in line]
    assert leaked == []


@pytest.mark.parametrize(
    "python", other_interpreters() or [None], ids=lambda p: p.name if p else "none"
)
def test_other_interpreter_versions_are_refused(tmp_path, python):
    if python is None:
        pytest.skip("no Python 3.9 or 3.11 interpreter on this machine")
    shutil.copy(module_file(), tmp_path / "_melquerin.so")
    done = run_python(child("other_interpreter_import"), tmp_path, python=python, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    message, version = json.loads(done.stdout)
    assert message == (
        "Python version mismatch: module was compiled for Python 3.10, but the "
        f"interpreter version is incompatible: {version}."
    )


def test_all_modules_import_from_a_moved_copy_of_the_build_tree(tmp_path):
    # Bundled libraries are found relative to the modules, with no environment settings.
    moved = tmp_path / "python"
    shutil.copytree(PYTHON_DIR, moved, symlinks=True)
    shutil.copytree(
        SRC_DIR, moved, dirs_exist_ok=True, ignore=shutil.ignore_patterns("__pycache__")
    )
    done = run_python(
        child("import_all"), cwd=tmp_path, env={"PATH": "/usr/bin:/bin", "PYTHONPATH": str(moved)}
    )
    assert done.returncode == 0, done.stderr
    where, ops = json.loads(done.stdout)
    assert where == str(moved / "velsarin" / "__init__.py")
    assert ops == OPS
