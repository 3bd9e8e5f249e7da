"""Binding of call arguments to parameters, and the TypeErrors of bad calls.

Every table runs through each way in which the functions can be entered: an
ordinary call, the generic call slot (``type(f).__call__``), the C API's
``PyObject_Call`` and a raw vectorcall with a keyword-name tuple built here.
"""

import gc
import sys
import types
import warnings
from collections import Counter, OrderedDict, UserDict, defaultdict

import pytest

import helpers
import ostrel.safety.family as family
from call_roads import ROUTES, vectorcall
from helpers import (
    ENFORCE_ALLOWED_FAMILY, FUNCTION_IDS, FUNCTIONS, NORMALIZE_FAMILY_SPEC,
    NORMALIZE_LINK_VALUE, facts_of,
)
from model import disallowed_message
from ostrel.safety.errors import SafetyError

NFS = family._normalize_family_spec
NLV = family._normalize_link_value
EAF = family.enforce_allowed_family


# --- ways of calling (call_roads.py) -------------------------------------------

route = pytest.mark.parametrize("call", ROUTES.values(), ids=ROUTES.keys())


@pytest.fixture(autouse=True)
def no_collection():
    """Tests here compare reference counts from before and after a call: a
    collection in between could free an earlier test's garbage that still
    refers to the same arguments (the tables share them)."""
    enabled = gc.isenabled()
    gc.disable()
    yield
    if enabled:
        gc.enable()


def refcounts(objects):
    # Singletons and small constants are shared with the rest of the process.
    # Cycles left by earlier tests may hold the objects until the collector
    # runs, which it may do in the middle of a call.
    gc.collect()
    return [sys.getrefcount(o) for o in objects
            if type(o) not in (type(None), bool, int, str, tuple)]


def assert_binding_entry(exc, func, innermost=True):
    """Exactly one entry, naming `func` at its definition line."""
    facts = facts_of(func)
    tb = helpers.assert_one_entry(exc, facts.dotted, vars(family), at=-1 if innermost else None)
    code = tb.tb_frame.f_code
    assert (tb.tb_lineno, code.co_firstlineno, tb.tb_frame.f_lineno) == (facts.line,) * 3
    return tb


# --- binding that succeeds ----------------------------------------------------

BINDS = [
    ("family-positional", NFS, (" A ",), {}, ["a"]),
    ("family-keyword", NFS, (), {"family": [" A ", None, "B"]}, ["a", "b"]),
    ("link-keyword", NLV, (), {"link_val": {"model": " NegLog"}}, "neglog"),
    ("kwargs-keyword-default-allowed", EAF, (), {"kwargs": {"family": " Gaussian"}},
     ("gaussian",)),
    ("kwargs-then-allowed", EAF, (), {"kwargs": {"family": "X"}, "allowed": ["x"]},
     ("x",)),
    ("allowed-then-kwargs", EAF, (), {"allowed": ["x"], "kwargs": {"family": "X"}},
     ("x",)),
    ("positional-and-allowed", EAF, ({"family": ["t", "T"]},), {"allowed": ("t",)},
     ("t", "t")),
]


@route
@pytest.mark.parametrize("func, args, kwargs, expected", [b[1:] for b in BINDS],
                         ids=[b[0] for b in BINDS])
def test_binding(call, func, args, kwargs, expected):
    objects = [*args, *kwargs.values()]
    before = refcounts(objects)
    result = call(func, args, kwargs)
    assert result == expected
    assert refcounts(objects) == before


# --- binding errors -------------------------------------------------------------


def count(name, given):
    return f"{name}() takes exactly 1 positional argument ({given} given)"


def multiple(name, kw):
    return f"{name}() got multiple values for keyword argument '{kw}'"


def unexpected(name, kw):
    return f"{name}() got an unexpected keyword argument '{kw}'"


def kwargs_type(tname):
    return f"Argument 'kwargs' has incorrect type (expected dict, got {tname})"


class LooksLikeDict:
    """Reports dict through __class__; its real type decides."""

    __class__ = property(lambda self: dict)


N, L, E = NORMALIZE_FAMILY_SPEC.name, NORMALIZE_LINK_VALUE.name, ENFORCE_ALLOWED_FAMILY.name

