"""The module definition and the create step of ostrel.safety.family, before
anything imported the module.

    create_step.py definition DOC
    create_step.py second-module-object MESSAGE
    create_step.py CASE            (one of CREATE_CASES)

`create` runs the create step through the interpreter's own path (the
ModuleSpec needs `name` and `origin` for it); `create_raw` calls the
Py_mod_create slot of the module definition directly, so that the ModuleSpec
can lack anything. Exits non-zero on the first failed assertion.
"""

import ctypes
import importlib
import importlib.machinery
import importlib.util
import sys
from pathlib import Path

import _imp

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from support import MODULE_NAME, raises  # noqa: E402

SPEC = importlib.util.find_spec(MODULE_NAME)
ORIGIN = SPEC.origin
assert MODULE_NAME not in sys.modules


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


def definition(doc):
    assert DEF.m_name == b"family", DEF.m_name
    assert DEF.m_doc.decode() == doc, DEF.m_doc
    assert DEF.m_size == 0
    assert DEF.m_methods and ctypes.c_void_p.from_address(DEF.m_methods).value is None
    # From 3.12 a third slot (Py_mod_multiple_interpreters) says, with value 0,
    # that the module cannot be shared between interpreters.
    assert [s for s, _ in SLOTS] == [1, 2] + [3] * (sys.version_info >= (3, 12)), SLOTS
    assert dict(SLOTS).get(3) is None, SLOTS
    # The free function releases the state that the module of record owns;
    # traverse and clear show the collector what its name caches hold.
    assert None not in (DEF.m_traverse, DEF.m_clear, DEF.m_free)


def second_module_object(message):
    m1, m2 = create(SPEC), create(SPEC)
    assert m1 is not m2
    assert _imp.exec_dynamic(m1) == 0
    e = raises(RuntimeError, _imp.exec_dynamic, m2)
    assert type(e) is RuntimeError and str(e) == message, e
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


# --- create steps that record nothing: each returns the module it made, if any


def name_only():
    m = create_raw(Spec(name="pkg.family"))
    assert m.__name__ == "pkg.family"
    assert m.__loader__ is None and m.__package__ is None
    assert list(vars(m)) == ["__name__", "__doc__", "__package__", "__loader__", "__spec__"], list(vars(m))
    return m


def all_attributes():
    loader, locations = object(), ["a", "b"]
    m = create(Spec(name="ostrel.safety.family", origin=ORIGIN, loader=loader,
                    parent="ostrel.safety", submodule_search_locations=locations))
    assert m.__loader__ is loader and m.__file__ == ORIGIN
    assert m.__package__ == "ostrel.safety" and m.__path__ is locations
    assert list(vars(m)) == ["__name__", "__doc__", "__package__", "__loader__",
                             "__spec__", "__file__", "__path__"], list(vars(m))
    return m


def search_locations_none():
    m = create(Spec(name="ostrel.safety.family", origin=ORIGIN, submodule_search_locations=None))
    assert m.__file__ == ORIGIN and "__path__" not in vars(m)
    return m


def loader_raises_value_error():
    err = ValueError("no loader here")

    class S(Spec):
        @property
        def loader(self):
            raise err

    assert raises(ValueError, create, S(name="ostrel.safety.family", origin=ORIGIN)) is err


def loader_raises_attribute_error_subclass():
    class Missing(AttributeError):
        pass

    class S(Spec):
        @property
        def loader(self):
            raise Missing("loader")

    m = create(S(name="ostrel.safety.family", origin=ORIGIN, parent="p"))
    assert m.__loader__ is None and m.__file__ == ORIGIN and m.__package__ == "p"
    return m


def no_name():
    e = raises(AttributeError, create_raw, Spec(origin=ORIGIN))
    assert "name" in str(e), e


def name_raises():
    err = LookupError("name")

    class S(Spec):
        @property
        def name(self):
            raise err

    assert raises(LookupError, create_raw, S()) is err


CREATE_CASES = {
    "name-only": name_only,
    "all-attributes": all_attributes,
    "search-locations-none": search_locations_none,
    "loader-raises-value-error": loader_raises_value_error,
    "loader-raises-attribute-error-subclass": loader_raises_attribute_error_subclass,
    "no-name": no_name,
    "name-raises": name_raises,
}


def create_case(name):
    made = CREATE_CASES[name]()
    # Afterwards the real import must still work: nothing was recorded.
    import ostrel.safety.family as real
    assert real is not made
    assert real.enforce_allowed_family({"family": "Gaussian"}) == ("gaussian",)


if __name__ == "__main__":
    case, *parameters = sys.argv[1:]
    if case == "definition":
        definition(*parameters)
    elif case == "second-module-object":
        second_module_object(*parameters)
    else:
        create_case(case)
