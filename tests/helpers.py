"""Support code of the tests that needs pytest, hypothesis or the module: the
facts of the module's three functions, the fresh-interpreter and native-build
runners behind the conftest fixtures and the value generators. It re-exports
what support.py holds (tracebacks, the caller's objects, the leak check), so
that a test imports both from here."""

import inspect
import os
import re
import shutil
import subprocess
import sys
import textwrap
from dataclasses import dataclass
from pathlib import Path

import pytest
from hypothesis import strategies as st

import ostrel.safety.family as family
from model import DEFAULT_ALLOWED
from support import (  # noqa: F401 - re-exported for the tests
    MODULE_FILE, SANITIZED, Boom, NotAnException, Other, Raising, Text, Yielding, assert_no_leak,
    assert_one_entry, entry_name, frames, fresh, interpreter_text, module_entries, outcome,
    yields,
)

TESTS = Path(__file__).resolve().parent
# Programs that run in a fresh interpreter; they take their parameters from
# sys.argv.
PROGRAMS = TESTS / "programs"

# --- the facts of each function ------------------------------------------------


@dataclass(frozen=True)
class FunctionFacts:
    """What the module's code object and function object of one function hold."""

    name: str  # __name__, __qualname__ and co_name
    line: int  # co_firstlineno, and the line of the entries it adds to tracebacks
    positional: tuple  # positional-or-keyword parameters, in order
    keyword_only: tuple  # keyword-only parameters, in order
    locals: tuple  # the other entries of co_varnames, after the parameters
    annotations: tuple  # (name, text) pairs in __annotations__ order, "return" last
    doc: "str | None"

    @property
    def dotted(self):
        """The co_name of the traceback entries that a call adds."""
        return entry_name(self.name)

    @property
    def parameters(self):
        """(name, inspect.Parameter kind) of every parameter, in order."""
        return [(name, inspect.Parameter.POSITIONAL_OR_KEYWORD) for name in self.positional] + [
            (name, inspect.Parameter.KEYWORD_ONLY) for name in self.keyword_only]

    @property
    def varnames(self):
        return self.positional + self.keyword_only + self.locals

    @property
    def function(self):
        """The module's function object (as loaded, whatever tests rebind)."""
        return _LOADED[self.name]


NORMALIZE_FAMILY_SPEC = FunctionFacts(
    name="_normalize_family_spec",
    line=10,
    positional=("family",),
    keyword_only=(),
    locals=("items", "normalized", "item"),
    annotations=(("family", "Any"), ("return", "Iterable[str]")),
    doc=None,
)
NORMALIZE_LINK_VALUE = FunctionFacts(
    name="_normalize_link_value",
    line=25,
    positional=("link_val",),
    keyword_only=(),
    locals=("model_val",),
    annotations=(("link_val", "Any"), ("return", "str | None")),
    doc=(
        "Normalize a link value to a lowercase string.\n\n"
        "    Handles both formats:\n"
        "    - String format: 'neglog' -> 'neglog'\n"
        "    - Dict format: {'model': 'neglog'} -> 'neglog'\n"
        "    "
    ),
)
ENFORCE_ALLOWED_FAMILY = FunctionFacts(
    name="enforce_allowed_family",
    line=43,
    positional=("kwargs",),
    keyword_only=("allowed",),
    locals=("allowed_set", "normalized", "invalid", "a", "fam"),
    annotations=(
        ("kwargs", "Dict[str, Any]"), ("allowed", "Iterable[str]"), ("return", "Tuple[str, ...]")),
    doc="Ensure the caller supplied an explicit family drawn from the allow-list.",
)
# In the order of the module namespace.
FUNCTION_FACTS = (NORMALIZE_FAMILY_SPEC, NORMALIZE_LINK_VALUE, ENFORCE_ALLOWED_FAMILY)
_LOADED = {facts.name: getattr(family, facts.name) for facts in FUNCTION_FACTS}
FUNCTIONS = [facts.function for facts in FUNCTION_FACTS]
FUNCTION_IDS = [facts.name for facts in FUNCTION_FACTS]


def facts_of(function):
    """The facts of one of the module's function objects."""
    return next(facts for facts in FUNCTION_FACTS if facts.function is function)


# --- fresh interpreters ---------------------------------------------------------


@dataclass
class Completed:
    stdout: str
    stderr: str
    returncode: int


def run_interpreter(arguments, cwd, check=True, timeout=120, env=None):
    """Run this venv's interpreter isolated (``-I``) from `cwd` with `arguments`.

    Only the installed package is importable. ``check=True`` fails the test,
    showing both streams, when the interpreter exits non-zero.
    """
    proc = subprocess.run(
        [sys.executable, "-I", *arguments],
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=timeout,
        env=None if env is None else {**os.environ, **env},
    )
    done = Completed(proc.stdout, proc.stderr, proc.returncode)
    if check and done.returncode != 0:
        pytest.fail(
            f"{' '.join(map(str, arguments))[:200]} exited {done.returncode}\n"
            f"--- stdout ---\n{done.stdout}\n--- stderr ---\n{done.stderr}"
        )
    return done


