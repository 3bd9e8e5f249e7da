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
from conftest import MODULE_FILE

MODULE_DOC = "Family normalization and validation."
ALREADY_IMPORTED = (
    "Module 'family' has already been imported. Re-initialisation is not supported."
)
INTERPRETER_CHANGE = (
    "Interpreter change detected - this module can only be loaded into one "
    "interpreter per process."
)

# Finds the extension without importing it, and offers two ways to run the
# create step: `create` goes through the interpreter's own path (the ModuleSpec
# needs `name` and `origin` for it), `create_raw` calls the Py_mod_create slot of
# the module definition directly, so that the ModuleSpec can lack anything.
PRELUDE = r"""
import ctypes, importlib, importlib.machinery, importlib.util, sys, _imp

SPEC = importlib.util.find_spec("ostrel.safety.family")
ORIGIN = SPEC.origin
assert "ostrel.safety.family" not in sys.modules

class Spec:
    def __init__(self, **attrs):
        self.__dict__.update(attrs)

def create(spec):
    return importlib.machinery.ExtensionFileLoader(spec.name, ORIGIN).create_module(spec)

class ModuleDef(ctypes.Structure):
    _fields_ = [
        ("ob_refcnt", ctypes.c_ssize_t), ("ob_type", ctypes.c_void_p),
        ("m_init", ctypes.c_void_p), ("m_index", ctypes.c_ssize_t),
        ("m_copy", ctypes.c_void_p), ("m_name", ctypes.c_char_p),
        ("m_doc", ctypes.c_char_p), ("m_size", ctypes.c_ssize_t),
        ("m_methods", ctypes.c_void_p), ("m_slots", ctypes.c_void_p),
        ("m_traverse", ctypes.c_void_p), ("m_clear", ctypes.c_void_p),
        ("m_free", ctypes.c_void_p),
    ]

class Slot(ctypes.Structure):
    _fields_ = [("slot", ctypes.c_int), ("value", ctypes.c_void_p)]

_lib = ctypes.PyDLL(ORIGIN)
_lib.PyInit_family.restype = ctypes.c_void_p
DEF_ADDR = _lib.PyInit_family()
DEF = ModuleDef.from_address(DEF_ADDR)
SLOTS = []
while True:
    _s = Slot.from_address(DEF.m_slots + len(SLOTS) * ctypes.sizeof(Slot))
    if _s.slot == 0:
        break
    SLOTS.append((_s.slot, _s.value))
_create_slot = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.c_void_p)(
    dict(SLOTS)[1])

def create_raw(spec):
    return _create_slot(spec, DEF_ADDR)

def raises(exc_type, fn, *args):
    try:
        fn(*args)
    except exc_type as e:
        return e
    raise AssertionError(f"{fn} did not raise {exc_type.__name__}")
"""


# --- the namespace after loading ------------------------------------------


def test_namespace_after_loading(run_python):
    out = run_python(
        """
        import builtins, json, typing
        import ostrel.safety.family as m
        import ostrel.safety.errors as errors
        print(json.dumps({
            "names": list(vars(m)),
            "builtins": m.__builtins__ is builtins,
            "typing": [getattr(m, n) is getattr(typing, n)
                       for n in ("Any", "Dict", "Iterable", "Tuple")],
            "safety_error": m.SafetyError is errors.SafetyError,
            "test": type(m.__test__) is dict and m.__test__ == {},
            "doc": m.__doc__,
            "name": m.__name__,
            "package": m.__package__,
            "loader": m.__loader__ is m.__spec__.loader,
            "file": m.__file__ == m.__spec__.origin,
            "globals": all(f.__globals__ is vars(m) for f in (
                m._normalize_family_spec, m._normalize_link_value,
                m.enforce_allowed_family)),
        }))
        """
    )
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