# (id, function, positional, keywords, message, traceback entry expected)
ERRORS = [
    ("no-argument", NFS, (), {}, count(N, 0), True),
    ("two-positional", NFS, (1, 2), {}, count(N, 2), True),
    ("three-positional", NLV, (1, 2, 3), {}, count(L, 3), True),
    ("enforce-no-argument", EAF, (), {}, count(E, 0), True),
    ("allowed-not-positional", EAF, ({}, ()), {}, count(E, 2), True),
    ("only-allowed", EAF, (), {"allowed": ()}, count(E, 0), True),
    ("count-beats-keyword", EAF, ({}, {}), {"bogus": 1}, count(E, 2), True),
    ("count-beats-multiple", NFS, (1, 2), {"family": 3}, count(N, 2), True),
    ("family-twice", NFS, (1,), {"family": 2}, multiple(N, "family"), True),
    ("link-twice", NLV, (1,), {"link_val": 2}, multiple(L, "link_val"), True),
    ("kwargs-twice", EAF, ({},), {"kwargs": {}}, multiple(E, "kwargs"), True),
    ("unknown-link-keyword", NLV, (), {"link": 1}, unexpected(L, "link"), True),
    ("family-belongs-in-dict", EAF, ({},), {"family": "x"}, unexpected(E, "family"), True),
    ("keyword-beats-kwargs-type", EAF, (None,), {"bogus": 1}, unexpected(E, "bogus"), True),
    ("keyword-beats-missing", EAF, (), {"bogus": 1}, unexpected(E, "bogus"), True),
    ("case-matters", EAF, ({},), {"Allowed": ()}, unexpected(E, "Allowed"), True),
    ("first-of-two-unknown", NFS, (1,), {"ab": 1, "cd": 2}, unexpected(N, "ab"), True),
    ("first-of-two-unknown-swapped", NFS, (1,), {"cd": 1, "ab": 2}, unexpected(N, "cd"), True),
    ("unknown-before-twice", NFS, (1,), {"bogus": 1, "family": 2}, unexpected(N, "bogus"), True),
    ("twice-before-unknown", NFS, (1,), {"family": 2, "bogus": 1}, multiple(N, "family"), True),
    ("non-ascii-name", NFS, (), {"fämily": 1}, unexpected(N, "fämily"), True),
    ("kwargs-none", EAF, (None,), {}, kwargs_type("NoneType"), False),
    ("kwargs-keyword-none", EAF, (), {"allowed": (), "kwargs": None}, kwargs_type("NoneType"), False),
    ("kwargs-list", EAF, ([("family", "x")],), {}, kwargs_type("list"), False),
    ("kwargs-mappingproxy", EAF, (types.MappingProxyType({}),), {}, kwargs_type("mappingproxy"), False),
    ("kwargs-userdict", EAF, (UserDict(family="x"),), {}, kwargs_type("UserDict"), False),
    ("kwargs-reports-dict", EAF, (LooksLikeDict(),), {}, kwargs_type("LooksLikeDict"), False),
    ("kwargs-long-type-name", EAF, (type("M" * 250, (), {})(),), {}, kwargs_type("M" * 200), False),
]


@route
@pytest.mark.parametrize("func, args, kwargs, message, entry", [e[1:] for e in ERRORS],
                         ids=[e[0] for e in ERRORS])
def test_binding_errors(call, func, args, kwargs, message, entry, module_entries):
    objects = [*args, *kwargs.values()]
    before = refcounts(objects)
    with pytest.raises(TypeError) as info:
        call(func, args, kwargs)
    assert type(info.value) is TypeError
    assert str(info.value) == message
    if entry:
        assert_binding_entry(info.value, func)
    else:
        assert module_entries(info.value) == []
    assert refcounts(objects) == before


class D(dict):
    pass


def test_kwargs_dict_subclass_gets_note(module_entries):
    long_name = type("N" * 250, (dict,), {})
    notes = set()
    for value, tname in [
        (D(family="x"), "D"),
        (OrderedDict(), "collections.OrderedDict"),  # the type's own tp_name
        (defaultdict(list), "collections.defaultdict"),
        (Counter(), "Counter"),
        (long_name(), "N" * 200),
    ]:
        with pytest.raises(TypeError) as info:
            EAF(value)
        head = kwargs_type(tname) + ". "
        text = str(info.value)
        assert text.startswith(head), text
        notes.add(text[len(head):])
        assert module_entries(info.value) == []
    (note,) = notes
    assert "subclass" in note.lower(), note


