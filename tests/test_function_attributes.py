"""Attribute behaviour of the module's function objects.

The three function objects are process-wide singletons, so every test here
runs under ``restore_functions``, which snapshots every writable field and
puts it back afterwards. The destructive random walk runs in a fresh
interpreter instead.
"""

import copy
import gc
import pickle
import re
import sys
import types
import warnings
import weakref

import pytest

import ostrel.safety.family as family
from helpers import FUNCTION_IDS, FUNCTIONS, Text, facts_of
from ostrel.safety.errors import SafetyError

ENFORCE = family.enforce_allowed_family

WRITABLE = (
    "__name__",
    "__qualname__",
    "__doc__",
    "__module__",
    "__annotations__",
    "__defaults__",
    "__kwdefaults__",
)
ALIASES = {
    "func_name": "__name__",
    "func_doc": "__doc__",
    "func_defaults": "__defaults__",
    "func_code": "__code__",
    "func_globals": "__globals__",
    "func_closure": "__closure__",
    "func_dict": "__dict__",
}
WARNING_ATTRS = {"__defaults__", "__kwdefaults__", "func_defaults"}

DEFAULT_ALLOWED_TEXT = (
    "beta, betabinomial, binomial, exponential, exponentialsurv, gamma, gammasurv, "
    "gaussian, logistic, loglogistic, loglogisticsurv, lognormal, lognormalsurv, "
    "nbinomial, nbinomial2, poisson, sn, t, weibull, weibullsurv, xbinomial"
)


class S(str):
    pass


class D(dict):
    pass


class T(tuple):
    pass


# From 3.14 assigning __annotations__ also sets __annotate__ to None, as for
# the interpreter's functions; so a function's own __annotate__ is put back
# after its annotations, which it then gives afresh (an equal dict).
HAS_ANNOTATE = sys.version_info >= (3, 14)


def _snapshot(f):
    state = {a: getattr(f, a) for a in WRITABLE}
    state["__dict__"] = f.__dict__
    if HAS_ANNOTATE:
        state["__annotate__"] = f.__annotate__
    contents = {
        a: dict(state[a])
        for a in ("__annotations__", "__kwdefaults__", "__dict__")
        if isinstance(state[a], dict)
    }
    return state, contents


def _restore(f, saved):
    state, contents = saved
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for attr, value in state.items():
            if attr != "__annotate__":
                setattr(f, attr, value)
    for attr, items in contents.items():
        held = state[attr]
        held.clear()
        held.update(items)
    if HAS_ANNOTATE and state["__annotate__"] is not None:
        f.__annotate__ = state["__annotate__"]


@pytest.fixture(autouse=True)
def restore_functions():
    saved = [(f, _snapshot(f)) for f in FUNCTIONS]
    yield
    for f, snapshot in saved:
        _restore(f, snapshot)
    for f, (state, contents) in saved:
        for attr, value in state.items():
            if HAS_ANNOTATE and attr == "__annotations__" and state["__annotate__"] is not None:
                assert getattr(f, attr) == contents.get(attr, {}), (f, attr)
            else:
                assert getattr(f, attr) is value, (f, attr)


@pytest.fixture(params=FUNCTIONS, ids=FUNCTION_IDS)
def fn(request):
    return request.param


