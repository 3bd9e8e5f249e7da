"""One source tree on CPython 3.10 to 3.15: what each version must show the
same, what differs where a newer interpreter changed what is possible, and
what happens to a build that ends up in another interpreter version."""

import builtins
import dis
import gc
import glob
import os
import shutil
import subprocess
import sys
import sysconfig
import traceback
from pathlib import Path

import pytest

import ostrel.safety.family as family
from helpers import MODULE_FILE, PROGRAMS, entry_name
from support import innermost

NATIVE = Path(__file__).resolve().parent.parent / "native"
HERE = "%d.%d" % sys.version_info[:2]
SUPPORTED = ["3.10", "3.11", "3.12", "3.13", "3.14", "3.15"]
FUNCTIONS = [family._normalize_family_spec, family._normalize_link_value,
             family.enforce_allowed_family]
LINES = {"_normalize_family_spec": 10, "_normalize_link_value": 25, "enforce_allowed_family": 43}
INTERPRETER_CHANGE = ("Interpreter change detected - this module can only be loaded into one "
                      "interpreter per process.")


def installed_interpreter(version):
    """A runnable CPython of `version` other than this one, or None."""
    root = os.environ.get("PYENV_ROOT") or os.path.expanduser("~/.pyenv")
    candidates = [shutil.which(f"python{version}"),
                  *sorted(glob.glob(f"{root}/versions/{version}.*/bin/python{version}"),
                          reverse=True)]
    wanted = tuple(map(int, version.split(".")))
    for candidate in filter(None, candidates):
        probe = subprocess.run(
            [candidate, "-c", f"import sys; sys.exit(sys.version_info[:2] != {wanted!r} "
                              "or sys.implementation.name != 'cpython')"],
            capture_output=True)
        if probe.returncode == 0:
            return candidate
    return None


def run_program(interpreter, name, *args, cwd):
    proc = subprocess.run([interpreter, "-I", str(PROGRAMS / name), *map(str, args)],
                          capture_output=True, text=True, timeout=120, cwd=cwd)
    assert proc.returncode == 0, f"exit status {proc.returncode}\n{proc.stdout}\n{proc.stderr}"
    return proc.stdout.splitlines()


# --- code objects and traceback entries ----------------------------------------


@pytest.mark.parametrize("fn", FUNCTIONS, ids=lambda f: f.__name__)
def test_code_objects_hold_no_instructions_on_any_version(fn):
    code = fn.__code__
    assert (code.co_flags, code.co_stacksize, code.co_code) == (3, 0, b"")
    assert list(code.co_lines()) == [] and list(dis.get_instructions(code)) == []
    if sys.version_info >= (3, 11):
        assert code.co_qualname == fn.__name__ == fn.__qualname__
        assert code.co_exceptiontable == b""
        assert list(code.co_positions()) == []


def failing_calls():
    # A binding error (the one positional argument missing) and, for
    # enforce_allowed_family, an error of its body.
    for fn in FUNCTIONS:
        yield pytest.param(fn, (), TypeError, id=f"{fn.__name__}-binding")
    yield pytest.param(family.enforce_allowed_family, ({},), family.SafetyError,
                       id="enforce_allowed_family-body")


@pytest.mark.parametrize("fn, args, error", list(failing_calls()))
def test_traceback_module_shows_the_entry(fn, args, error):
    with pytest.raises(error) as info:
        fn(*args)
    name = entry_name(fn.__name__)
    line = LINES[fn.__name__]
    entry = traceback.extract_tb(info.value.__traceback__)[-1]
    assert (entry.filename, entry.lineno, entry.name) == (MODULE_FILE, line, name)
    # No instruction ran in the entry's frame, so there is no column to show.
    assert getattr(entry, "colno", None) is None
    text = "".join(traceback.format_exception(type(info.value), info.value,
                                              info.value.__traceback__))
    assert f'  File "{MODULE_FILE}", line {line}, in {name}\n' in text


class BuiltinsCollider:
    """A key that hashes like "__builtins__" and records its comparisons."""

    compared = 0

    def __hash__(self):
        return hash("__builtins__")

    def __eq__(self, other):
        BuiltinsCollider.compared += 1
        return False


def rebind_builtins(made_over):
    made_over["__builtins__"] = {"len": None}