def test_module_definition(run_python):
    run_python(
        PRELUDE
        + """
assert DEF.m_name == b"family", DEF.m_name
assert DEF.m_doc.decode() == %r, DEF.m_doc
assert DEF.m_size == 0
assert DEF.m_methods and ctypes.c_void_p.from_address(DEF.m_methods).value is None
# From 3.12 a third slot (Py_mod_multiple_interpreters) says, with value 0,
# that the module cannot be shared between interpreters.
assert [s for s, _ in SLOTS] == [1, 2] + [3] * (sys.version_info >= (3, 12)), SLOTS
assert dict(SLOTS).get(3) is None, SLOTS
assert (DEF.m_traverse, DEF.m_clear, DEF.m_free) == (None, None, None)
"""
        % MODULE_DOC
    )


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

CREATE_CASES = {
    "name-only": """
m = create_raw(Spec(name="pkg.family"))
assert m.__name__ == "pkg.family"
assert m.__loader__ is None and m.__package__ is None
assert list(vars(m)) == ["__name__", "__doc__", "__package__", "__loader__", "__spec__"], list(vars(m))
""",
    "all-attributes": """
loader, locations = object(), ["a", "b"]
m = create(Spec(name="ostrel.safety.family", origin=ORIGIN, loader=loader,
                parent="ostrel.safety", submodule_search_locations=locations))
assert m.__loader__ is loader and m.__file__ == ORIGIN
assert m.__package__ == "ostrel.safety" and m.__path__ is locations
assert list(vars(m)) == ["__name__", "__doc__", "__package__", "__loader__",
                         "__spec__", "__file__", "__path__"], list(vars(m))
""",
    "search-locations-none": """
m = create(Spec(name="ostrel.safety.family", origin=ORIGIN, submodule_search_locations=None))
assert m.__file__ == ORIGIN and "__path__" not in vars(m)
""",
    "loader-raises-value-error": """
err = ValueError("no loader here")
class S(Spec):
    @property
    def loader(self):
        raise err
assert raises(ValueError, create, S(name="ostrel.safety.family", origin=ORIGIN)) is err
""",
    "loader-raises-attribute-error-subclass": """
class Missing(AttributeError):
    pass
class S(Spec):
    @property
    def loader(self):
        raise Missing("loader")
m = create(S(name="ostrel.safety.family", origin=ORIGIN, parent="p"))
assert m.__loader__ is None and m.__file__ == ORIGIN and m.__package__ == "p"
""",
    "no-name": """
e = raises(AttributeError, create_raw, Spec(origin=ORIGIN))
assert "name" in str(e), e
""",
    "name-raises": """
err = LookupError("name")
class S(Spec):
    @property
    def name(self):
        raise err
assert raises(LookupError, create_raw, S()) is err
""",
}


@pytest.mark.parametrize("case", CREATE_CASES.values(), ids=CREATE_CASES.keys())
def test_create_step_reads_the_spec(run_python, case):
    # Afterwards the real import must still work: nothing was recorded.
    run_python(
        PRELUDE
        + case
        + """
import ostrel.safety.family as real
assert real is not globals().get("m")
assert real.enforce_allowed_family({"family": "Gaussian"}) == ("gaussian",)
"""
    )


def test_second_module_object_cannot_be_executed(run_python):
    run_python(
        PRELUDE
        + """
m1, m2 = create(SPEC), create(SPEC)
assert m1 is not m2
assert _imp.exec_dynamic(m1) == 0
e = raises(RuntimeError, _imp.exec_dynamic, m2)
assert type(e) is RuntimeError and str(e) == %r, e
assert "__builtins__" not in vars(m2) and "enforce_allowed_family" not in vars(m2)

# The first stays the module of record: every later create step returns it,
# whatever the ModuleSpec, and executing it again is a no-op.
assert create(SPEC) is m1
assert create(Spec(name="elsewhere.family", origin=ORIGIN)) is m1
assert create_raw(object()) is m1
functions = m1.enforce_allowed_family, m1._normalize_family_spec
assert _imp.exec_dynamic(m1) == 0
assert (m1.enforce_allowed_family, m1._normalize_family_spec) == functions
assert m1.enforce_allowed_family({"family": " Poisson"}) == ("poisson",)
assert importlib.import_module("ostrel.safety.family") is m1
"""
        % ALREADY_IMPORTED
    )