@pytest.mark.parametrize(
    "func, args, kwnames, message",
    [
        (NFS, (), (1,), f"{N}() keywords must be strings"),
        (EAF, ({},), (b"allowed",), f"{E}() keywords must be strings"),
        (NFS, (), (2, "family"), f"{N}() keywords must be strings"),
        (NFS, (1,), ("bogus", 2), unexpected(N, "bogus")),
        (EAF, ({}, {}), (1,), count(E, 2)),
    ],
    ids=["int", "bytes", "before-a-good-name", "after-a-bad-name", "count-wins"],
)
def test_non_string_keyword_names_through_vectorcall(func, args, kwnames, message):
    values = [object() for _ in kwnames]
    before = refcounts(values)
    with pytest.raises(TypeError) as info:
        vectorcall(func, args, kwnames, values)
    assert str(info.value) == message
    assert_binding_entry(info.value, func)
    assert refcounts(values) == before


class Recorder:
    def __init__(self):
        self.seen = []

    def __str__(self):
        self.seen.append("str")
        return "x"


@pytest.mark.parametrize(
    "func, kwargs, positional",
    [
        (NFS, {1: 2}, 1),
        (NFS, {"bogus": 1, 2: 3}, 0),  # the whole dictionary is converted first
        (EAF, {2: 3}, 2),  # refused before binding counts positional arguments
        (NFS, {2: 3, "family": "x", "bogus": 1}, 0),
        (EAF, {"kwargs": {}, b"allowed": (), "allowed": ()}, 0),
    ],
    ids=["int-key", "after-unknown-name", "before-count", "first-of-several", "in-the-middle"],
)
def test_non_string_keys_through_generic_slot(func, kwargs, positional, module_entries):
    recorder = Recorder()
    args = (recorder,) * positional
    with pytest.raises(TypeError) as info:
        type(func).__call__(func, *args, **kwargs)
    assert str(info.value) == "keywords must be strings"
    assert module_entries(info.value) == []
    assert recorder.seen == []


@pytest.mark.parametrize(
    "func, args, outcome",
    [(NFS, (" Q ",), ["q"]), (NLV, ("Q",), "q"), (EAF, ({"family": "t"},), ("t",)),
     (NFS, (), TypeError(count(N, 0)))],
    ids=["family", "link", "enforce", "missing"],
)
def test_generic_slot_empty_dict_is_no_keywords(func, args, outcome):
    slot = type(func).__call__
    for call in (lambda: slot(func, *args), lambda: slot(func, *args, **{})):
        if isinstance(outcome, Exception):
            with pytest.raises(type(outcome)) as info:
                call()
            assert str(info.value) == str(outcome)
        else:
            assert call() == outcome


# --- how keyword names are matched ---------------------------------------------


class Name(str):
    """A keyword name that records its comparisons; `answer` decides them."""

    __hash__ = str.__hash__

    def __new__(cls, text, answer=None):
        self = super().__new__(cls, text)
        self.answer = answer
        self.seen = []
        return self

    def __eq__(self, other):
        self.seen.append(other)
        if self.answer is None:
            return str.__eq__(self, other)
        return self.answer(other)


SUBCLASS_NAMES = [
    ("first-open-parameter", EAF, (), lambda: Name("kwargs"), {"family": "t"},
     ("t",), ["kwargs"]),
    ("open-after-positional", EAF, ({"family": "t"},), lambda: Name("allowed"), ["t"],
     ("t",), ["allowed"]),
    ("open-then-taken", EAF, ({},), lambda: Name("kwargs"), {},
     TypeError(multiple(E, "kwargs")), ["allowed", "kwargs"]),
    ("parameter-order-then-missing", EAF, (), lambda: Name("allowed"), (),
     TypeError(count(E, 0)), ["kwargs", "allowed"]),
    ("equality-not-text", NLV, (), lambda: Name("zzz", lambda other: True), " X ",
     "x", ["link_val"]),
    ("text-without-equality", NFS, (), lambda: Name("family", lambda other: False), "x",
     TypeError(unexpected(N, "family")), ["family"]),
]