def add_a_colliding_key(made_over):
    # Ahead of "__builtins__" in the probe order, so that a search compares it.
    del made_over["__builtins__"]
    made_over[BuiltinsCollider()] = None
    made_over["__builtins__"] = builtins


@pytest.mark.parametrize("change", [rebind_builtins, add_a_colliding_key], ids=lambda c: c.__name__)
def test_entries_stay_right_after_other_code_changes_the_dict_they_are_made_over(change):
    # The entries' frames are made over a dict of the module's own, which
    # maps only "__builtins__" to the builtins module (the frame is then
    # pointed at the namespace); the collector shows it to caller code.
    made_over = [d for d in gc.get_referrers(builtins)
                 if type(d) is dict and list(d.items()) == [("__builtins__", builtins)]]
    assert made_over
    try:
        for d in made_over:
            change(d)
        BuiltinsCollider.compared = 0
        for call in (lambda: family.enforce_allowed_family({}), lambda: family._normalize_link_value()):
            with pytest.raises(Exception) as info:
                call()
            frame = innermost(info.value).tb_frame
            assert frame.f_code.co_filename == MODULE_FILE
            assert (frame.f_globals is vars(family), frame.f_builtins is vars(builtins)) == (True, True)
        assert BuiltinsCollider.compared == 0
    finally:
        for d in made_over:  # as found (another such dict may be some caller's)
            d.clear()
            d["__builtins__"] = builtins


# --- the name caches see every kind of change of the namespace -----------------

NAME = "_normalize_family_spec"


def assign(ns, value):
    ns[NAME] = value


def set_attribute(ns, value):
    setattr(family, NAME, value)


def update(ns, value):
    ns.update({NAME: value})


def merge(ns, value):
    ns |= {NAME: value}


def delete_then_setdefault(ns, value):
    del ns[NAME]
    ns.setdefault(NAME, value)


CHANGES = [assign, set_attribute, update, merge, delete_then_setdefault]


@pytest.fixture
def restored_normalizer():
    ns = vars(family)
    original = ns[NAME]
    yield ns
    ns[NAME] = original


@pytest.mark.parametrize("change", CHANGES, ids=lambda c: c.__name__)
def test_name_cache_sees_each_kind_of_change(restored_normalizer, change):
    ns = restored_normalizer
    original = ns[NAME]
    assert family.enforce_allowed_family({"family": "gaussian"}) == ("gaussian",)
    change(ns, lambda value: ["t"])
    assert family.enforce_allowed_family({"family": "gaussian"}) == ("t",)
    change(ns, original)
    assert family.enforce_allowed_family({"family": "gaussian"}) == ("gaussian",)


WATCHER_MODES = ["plain"] + [
    "exhausted", "shared", "cleared", "unwatched", "reused", "during-change", "unraisable",
] * (sys.version_info >= (3, 12))


NAME_CACHE_STEPS = [
    "('gaussian',)", "('t',)", "name '_normalize_family_spec' is not defined", "('beta',)",
    "('sn',)", "('gaussian',)",
    "SafetyError", "Rebound", "name 'SafetyError' is not defined", "Again", "SafetyError",
]
# Modes in which other code clears or stops a watcher that it did not add.
WATCHER_CONTRACT_BROKEN = {"cleared", "unwatched", "reused"}


@pytest.mark.subprocess
@pytest.mark.parametrize("mode", WATCHER_MODES)
def test_name_caches_with_other_dict_watchers(tmp_path, mode):
    # The modes are described in the program. Whatever other watchers do
    # within the rules of the dict-watcher interface, a rebinding or deletion
    # takes effect at its very next use.
    lines = run_program(sys.executable, "name_caches_follow_rebinding.py", mode, cwd=tmp_path)
    if mode not in WATCHER_CONTRACT_BROKEN or sys.version_info < (3, 12):
        assert lines == NAME_CACHE_STEPS
        return
    # Where other code stops this module's own watcher, a change can go
    # unseen; every call still ends with an outcome that one of the bindings
    # of its name so far gives (the cache holds what it found, so nothing it
    # returns has been freed).
    assert len(lines) == len(NAME_CACHE_STEPS)
    for group in (range(0, 6), range(6, 11)):
        for i in group:
            assert lines[i] in NAME_CACHE_STEPS[group.start:i + 1], (i, lines)


# --- sub-interpreters ----------------------------------------------------------