@pytest.mark.parametrize("preexisting", [False, True], ids=["absent", "present"])
def test_exec_outside_import_system_registers_module(run_python, preexisting):
    run_python(
        f"""
        import importlib.util, sys
        spec = importlib.util.find_spec("ostrel.safety.family")
        sentinel = object()
        if {preexisting}:
            sys.modules["ostrel.safety.family"] = sentinel
        m = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(m)
        expected = sentinel if {preexisting} else m
        assert sys.modules["ostrel.safety.family"] is expected
        assert m._normalize_family_spec(["A", None]) == ["a"]
        """
    )


# --- one interpreter per process --------------------------------------------

FAILED_IMPORT = """
import sys, types, ostrel.safety
sys.modules["ostrel.safety.errors"] = types.ModuleType("ostrel.safety.errors")
try:
    import ostrel.safety.family
except ImportError:
    pass
else:
    raise AssertionError("import with a broken errors module succeeded")
del sys.modules["ostrel.safety.errors"]
"""


@pytest.mark.parametrize(
    "first",
    ["import ostrel.safety.family", FAILED_IMPORT],
    ids=["after-import", "after-failed-import"],
)
def test_sub_interpreter_is_refused(run_python, first):
    out = run_python(
        first
        + """
import sys, _testcapi
sys.stderr.flush()
print(_testcapi.run_in_subinterp("import ostrel.safety.family"))
"""
    )
    assert out.stdout.split() == ["-1"]
    assert out.stderr.rstrip().splitlines()[-1] == "ImportError: " + INTERPRETER_CHANGE


def test_main_interpreter_is_refused_after_sub_interpreter(run_python):
    out = run_python(
        """
        import _testcapi
        assert _testcapi.run_in_subinterp("import ostrel.safety.family") == 0
        try:
            import ostrel.safety.family
        except ImportError as e:
            print(type(e).__name__, e)
        """
    )
    assert out.stdout.strip() == "ImportError " + INTERPRETER_CHANGE


# --- failures while binding names from other modules ------------------------

# Both dummies lack SafetyError. The second is a package, so the import system
# tries the missing name as a submodule: the recording finder shows that the
# relative import was made with SafetyError in its from-list.
DUMMY_ERRORS = {
    "plain-module": """
dummy = types.ModuleType("ostrel.safety.errors")
""",
    "package-with-finder": """
dummy = types.ModuleType("ostrel.safety.errors")
dummy.__path__ = []
class Recorder:
    @staticmethod
    def find_spec(name, path=None, target=None):
        asked.append(name)
sys.meta_path.insert(0, Recorder)
""",
}


@pytest.mark.parametrize("dummy", DUMMY_ERRORS.values(), ids=DUMMY_ERRORS.keys())
def test_errors_module_without_safety_error(run_python, dummy):
    run_python(
        """
import sys, types, ostrel.safety
asked = []
"""
        + dummy
        + """
sys.modules["ostrel.safety.errors"] = dummy
try:
    import ostrel.safety.family
except ImportError as e:
    exc = e
else:
    raise AssertionError("import succeeded without SafetyError")
assert type(exc) is ImportError and str(exc) == "cannot import name SafetyError", repr(exc)
if hasattr(dummy, "__path__"):
    assert "ostrel.safety.errors.SafetyError" in asked, asked
tbs = []
tb = exc.__traceback__
while tb is not None:
    tbs.append(tb)
    tb = tb.tb_next
ours = [t for t in tbs if t.tb_frame.f_code.co_filename == %r]
assert [t.tb_frame.f_code.co_name for t in ours] == ["init ostrel.safety.family"], ours
failed_ns = ours[0].tb_frame.f_globals
assert failed_ns["__name__"] == "ostrel.safety.family"
assert "Tuple" in failed_ns and "SafetyError" not in failed_ns
assert "_normalize_family_spec" not in failed_ns
assert "ostrel.safety.family" not in sys.modules

# With the real errors module back, a new import starts afresh and succeeds.
del sys.modules["ostrel.safety.errors"]
import ostrel.safety.family as m
from ostrel.safety.errors import SafetyError
assert vars(m) is not failed_ns
assert m.SafetyError is SafetyError
assert m.enforce_allowed_family({"family": "gamma"}) == ("gamma",)
"""
        % MODULE_FILE
    )