@pytest.mark.parametrize("func, args, make_name, value, outcome, seen",
                         [s[1:] for s in SUBCLASS_NAMES], ids=[s[0] for s in SUBCLASS_NAMES])
def test_str_subclass_names_compare_by_equality(func, args, make_name, value, outcome,
                                                seen):
    name = make_name()
    before = refcounts([value])
    if isinstance(outcome, Exception):
        with pytest.raises(TypeError) as info:
            vectorcall(func, args, (name,), (value,))
        assert str(info.value) == str(outcome)
        assert_binding_entry(info.value, func)
    else:
        result = vectorcall(func, args, (name,), (value,))
        assert result == outcome
    # Each comparison had the module's own parameter-name string as operand.
    assert name.seen == seen
    assert all(type(o) is str and o is sys.intern(o) for o in name.seen)
    assert refcounts([value]) == before


@pytest.mark.parametrize(
    "func, args",
    [(EAF, ()), (NFS, ("x",))],
    ids=["open-scan", "taken-scan"],
)
def test_raising_equality_passes_through(func, args):
    error = LookupError("no comparison")

    def refuse(other):
        raise error

    with pytest.raises(LookupError) as info:
        vectorcall(func, args, (Name("q", refuse),), ({},))
    assert info.value is error
    # The entry records the binding that called __eq__, so it precedes it.
    entry = assert_binding_entry(info.value, func, innermost=False)
    assert entry.tb_next.tb_frame.f_code is Name.__eq__.__code__


def test_duplicate_keyword_name_binds_one_value_and_leaks_neither():
    class Value:
        def __init__(self, text):
            self.text = text

        def __str__(self):
            return self.text

    first, second = Value("One"), Value("Two")
    before = refcounts([first, second])
    result = vectorcall(NFS, (), ("family", "family"), (first, second))
    assert result in (["one"], ["two"])
    assert refcounts([first, second]) == before

    # Either allow-list may be the one bound; each gives its own outcome.
    one, two, request = ["x"], ["y"], {"family": "x"}
    before = refcounts([one, two, request])
    got = helpers.outcome(vectorcall, EAF, (request,), ("allowed", "allowed"), (one, two))
    assert got in [("ok", ("x",)), ("raised", SafetyError, disallowed_message(["x"], ["y"]))]
    assert refcounts([one, two, request]) == before


def test_arguments_offset_flag_is_not_counted():
    assert vectorcall(NFS, ("A",), offset=True) == ["a"]
    assert vectorcall(NFS, ("A",), offset=False) == ["a"]


# --- defaults and methods ---------------------------------------------------------


def test_explicit_none_allowed_is_bound():
    with pytest.raises(TypeError) as info:
        EAF({"family": "gaussian"}, allowed=None)
    assert str(info.value) == helpers.interpreter_text(TypeError, iter, None)


@pytest.fixture
def restore_kwdefaults():
    held = EAF.__kwdefaults__
    default = held["allowed"]
    yield default
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        EAF.__kwdefaults__ = held
    held["allowed"] = default


@pytest.mark.parametrize("change", ["replace", "mutate"])
def test_calls_keep_load_time_default(restore_kwdefaults, change):
    assert type(restore_kwdefaults) is tuple and "weibullsurv" in restore_kwdefaults
    if change == "replace":
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            EAF.__kwdefaults__ = {"allowed": ("only",)}
    else:
        EAF.__kwdefaults__["allowed"] = ("only",)
    assert EAF({"family": "WeibullSurv"}) == ("weibullsurv",)
    with pytest.raises(SafetyError):
        EAF({"family": "only"})
    assert EAF({"family": "only"}, allowed=("only",)) == ("only",)


@pytest.mark.parametrize("func", FUNCTIONS, ids=FUNCTION_IDS)
def test_bound_method_counts_the_instance(func):
    class Holder:
        method = func

    holder = Holder()
    with pytest.raises(TypeError) as info:
        holder.method({})
    assert str(info.value) == count(facts_of(func).name, 2)
    assert_binding_entry(info.value, func)


def test_bound_method_passes_the_instance_first():
    class Holder:
        method = NLV

        def __str__(self):
            return " Holder "

    assert Holder().method() == "holder"
