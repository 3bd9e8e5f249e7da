"""The function objects' type slots on paths that ordinary calls and reads
do not take: a referrer search that stops at a field, and a vectorcall with
an empty tuple of keyword names."""

import ctypes
import gc
import types
import warnings

import pytest

import ostrel.safety.family as family

FUNCTIONS = [family._normalize_family_spec, family._normalize_link_value,
             family.enforce_allowed_family]
IDS = [f.__name__ for f in FUNCTIONS]
FIELDS = ["__name__", "__qualname__", "__doc__", "__module__", "__globals__", "__code__",
          "__defaults__", "__kwdefaults__", "__annotations__", "__dict__"]
SETTABLE = ["__name__", "__qualname__", "__doc__", "__module__", "__defaults__",
            "__kwdefaults__", "__annotations__"]


class Held:
    """An object that only the function under test refers to."""


@pytest.fixture(params=FUNCTIONS, ids=IDS)
def fn(request):
    f = request.param
    saved = {attr: getattr(f, attr) for attr in SETTABLE}
    extra = set(vars(f))
    yield f
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for attr, value in saved.items():
            setattr(f, attr, value)
    for attr in set(vars(f)) - extra:
        delattr(f, attr)


@pytest.mark.parametrize("attr", FIELDS)
def test_referrer_search_finds_the_function_through_each_field(fn, attr):
    # The search's visitor stops the traversal at the first match, so every
    # field's visit must pass that result on. Each field holds an object of
    # its own, so the match is made at that field.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if attr in ("__name__", "__qualname__"):
            setattr(fn, attr, "".join(["held ", attr]))
        elif attr in ("__doc__", "__module__"):
            setattr(fn, attr, Held())
        elif attr == "__defaults__":
            fn.__defaults__ = (Held(),)
        elif attr == "__kwdefaults__":
            fn.__kwdefaults__ = {"allowed": Held()}
        elif attr == "__annotations__":
            fn.__annotations__ = {"return": Held()}
        elif attr == "__dict__":
            fn.held = Held()
    held = getattr(fn, attr)
    assert fn in gc.get_referrers(held)


# A prototype of its own: other test files set the shared attribute's argtypes.
_vectorcall_method = ctypes.PYFUNCTYPE(
    ctypes.py_object, ctypes.py_object, ctypes.c_void_p, ctypes.c_size_t, ctypes.py_object,
)(("PyObject_VectorcallMethod", ctypes.pythonapi))


@pytest.mark.parametrize(
    "f, argument, expected",
    [(FUNCTIONS[0], [" A", None], ["a"]), (FUNCTIONS[1], {"model": "X "}, "x"),
     (FUNCTIONS[2], {"family": "T"}, ("t",))],
    ids=IDS,
)
def test_an_empty_tuple_of_keyword_names_is_a_positional_call(f, argument, expected):
    # A method call on a holder hands the keyword-name tuple on as it is.
    holder = types.SimpleNamespace(target=f)
    array = (ctypes.py_object * 2)(holder, argument)
    assert _vectorcall_method("target", ctypes.addressof(array), 2, ()) == expected
    array = (ctypes.py_object * 1)(holder)
    with pytest.raises(TypeError, match=r"takes exactly 1 positional argument \(0 given\)"):
        _vectorcall_method("target", ctypes.addressof(array), 1, ())


def test_annotations_dropped_are_not_traversed_and_made_again_empty(fn):
    held = fn.__annotations__
    fn.__annotations__ = None
    assert not any(r is held for r in gc.get_referents(fn))
    gc.collect()  # a collection traverses the function with the field empty
    made = fn.__annotations__
    assert made == {} and made is not held and fn.__annotations__ is made


# tp_call of the function type, read from its type object: PyTypeObject's
# 17th pointer-sized field.
_TP_CALL_OFFSET = 16 * ctypes.sizeof(ctypes.c_void_p)
_ternary = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object,
                             ctypes.py_object)


@pytest.mark.parametrize("args, kwargs", [([1], None), ((1,), [("family", 1)])],
                         ids=["args-not-tuple", "kwargs-not-dict"])
def test_generic_call_slot_refuses_arguments_of_the_wrong_kind(args, kwargs):
    # The interpreter never passes these; a C caller that does gets the
    # interpreter's own answer to a bad internal call.
    f = FUNCTIONS[0]
    slot = ctypes.c_void_p.from_address(id(type(f)) + _TP_CALL_OFFSET).value
    assert slot is not None
    call = _ternary(slot)
    assert call(f, (" A",), {}) == ["a"]
    with pytest.raises(SystemError, match="bad argument to internal function"):
        call(f, args, kwargs)