@pytest.mark.parametrize("submodule", [False, True], ids=["missing", "submodule-entry"])
def test_typing_without_tuple(run_python, submodule):
    # A typing stand-in that lacks Tuple: the names before it are bound one by
    # one; Tuple is then looked up as a submodule entry "typing.Tuple".
    run_python(
        f"""
        import sys, types, ostrel.safety.errors
        fake = types.ModuleType("typing")
        fake.Any, fake.Dict, fake.Iterable = object(), object(), object()
        sys.modules["typing"] = fake
        tup = object()
        if {submodule}:
            sys.modules["typing.Tuple"] = tup
            import ostrel.safety.family as m
            assert m.Tuple is tup and m.Any is fake.Any and m.Iterable is fake.Iterable
        else:
            try:
                import ostrel.safety.family
            except ImportError as e:
                exc = e
            else:
                raise AssertionError("import succeeded without typing.Tuple")
            assert type(exc) is ImportError and str(exc) == "cannot import name Tuple", repr(exc)
            tb = exc.__traceback__
            while tb.tb_next is not None:
                tb = tb.tb_next
            code = tb.tb_frame.f_code
            assert (code.co_name, code.co_filename) == (
                "init ostrel.safety.family", {MODULE_FILE!r}), code
            ns = tb.tb_frame.f_globals
            assert (ns["Any"], ns["Dict"], ns["Iterable"]) == (fake.Any, fake.Dict, fake.Iterable)
            assert "Tuple" not in ns and "SafetyError" not in ns
        """
    )


# --- what the function objects hold after loading ---------------------------

FUNCTIONS = [
    family._normalize_family_spec,
    family._normalize_link_value,
    family.enforce_allowed_family,
]

CODE_OBJECTS = [
    ("_normalize_family_spec", ("family", "items", "normalized", "item"), 0, 10),
    ("_normalize_link_value", ("link_val", "model_val"), 0, 25),
    (
        "enforce_allowed_family",
        ("kwargs", "allowed", "allowed_set", "normalized", "invalid", "a", "fam"),
        1,
        43,
    ),
]


@pytest.mark.parametrize(
    "name, varnames, kwonly, firstline", CODE_OBJECTS, ids=[c[0] for c in CODE_OBJECTS]
)
def test_code_objects(name, varnames, kwonly, firstline):
    code = getattr(family, name).__code__
    assert (code.co_name, code.co_filename) == (name, MODULE_FILE)
    assert code.co_varnames == varnames
    assert code.co_nlocals == len(varnames)
    assert (code.co_argcount, code.co_posonlyargcount, code.co_kwonlyargcount) == (
        1, 0, kwonly)
    assert code.co_firstlineno == firstline
    assert code.co_flags == inspect.CO_OPTIMIZED | inspect.CO_NEWLOCALS == 3
    assert code.co_stacksize == 0
    assert code.co_code == b"" and code.co_linetable == b""
    assert code.co_consts == code.co_names == code.co_freevars == code.co_cellvars == ()


def test_defaults_and_docstring():
    assert [f.__defaults__ for f in FUNCTIONS] == [None, None, None]
    assert family._normalize_family_spec.__kwdefaults__ is None
    assert family._normalize_link_value.__kwdefaults__ is None
    assert family._normalize_family_spec.__doc__ is None