# From 3.12 an interpreter with its own GIL refuses the module itself, before
# the module's code runs: no interpreter is recorded, so the main
# interpreter can still load it afterwards.
OWN_GIL_REFUSAL = "module ostrel.safety.family does not support loading in subinterpreters"
OWN_GIL = sys.version_info >= (3, 12)


@pytest.mark.subprocess
@pytest.mark.parametrize("steps, outcomes", [
    (["main", "isolated", "legacy"],
     ["ok", OWN_GIL_REFUSAL if OWN_GIL else INTERPRETER_CHANGE, INTERPRETER_CHANGE]),
    (["isolated", "main"],
     [OWN_GIL_REFUSAL, "ok"] if OWN_GIL else ["ok", INTERPRETER_CHANGE]),
    (["legacy", "main", "isolated"],
     ["ok", INTERPRETER_CHANGE, OWN_GIL_REFUSAL if OWN_GIL else INTERPRETER_CHANGE]),
], ids=["main-first", "isolated-first", "legacy-first"])
def test_sub_interpreters(tmp_path, steps, outcomes):
    lines = run_program(sys.executable, "import_in_sub_interpreter.py", *steps, cwd=tmp_path)
    assert lines == [f"{s} {o}" for s, o in zip(steps, outcomes)]


# --- a build in another interpreter version ------------------------------------


def warning_text(runtime):
    return ("RuntimeWarning: compile time Python version %s of module 'ostrel.safety.family' "
            "does not match runtime version %s" % (HERE, runtime))


@pytest.mark.subprocess
@pytest.mark.parametrize("runtime", [v for v in SUPPORTED if v != HERE])
@pytest.mark.parametrize("action", ["default", "error"])
def test_build_loaded_into_another_version_is_refused(tmp_path, runtime, action):
    interpreter = installed_interpreter(runtime)
    if interpreter is None:
        pytest.skip(f"no CPython {runtime} installed")
    # Under any other name than this version's extension suffix: only so can
    # another version's import system be made to load it.
    copy = tmp_path / "family.so"
    shutil.copyfile(family.__file__, copy)
    lines = run_program(interpreter, "load_foreign_build.py", copy, action, cwd=tmp_path)
    if action == "error":
        assert lines == [warning_text(runtime)]
    else:
        assert lines == [
            warning_text(runtime),
            f"ImportError: Module 'ostrel.safety.family' was compiled for Python {HERE} and "
            f"cannot run on Python {runtime}.",
        ]


# --- the build guard -----------------------------------------------------------


@pytest.mark.subprocess
@pytest.mark.parametrize("version_hex, free_threaded, refused", [
    ("0x030913F0", False, True),
    ("0x030A00F0", False, False),
    ("0x030D00F0", False, False),
    ("0x030D00F0", True, True),
    ("0x030F02F0", False, False),
    ("0x030F02F0", True, True),
    ("0x031000A1", False, True),
])
def test_build_guard(tmp_path, version_hex, free_threaded, refused):
    # Preprocessing alone, against a stand-in for the interpreter's headers
    # that gives only the version (and the free-threading mark).
    (tmp_path / "Python.h").write_text(
        f"#define PY_VERSION_HEX {version_hex}\n"
        f"#define PY_MAJOR_VERSION 3\n#define PY_MINOR_VERSION {int(version_hex[4:6], 16)}\n"
        + ("#define Py_GIL_DISABLED 1\n" if free_threaded else ""))
    (tmp_path / "frameobject.h").write_text("")
    (tmp_path / "probe.cpp").write_text('#include "compat.hpp"\n')
    compiler = shutil.which(sysconfig.get_config_var("CXX").split()[0]) or shutil.which("g++")
    proc = subprocess.run([compiler, "-E", "-I", str(tmp_path), "-I", str(NATIVE),
                           str(tmp_path / "probe.cpp"), "-o", os.devnull],
                          capture_output=True, text=True, timeout=120)
    errors = [line for line in proc.stderr.splitlines() if " error: " in line]
    if refused:
        assert proc.returncode != 0
        assert len(errors) == 1, proc.stderr
        assert errors[0].endswith(
            "#error \"ostrel.safety.family builds for CPython 3.10 to 3.15 with the global "
            "interpreter lock only\""), proc.stderr
    else:
        assert (proc.returncode, errors) == (0, []), proc.stderr
