"""The ways in which Python code enters the module's functions, and a model of
the binding in which each of them ends (argument slots, the default allow-list,
the TypeErrors of bad calls). Shared by tests/test_call_binding.py,
programs/leak_probe.py and the fuzz harness; it imports neither pytest nor
hypothesis.
"""

import ctypes
import types

import model
from ostrel.safety import family as family_module
from support import fresh

_vectorcall_method = ctypes.pythonapi.PyObject_VectorcallMethod
_vectorcall_method.restype = ctypes.py_object
_vectorcall_method.argtypes = [
    ctypes.py_object, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p]
_ARGUMENTS_OFFSET = 1 << (8 * ctypes.sizeof(ctypes.c_size_t) - 1)

object_call = ctypes.pythonapi.PyObject_Call
object_call.restype = ctypes.py_object
object_call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]


def vectorcall(func, args=(), kwnames=(), kwvalues=(), offset=True, before=None):
    """Call `func` through its vectorcall entry with exactly these keyword names.

    PyObject_VectorcallMethod on a holder whose instance attribute is `func`
    hands `args`, `kwvalues` and the tuple `kwnames` straight on, keeping the
    arguments-offset flag when it is set. `before` runs just before the call.
    """
    holder = types.SimpleNamespace(target=func)
    items = (holder, *args, *kwvalues)
    array = (ctypes.py_object * len(items))(*items)
    names = tuple(kwnames)
    nargsf = (1 + len(args)) | (_ARGUMENTS_OFFSET if offset else 0)
    try:
        if before is not None:
            before()
        return _vectorcall_method(
            "target", ctypes.addressof(array), nargsf, id(names) if names else None)
    finally:
        # A traceback keeps this frame alive; it must not keep the arguments.
        del items, array, args, kwvalues


def _generic_slot(f, args, kwargs):
    if kwargs:
        return type(f).__call__(f, *args, **kwargs)
    return type(f).__call__(f, *args)


ROUTES = {
    "call": lambda f, a, kw: f(*a, **kw),
    "runtime-names": lambda f, a, kw: f(*a, **{fresh(k): v for k, v in kw.items()}),
    "generic-slot": _generic_slot,
    "PyObject_Call": lambda f, a, kw: object_call(f, tuple(a), dict(kw)),
    "vectorcall": lambda f, a, kw: vectorcall(f, a, kw.keys(), kw.values()),
}


# --- the binding model -----------------------------------------------------------

# Parameter names of each function, the first positional-or-keyword.
PARAMETERS = {
    "_normalize_family_spec": ("family",),
    "_normalize_link_value": ("link_val",),
    "enforce_allowed_family": ("kwargs", "allowed"),
}
ENFORCE = "enforce_allowed_family"
MISSING = object()


class Unspecified(Exception):
    """Two keywords bound the same parameter: which value wins is not fixed."""


def adds_no_entry(exc):
    """Marks a binding error after which the module adds no traceback entry."""
    exc.adds_no_entry = True
    return exc


def count_error(name, given):
    return TypeError(f"{name}() takes exactly 1 positional argument ({given} given)")


_note = []


def subclass_note():
    """The module's own text that follows ". " in the kwargs type error for a
    dict subclass (its wording is the module's choice)."""
    if not _note:
        class Probe(dict):
            pass

        try:
            family_module.enforce_allowed_family(Probe())
        except TypeError as exc:
            _note.append(str(exc).split(". ", 1)[1])
    return _note[0]


def _match(name, keyword, opened, taken):
    """The index of the parameter that `keyword` names, as binding matches it."""
    params = PARAMETERS[name]
    if type(keyword) is str:
        def same(text):
            return text == keyword
    elif issubclass(type(keyword), str):
        def same(text):
            return bool(text == keyword)
    else:
        raise TypeError(f"{name}() keywords must be strings")
    for index in opened:
        if same(params[index]):
            return index
    for index in taken:
        if same(params[index]):
            raise TypeError(
                f"{name}() got multiple values for keyword argument '{str.__str__(keyword)}'")
    raise TypeError(f"{name}() got an unexpected keyword argument '{str.__str__(keyword)}'")


def bind(name, args, keywords):
    """The values that binding puts into the argument slots of function `name`
    for positional `args` and (keyword name, value) pairs in call order, or the
    TypeError it raises."""
    params = PARAMETERS[name]
    slots = [MISSING] * len(params)
    given = len(args)
    if not keywords or given >= 2:
        if given != 1:
            raise count_error(name, given)
    if given:
        slots[0] = args[0]
    opened = range(given, len(params))
    taken = range(given)
    for keyword, value in keywords:
        index = _match(name, keyword, opened, taken)
        if slots[index] is not MISSING:
            raise Unspecified(name)
        slots[index] = value
    if name == ENFORCE and slots[1] is MISSING:
        slots[1] = model.DEFAULT_ALLOWED
    if slots[0] is MISSING:
        raise count_error(name, 0)
    if name == ENFORCE and type(slots[0]) is not dict:
        kind = type(slots[0])
        note = ". " + subclass_note() if issubclass(kind, dict) else ""
        raise adds_no_entry(TypeError(
            f"Argument 'kwargs' has incorrect type (expected dict, got {kind.__name__[:200]}){note}"))
    return slots


def keyword_dict(mapping):
    """What a call through the keyword dictionary `mapping` hands on: its
    pairs in its order, or the TypeError for a key that is no string."""
    pairs = list(mapping.items())
    if not all(issubclass(type(key), str) for key, _ in pairs):
        raise adds_no_entry(TypeError("keywords must be strings"))
    return pairs