def _recorded(action):
    """Run ``action`` and return the warnings that it issued."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        action()
    return caught


# --- reading -----------------------------------------------------------------

def test_values_after_loading(fn):
    name = facts_of(fn).name
    assert fn.__name__ == fn.__qualname__ == name
    assert type(fn.__name__) is str and sys.intern(name) is fn.__name__
    assert fn.__name__ is fn.__name__
    assert fn.__module__ == "ostrel.safety.family"
    assert fn.__globals__ is family.__dict__
    assert type(fn.__code__) is types.CodeType
    assert fn.__closure__ is None
    assert fn._is_coroutine is False
    assert fn.__defaults__ is None
    assert type(fn.__annotations__) is dict and fn.__annotations__ is fn.__annotations__
    assert list(fn.__annotations__.items()) == list(facts_of(fn).annotations)
    if fn is ENFORCE:
        assert list(fn.__kwdefaults__) == ["allowed"]
        default = fn.__kwdefaults__["allowed"]
        assert type(default) is tuple and len(default) == 21
        # The same names that a call without `allowed` reports as allowed.
        assert ", ".join(sorted(default)) == DEFAULT_ALLOWED_TEXT
    else:
        assert fn.__kwdefaults__ is None
    doc = fn.__doc__
    assert doc is fn.__doc__
    assert doc == facts_of(fn).doc and type(doc) in (str, type(None))


@pytest.mark.parametrize("alias", sorted(ALIASES))
def test_alias_reads_the_same_field(fn, alias):
    assert getattr(fn, alias) is getattr(fn, ALIASES[alias])


@pytest.mark.parametrize(
    "alias, value",
    [("func_name", S("renamed")), ("func_doc", ["doc"]), ("func_defaults", T((1,))), ("func_dict", D(k=1))],
)
def test_alias_writes_the_same_field(fn, alias, value):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        setattr(fn, alias, value)
        assert getattr(fn, ALIASES[alias]) is value
        other = type(value)(value)
        setattr(fn, ALIASES[alias], other)
    assert getattr(fn, alias) is other


def test_unknown_attribute_lives_in_instance_dict(fn):
    marker = object()
    fn.extra_marker = marker
    assert fn.__dict__["extra_marker"] is marker
    assert fn.func_dict is fn.__dict__
    fn.__dict__["other_marker"] = 5
    assert fn.other_marker == 5
    del fn.extra_marker
    assert not hasattr(fn, "extra_marker")


# --- accepted assignments and deletions -------------------------------------


@pytest.mark.parametrize(
    "attr, value",
    [
        ("__name__", "plain"),
        ("__name__", S("sub")),
        ("func_name", S("")),
        ("__qualname__", S("Outer.inner")),
        ("__doc__", 42),
        ("func_doc", None),
        ("__module__", ["not", "a", "str"]),
        ("__module__", None),
        ("__annotations__", D(x="int")),
        ("__annotations__", {}),
        ("__defaults__", (1, 2)),
        ("__defaults__", T(("a",))),
        ("__defaults__", None),
        ("func_defaults", ()),
        ("__kwdefaults__", D(allowed=("poisson",))),
        ("__kwdefaults__", {}),
        ("__kwdefaults__", None),
        ("__dict__", D(k=1)),
    ],
)
def test_accepted_assignment_stores_the_object(fn, attr, value):
    line = sys._getframe().f_lineno + 1
    caught = _recorded(lambda: setattr(fn, attr, value))
    assert getattr(fn, attr) is value
    if attr in WARNING_ATTRS:
        assert [w.category for w in caught] == [RuntimeWarning]
        assert caught[0].filename == __file__ and caught[0].lineno == line
        assert ALIASES.get(attr, attr) in str(caught[0].message)
    else:
        assert caught == []


def test_annotations_set_to_none_reads_as_new_kept_dict(fn):
    held = fn.__annotations__
    fn.__annotations__ = None
    fresh = fn.__annotations__
    assert type(fresh) is dict and fresh == {} and fresh is not held
    assert fn.__annotations__ is fresh


@pytest.mark.parametrize(
    "attr, expected",
    [
        ("__doc__", None),
        ("func_doc", None),
        ("__module__", None),
        ("__defaults__", None),
        ("func_defaults", None),
        ("__kwdefaults__", None),
        ("__annotations__", {}),
    ],
)
def test_deletion(fn, attr, expected):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        setattr(fn, attr, T((1,)) if "defaults" in attr and "kw" not in attr else D(a=1))
    before = getattr(fn, attr)
    caught = _recorded(lambda: delattr(fn, attr))
    after = getattr(fn, attr)
    assert after == expected and type(after) is type(expected)
    assert after is not before
    assert getattr(fn, attr) is after
    assert [w.category for w in caught] == ([RuntimeWarning] if attr in WARNING_ATTRS else [])


# A value that each writable field takes, and its type, which the replaced
# value subclasses with a finalizer.
NEW_VALUES = {"__name__": "new", "__qualname__": "new", "__doc__": object(), "__module__": object(),
              "__annotations__": {"new": "int"}, "__defaults__": ("new",), "__kwdefaults__": {"new": 1}}


@pytest.mark.parametrize("attr", sorted(NEW_VALUES))
def test_the_value_replaced_is_released_after_the_new_one_is_stored(fn, attr):
    # The replaced value's finalizer reads the attribute: it finds the new
    # value, as it does on a function written in Python.
    def plain():
        pass

    seen = []
    new = NEW_VALUES[attr]
    for function in (fn, plain):
        finalized = type("Finalized", (type(new),), {
            "__del__": lambda self, function=function: seen.append(getattr(function, attr))})
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            setattr(function, attr, finalized())
            setattr(function, attr, new)
    assert [value is new for value in seen] == [True, True], seen


# --- refused assignments and deletions ---------------------------------------


@pytest.mark.parametrize(
    "attr, value, message",
    [
        ("__name__", 1, "__name__ must be set to a string object"),
        ("__name__", None, "__name__ must be set to a string object"),
        ("func_name", b"bytes", "__name__ must be set to a string object"),
        ("__qualname__", 1, "__qualname__ must be set to a string object"),
        ("__qualname__", None, "__qualname__ must be set to a string object"),
        ("__annotations__", [("x", "int")], "__annotations__ must be set to a dict object"),
        ("__annotations__", types.MappingProxyType({}), "__annotations__ must be set to a dict object"),
        ("__defaults__", [1], "__defaults__ must be set to a tuple object"),
        ("__defaults__", {}, "__defaults__ must be set to a tuple object"),
        ("func_defaults", "ab", "__defaults__ must be set to a tuple object"),
        ("__kwdefaults__", (("allowed", ()),), "__kwdefaults__ must be set to a dict object"),
        ("__kwdefaults__", types.MappingProxyType({}), "__kwdefaults__ must be set to a dict object"),
        ("__kwdefaults__", 0, "__kwdefaults__ must be set to a dict object"),
    ],
)
def test_refused_assignment(fn, attr, value, message):
    before = getattr(fn, attr)
    # Warnings as errors: a refused store must not warn before it refuses.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(TypeError) as info:
            setattr(fn, attr, value)
    assert str(info.value) == message
    assert getattr(fn, attr) is before


@pytest.mark.parametrize(
    "attr, message",
    [
        ("__name__", "__name__ must be set to a string object"),
        ("func_name", "__name__ must be set to a string object"),
        ("__qualname__", "__qualname__ must be set to a string object"),
    ],
)
def test_refused_deletion(fn, attr, message):
    before = getattr(fn, attr)
    with pytest.raises(TypeError) as info:
        delattr(fn, attr)
    assert str(info.value) == message
    assert getattr(fn, attr) is before


@pytest.mark.parametrize("attr", ["__code__", "func_code", "__globals__", "func_globals", "__closure__", "func_closure", "_is_coroutine"])
@pytest.mark.parametrize("operation", ["assign", "delete"])
def test_read_only(fn, attr, operation):
    before = getattr(fn, attr)
    readonly = rf"readonly attribute|attribute '{attr}' of '[\w.]+' objects is not writable"
    with pytest.raises(AttributeError, match=readonly):
        if operation == "assign":
            setattr(fn, attr, None)
        else:
            delattr(fn, attr)
    assert getattr(fn, attr) is before


def _outcome(action):
    try:
        action()
    except Exception as exc:  # noqa: BLE001 - compared with the reference below
        return type(exc), str(exc)
    return None


def _plain_function():
    pass


@pytest.mark.parametrize("attr", ["__dict__", "func_dict"])
@pytest.mark.parametrize("value", [1, None, [("a", 1)], types.MappingProxyType({})], ids=repr)
def test_instance_dict_follows_generic_rules(fn, attr, value):
    before = fn.__dict__
    expected = _outcome(lambda: setattr(_plain_function, "__dict__", value))
    assert expected is not None
    assert _outcome(lambda: setattr(fn, attr, value)) == expected
    assert _outcome(lambda: delattr(fn, attr)) == _outcome(lambda: delattr(_plain_function, "__dict__"))
    assert fn.__dict__ is before


# --- the assignment warning --------------------------------------------------


@pytest.mark.parametrize("attr, value", [("__defaults__", (1,)), ("func_defaults", None), ("__kwdefaults__", {"allowed": ()}), ("__kwdefaults__", None)])
@pytest.mark.parametrize("delete", [False, True], ids=["assign", "delete"])
def test_warning_as_error_refuses_the_store(fn, attr, value, delete):
    before = getattr(fn, attr)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning):
            if delete:
                delattr(fn, attr)
            else:
                setattr(fn, attr, value)
        assert sys.exc_info() == (None, None, None)
        # Nothing is left pending: later operations under the same filter work.
        assert getattr(fn, attr) is before
        assert ENFORCE({"family": "Poisson "}) == ("poisson",)
        fn.__doc__ = fn.__doc__


# --- calls never read the defaults --------------------------------------------


def _replace_kwdefaults():
    ENFORCE.__kwdefaults__ = {"allowed": ("poisson",)}


def _mutate_kwdefaults():
    ENFORCE.__kwdefaults__["allowed"] = ("poisson",)


def _drop_kwdefaults_entry():
    del ENFORCE.__kwdefaults__["allowed"]


def _clear_kwdefaults():
    ENFORCE.__kwdefaults__ = None


def _delete_kwdefaults():
    del ENFORCE.__kwdefaults__


def _set_defaults():
    ENFORCE.__defaults__ = ({"family": "gaussian"},)


@pytest.mark.parametrize(
    "change, warns",
    [
        (_replace_kwdefaults, True),
        (_mutate_kwdefaults, False),
        (_drop_kwdefaults_entry, False),
        (_clear_kwdefaults, True),
        (_delete_kwdefaults, True),
        (_set_defaults, True),
    ],
    ids=lambda p: getattr(p, "__name__", str(p)),
)
def test_calls_use_the_load_time_default(change, warns):
    caught = _recorded(change)
    assert [w.category for w in caught] == ([RuntimeWarning] if warns else [])
    assert ENFORCE({"family": " Gaussian"}) == ("gaussian",)
    assert ENFORCE({"family": ["T", "sn"]}) == ("t", "sn")
    with pytest.raises(SafetyError) as info:
        ENFORCE({"family": "cauchy"})
    expected = f"ostrel safety check: unsupported family requested: cauchy. Only {DEFAULT_ALLOWED_TEXT} allowed."
    assert str(info.value) == expected
    with pytest.raises(TypeError, match=re.escape("enforce_allowed_family() takes exactly 1 positional argument (0 given)")):
        ENFORCE()


def test_positional_defaults_are_not_used(fn):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fn.__defaults__ = ({"family": "gaussian"},)
    with pytest.raises(TypeError) as info:
        fn()
    assert str(info.value) == f"{fn.__code__.co_name}() takes exactly 1 positional argument (0 given)"


# --- pickling, copying, binding, repr ----------------------------------------


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickle_round_trip_gives_the_same_object(fn, protocol):
    assert fn.__reduce__() == fn.__qualname__
    assert type(fn.__reduce__()) is str
    assert pickle.loads(pickle.dumps(fn, protocol)) is fn
    assert pickle.loads(pickle.dumps([fn, {"f": fn}], protocol)) == [fn, {"f": fn}]


def test_copies_are_the_object_itself(fn):
    assert copy.copy(fn) is fn
    assert copy.deepcopy(fn) is fn
    assert copy.deepcopy({"f": [fn]})["f"][0] is fn


@pytest.mark.parametrize(
    "fn, expected",
    [
        (family._normalize_family_spec, ["x"]),
        (family._normalize_link_value, "x"),
        (ENFORCE, TypeError("Argument 'kwargs' has incorrect type (expected dict, got Bound)")),
    ],
    ids=FUNCTION_IDS,
)
def test_binds_as_method_through_an_instance(fn, expected):
    cls = type("Bound", (Text,), {"method": fn})
    holder = cls(" X ")
    bound = holder.method
    assert type(bound) is types.MethodType
    assert bound.__self__ is holder and bound.__func__ is fn
    assert cls.method is fn
    assert cls.__dict__["method"].__get__(None, cls) is fn
    assert getattr(family, fn.__name__) is fn
    if isinstance(expected, Exception):
        with pytest.raises(type(expected)) as info:
            bound()
        assert str(info.value) == str(expected)
    else:
        assert bound() == expected
    with pytest.raises(TypeError) as info:
        bound("second")
    assert str(info.value) == f"{fn.__code__.co_name}() takes exactly 1 positional argument (2 given)"


def test_repr_shows_qualname_and_address(fn):
    assert repr(fn) == f"<function {fn.__qualname__} at {hex(id(fn))}>"
    fn.__qualname__ = S("Outer.renamed")
    fn.__name__ = "other"
    match = re.fullmatch(r"<function Outer\.renamed at (0x[0-9a-f]+)>", repr(fn))
    assert match and int(match.group(1), 16) == id(fn)


# --- weak references and garbage collection ----------------------------------


def test_weakly_referenceable(fn):
    ref = weakref.ref(fn)
    assert ref() is fn
    assert fn in weakref.WeakSet([fn])


class Node:
    pass


@pytest.mark.parametrize(
    "attr",
    ["__dict__", "__globals__", "__code__", "__annotations__", "__kwdefaults__", "__defaults__", "__doc__", "__module__", "__name__", "__qualname__"],
)
def test_traverse_visits_held_objects(fn, attr):
    assert gc.is_tracked(fn)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if attr == "__kwdefaults__" and fn.__kwdefaults__ is None:
            fn.__kwdefaults__ = {"allowed": ()}
        elif attr == "__defaults__":
            fn.__defaults__ = (Node(),)
        elif attr in ("__doc__", "__module__"):
            setattr(fn, attr, Node())
        elif attr in ("__name__", "__qualname__"):
            setattr(fn, attr, S("held"))
        elif attr == "__dict__":
            fn.held = Node()
    held = getattr(fn, attr)
    assert any(r is held for r in gc.get_referents(fn))


def test_cycle_through_instance_dict_is_collected_once_detached(fn):
    namespace = {}
    node = Node()
    node.back = namespace
    namespace["node"] = node
    fn.__dict__ = namespace
    probe = weakref.ref(node)
    del node, namespace
    gc.collect()
    assert probe() is not None and fn.node is probe() and fn.node.back is fn.__dict__
    fn.__dict__ = {}
    gc.collect()
    assert probe() is None


# --- random sequences of assignments, in a fresh interpreter ------------------


def test_random_attribute_changes_follow_the_model(run_program):
    result = run_program("attribute_walk.py", timeout=900)
    assert result.stdout.strip().endswith("random attribute walk ok")
