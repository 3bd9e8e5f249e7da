"""Loading of ostrel.safety.family: the namespace, the create and exec steps,
the one-module and one-interpreter rules, and failures while binding names.

Almost everything here runs in a fresh interpreter: the module keeps its
load-time state for the whole process, so each rule needs a process in which
the module has not been touched yet.
"""

import inspect
import json

import pytest

import ostrel.safety.family as family
from helpers import FUNCTION_FACTS, FUNCTION_IDS, FUNCTIONS, MODULE_FILE

MODULE_DOC = "Family normalization and validation."
ALREADY_IMPORTED = (
    "Module 'family' has already been imported. Re-initialisation is not supported."
)
INTERPRETER_CHANGE = (
    "Interpreter change detected - this module can only be loaded into one "
    "interpreter per process."
)

# --- the namespace after loading ------------------------------------------


def test_namespace_after_loading(run_program):
    out = run_program("namespace.py")
    assert json.loads(out.stdout) == {
        "names": [
            "__name__", "__doc__", "__package__", "__loader__", "__spec__",
            "__file__", "__builtins__", "Any", "Dict", "Iterable", "Tuple",
            "SafetyError", "_normalize_family_spec", "_normalize_link_value",
            "enforce_allowed_family", "__test__",
        ],
        "builtins": True,
        "typing": [True, True, True, True],
        "safety_error": True,
        "test": True,
        "doc": MODULE_DOC,
        "name": "ostrel.safety.family",
        "package": "ostrel.safety",
        "loader": True,
        "file": True,
        "globals": True,
    }


def test_module_definition(run_program):
    run_program("create_step.py", "definition", MODULE_DOC)


def test_import_issues_no_warning(run_python):
    out = run_python(
        """
        import warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import ostrel.safety.family
        assert caught == [], [str(w.message) for w in caught]
        """,
        "-W",
        "error",
    )
    assert out.stderr == ""


# --- one module object per process ------------------------------------------


def test_reimport_gives_same_module_and_keeps_rebinding(run_python):
    run_python(
        """
        import importlib, sys
        import ostrel.safety.family as m
        before = dict(vars(m))
        m.enforce_allowed_family = "rebound"
        del sys.modules["ostrel.safety.family"]
        again = importlib.import_module("ostrel.safety.family")
        assert again is m
        assert m.enforce_allowed_family == "rebound"
        # The interpreter sets __spec__ and __doc__ anew on every import.
        assert all(vars(m)[k] is v for k, v in before.items()
                   if k not in ("enforce_allowed_family", "__spec__", "__doc__"))
        assert m.__doc__ == before["__doc__"]
        """
    )


def test_reload_changes_nothing(run_python):
    run_python(
        """
        import importlib
        import ostrel.safety.family as m
        names = list(vars(m))
        values = dict(vars(m))
        m._normalize_link_value = "rebound"
        assert importlib.reload(m) is m
        assert list(vars(m)) == names
        assert m._normalize_link_value == "rebound"
        # The import system refreshes the ModuleSpec-derived attributes itself.
        spec_attrs = ("__name__", "__package__", "__loader__", "__spec__", "__file__")
        assert all(vars(m)[k] is v for k, v in values.items()
                   if k not in spec_attrs + ("_normalize_link_value",))
        """
    )


# --- the create step --------------------------------------------------------

# The create steps of tests/programs/create_step.py: each reads a ModuleSpec
# (with some attribute missing or raising) and records nothing, so that the
# real import afterwards still works.
CREATE_CASES = [
    "name-only",
    "all-attributes",
    "search-locations-none",
    "loader-raises-value-error",
    "loader-raises-attribute-error-subclass",
    "no-name",
    "name-raises",
]


@pytest.mark.parametrize("case", CREATE_CASES)
def test_create_step_reads_the_spec(run_program, case):
    run_program("create_step.py", case)


def test_second_module_object_cannot_be_executed(run_program):
    run_program("create_step.py", "second-module-object", ALREADY_IMPORTED)


@pytest.mark.parametrize("preexisting", ["absent", "present"])
def test_exec_outside_import_system_registers_module(run_program, preexisting):
    run_program("exec_module.py", preexisting)


# --- one interpreter per process --------------------------------------------


@pytest.mark.parametrize("first", ["after-import", "after-failed-import"])
def test_sub_interpreter_is_refused(run_program, first):
    out = run_program("subinterpreter.py", first)
    assert out.stdout.split() == ["-1"]
    assert out.stderr.rstrip().splitlines()[-1] == "ImportError: " + INTERPRETER_CHANGE


def test_main_interpreter_is_refused_after_sub_interpreter(run_program):
    out = run_program("subinterpreter.py", "sub-first")
    assert out.stdout.strip() == "ImportError " + INTERPRETER_CHANGE


# --- failures while binding names from other modules ------------------------

# Both stand-ins for the errors module lack SafetyError; the second is a package.
@pytest.mark.parametrize("dummy", ["plain-module", "package-with-finder"])
def test_errors_module_without_safety_error(run_program, dummy):
    run_program("errors_without_safety_error.py", dummy)


@pytest.mark.parametrize("submodule", ["missing", "submodule-entry"])
def test_typing_without_tuple(run_program, submodule):
    run_program("typing_without_tuple.py", submodule)


# --- what the function objects hold after loading ---------------------------


@pytest.mark.parametrize("facts", FUNCTION_FACTS, ids=FUNCTION_IDS)
def test_code_objects(facts):
    code = facts.function.__code__
    assert (code.co_name, code.co_filename) == (facts.name, MODULE_FILE)
    assert code.co_varnames == facts.varnames
    assert code.co_nlocals == len(facts.varnames)
    assert (code.co_argcount, code.co_posonlyargcount, code.co_kwonlyargcount) == (
        len(facts.positional), 0, len(facts.keyword_only))
    assert code.co_firstlineno == facts.line
    assert code.co_flags == inspect.CO_OPTIMIZED | inspect.CO_NEWLOCALS == 3
    assert code.co_stacksize == 0
    assert code.co_code == b"" and code.co_linetable == b""
    assert code.co_consts == code.co_names == code.co_freevars == code.co_cellvars == ()


def test_defaults_and_docstring():
    assert [f.__defaults__ for f in FUNCTIONS] == [None, None, None]
    assert family._normalize_family_spec.__kwdefaults__ is None
    assert family._normalize_link_value.__kwdefaults__ is None
    assert [f.__doc__ for f in FUNCTIONS] == [facts.doc for facts in FUNCTION_FACTS]