def run_python(code, *options, cwd, check=True):
    """Run a code snippet in a fresh interpreter (see run_interpreter)."""
    return run_interpreter([*options, "-c", textwrap.dedent(code)], cwd, check)


def run_program(name, *args, cwd, options=(), check=True, timeout=120, env=None):
    """Run tests/programs/`name` with `args` in a fresh interpreter (see
    run_interpreter); `env` adds to the environment."""
    return run_interpreter([*options, str(PROGRAMS / name), *map(str, args)], cwd, check,
                           timeout, env)


def import_program(name):
    """tests/programs/`name` imported as a module (its main part does not run)."""
    import importlib.util

    spec = importlib.util.spec_from_file_location(Path(name).stem, PROGRAMS / name)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# --- native test programs --------------------------------------------------------


def _tool(name):
    # The venv's own tools first (the test dependency group installs cmake and ninja).
    search = os.pathsep.join([str(Path(sys.executable).parent), os.environ.get("PATH", "")])
    return shutil.which(name, path=search)


def _run_or_fail(*cmd):
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=240)
    if proc.returncode != 0:
        pytest.fail(f"{' '.join(map(str, cmd))} exited {proc.returncode}\n"
                    f"{proc.stdout}\n{proc.stderr}")


def cmake_build(source, *options, build_dir):
    """Configure and build a CMake project (with extra ``-D`` options) in
    `build_dir`, with the venv's cmake and ninja; returns that directory."""
    cmake = _tool("cmake")
    assert cmake, "cmake is not installed"
    configure = [cmake, "-S", source, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release", *options]
    ninja = _tool("ninja")
    if ninja:
        configure += ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}"]
    _run_or_fail(*configure)
    _run_or_fail(cmake, "--build", build_dir)
    return build_dir


@dataclass
class CheckRun:
    returncode: int
    passed: int
    failed: int
    output: str


def run_check_program(*cmd):
    """Run a native test program that ends its output with "N passed, M failed"."""
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=240)
    output = f"exit status {proc.returncode}\n{proc.stdout}\n{proc.stderr}"
    summary = re.search(r"^(\d+) passed, (\d+) failed$", proc.stdout, re.M)
    assert summary, output
    return CheckRun(proc.returncode, int(summary[1]), int(summary[2]), output)


# --- values ---------------------------------------------------------------------------

# Blanks that str.strip removes, beyond the ASCII ones.
WHITESPACE = " \t\n\r\x0b\x0c\x1c\x1d\x1e\x1f\x85\xa0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000"


class Shouty(str):
    """A str subclass without __str__: its text is a plain copy of itself."""

    def strip(self, *args):
        raise AssertionError("str subclass strip must not be called")

    def lower(self):
        raise AssertionError("str subclass lower must not be called")


def _recase(name, mask):
    return "".join(c.upper() if mask >> i & 1 else c for i, c in enumerate(name))


blanks = st.text(st.sampled_from(WHITESPACE), max_size=3)
letters = st.text(
    st.sampled_from("aAzZ09_-ßİıΣσςÅåǅǆﬃ") | st.characters(blacklist_categories=("Cs",)),
    max_size=6,
)
default_names = st.builds(
    _recase, st.sampled_from(DEFAULT_ALLOWED), st.integers(0, 2**16 - 1)
)
# Texts as a caller might write a family: case and blanks around (and inside) it.
names = st.builds(
    lambda before, core, after: before + core + after,
    blanks,
    default_names | letters | st.sampled_from(["", "none", "NONE", "7", "sn", "tt"]),
    blanks,
)
hashable_items = (
    names
    | names.map(Shouty)
    | st.integers(-20, 2**70)
    | st.booleans()
    | st.none()
    | st.binary(max_size=3)
    | st.floats(allow_nan=False)
    | st.frozensets(names, max_size=2)
)
items = st.recursive(
    hashable_items,
    lambda inner: st.lists(inner, max_size=3)
    | st.lists(inner, max_size=3).map(tuple)
    | st.dictionaries(names, inner, max_size=2),
    max_leaves=6,
)
# Anything that can stand under the "family" key.
family_values = (
    st.none()
    | items
    | st.lists(items, max_size=5)
    | st.lists(items, max_size=5).map(tuple)
    | st.sets(hashable_items, max_size=5)
)


# Up to 3.11 an allocation past the threshold collects at once, inside the C
# code that allocates; from 3.12 it only schedules a collection, which runs
# between bytecodes, so no finalizer can run inside one of the module's
# allocations.
collects_inside_allocations = pytest.mark.skipif(
    sys.version_info >= (3, 12),
    reason="from 3.12 the collector runs between bytecodes, never inside an allocation")
