import builtins
import copy
import gc
import sys
import warnings

import pytest
from hypothesis import given, strategies as st

import helpers
import model
from ostrel.safety import family as family_module
from ostrel.safety.errors import SafetyError

enforce = family_module.enforce_allowed_family
DOTTED = helpers.ENFORCE_ALLOWED_FAMILY.dotted
SPEC_DOTTED = helpers.NORMALIZE_FAMILY_SPEC.dotted
DEFAULT_TEXT = (
    "beta, betabinomial, binomial, exponential, exponentialsurv, gamma, gammasurv, "
    "gaussian, logistic, loglogistic, loglogisticsurv, lognormal, lognormalsurv, "
    "nbinomial, nbinomial2, poisson, sn, t, weibull, weibullsurv, xbinomial"
)
MISSING = "ostrel safety check: please pass the 'family' argument explicitly."
EMPTY = "ostrel safety check: 'family' may not be empty."
LOOKED_UP = ("SafetyError", "_normalize_family_spec", "__getattr__")


def disallowed(requested, allowed=DEFAULT_TEXT):
    return f"ostrel safety check: unsupported family requested: {requested}. Only {allowed} allowed."


Boom, NotAnException, Other = helpers.Boom, helpers.NotAnException, helpers.Other
Raising, Shouty = helpers.Raising, helpers.Shouty
ORIGINAL_NORMALIZER = family_module._normalize_family_spec


@pytest.fixture
def namespace():
    """The module namespace, put back exactly as it was (and builtins too)."""
    ns = vars(family_module)
    saved = dict(ns)
    saved_builtins = {n: vars(builtins)[n] for n in LOOKED_UP if n in vars(builtins)}
    try:
        yield ns
    finally:
        for name in LOOKED_UP:
            if name in saved_builtins:
                setattr(builtins, name, saved_builtins[name])
            elif name in vars(builtins):
                delattr(builtins, name)
        for name in [n for n in ns if n not in saved]:
            del ns[name]
        for name, value in saved.items():
            if ns.get(name, saved) is not value:
                ns[name] = value


allowed_values = (
    st.lists(helpers.names | st.integers(0, 9) | st.none(), max_size=6)
    | st.lists(helpers.names, max_size=6).map(tuple)
    | st.sets(helpers.names | st.integers(0, 9), max_size=6)
    | helpers.names
)
kwargs_values = st.dictionaries(st.sampled_from(["link", "data", "Family"]), helpers.items, max_size=2) | st.builds(
    lambda extra, value: {**extra, "family": value},
    st.dictionaries(st.sampled_from(["link", "data"]), helpers.items, max_size=2),
    helpers.family_values,
)


@given(kwargs_values, st.none() | allowed_values)
def test_matches_model(kwargs, allowed):
    options = {} if allowed is None else {"allowed": allowed}
    snapshot = copy.deepcopy((kwargs, allowed))
    got = helpers.outcome(enforce, kwargs, **options)
    assert got == helpers.outcome(model.enforce_allowed_family, kwargs, **options, error=SafetyError)
    if got[0] == "ok":
        assert type(got[1]) is tuple
    assert (kwargs, allowed) == snapshot


@pytest.mark.parametrize(
    "kwargs, options, expected",
    [
        ({"family": " Gaussian\t"}, {}, ("gaussian",)),
        ({"family": ["gaussian", " Gaussian"], "link": "x"}, {}, ("gaussian", "gaussian")),
        ({"family": ("T ", "\u3000sN")}, {}, ("t", "sn")),
        ({"family": "S"}, {"allowed": "sn"}, ("s",)),
        ({"family": 7}, {"allowed": [7]}, ("7",)),
        ({"family": [" 7", None]}, {"allowed": [7]}, ("7",)),
        ({"family": "NONE"}, {"allowed": [None]}, ("none",)),
        ({"family": "gauss"}, {"allowed": [" Gauss ", "GAUSS"]}, ("gauss",)),
        ({"family": ""}, {"allowed": ["  "]}, ("",)),
        ({"family": "x"}, {"allowed": (a for a in ["X"])}, ("x",)),
    ],
)
def test_accepted(kwargs, options, expected):
    snapshot = copy.deepcopy(kwargs)
    result = enforce(kwargs, **options)
    assert result == expected and type(result) is tuple
    assert kwargs == snapshot


class KeyStr(str):
    pass


def _filler(count):
    return {f"k{i}": i for i in range(count)}


@pytest.mark.parametrize(
    "kwargs",
    [
        {"".join(["fam", "ily"]): " Poisson"},
        {**_filler(7), "family": "T"},
        {"family": "T", **_filler(7)},
        {**_filler(8), "family": "T"},
        {**_filler(8)},
        {**_filler(7), "family\x00": "t"},
        {"Family": "t", "family ": "t"},
        {KeyStr("family"): "t"},
        {KeyStr("link"): "x", "family": "cauchy"},
        {1: "x", "family": "gamma"},
        {"family": ["gamma", "T"], "link": "log"},
    ],
    ids=["family built at run time", "8 keys, family last", "8 keys, family first",
         "9 keys", "8 keys, no family", "family with a NUL", "near misses",
         "str subclass key", "str subclass beside family", "int key", "list beside link"],
)
def test_keyword_dict_shapes_match_model(kwargs):
    """Whatever the keys of kwargs (how many, how made, of what type), finding
    `family` in it agrees with the dict's own look-ups."""
    assert helpers.outcome(enforce, kwargs) == helpers.outcome(
        model.enforce_allowed_family, kwargs, error=SafetyError)


@pytest.mark.parametrize("name", model.DEFAULT_ALLOWED)
def test_default_names_as_new_strings(name):
    """A name spelled by a str of its own, not the module's object for it, is
    found in the default allow-list by its text; one character more or less
    is not."""
    fresh = "".join(list(name))
    assert enforce({"family": fresh}) == (name,)
    assert enforce({"family": [fresh, fresh.upper()]}) == (name, name)
    for near in (fresh + "s", fresh[:-1] + chr(ord(fresh[-1]) ^ 1), fresh + "\x00"):
        with pytest.raises(SafetyError, match=f"requested: {near.strip()}[.]"):
            enforce({"family": near})


def test_default_names_are_the_interned_texts():
    """The default allow-list holds the interned texts, as the literals of a
    function written in Python are, and a name canonicalised to a default
    name's text is that same object."""
    spelled = [" " + "".join(list(name)).upper() for name in model.DEFAULT_ALLOWED]
    for names in (enforce.__kwdefaults__["allowed"], enforce({"family": spelled}),
                  family_module._normalize_family_spec(spelled), enforce({"family": spelled[-1]})):
        assert [name for name in names if name is not sys.intern("".join(list(name)))] == []


def test_set_of_names_keeps_its_iteration_order():
    family = {"Poisson", "gaussian", " T", "beta"}
    assert enforce({"family": family}) == tuple(n.strip().lower() for n in family)


@pytest.mark.parametrize(
    "kwargs, options, message",
    [
        ({}, {}, MISSING),
        ({"Family": "gaussian", "family ": "x"}, {"allowed": ()}, MISSING),
        ({}, {"allowed": iter([])}, MISSING),
        ({"family": None}, {}, EMPTY),
        ({"family": []}, {}, EMPTY),
        ({"family": ()}, {}, EMPTY),
        ({"family": set()}, {}, EMPTY),
        ({"family": [None, None]}, {"allowed": ()}, EMPTY),
        ({"family": ""}, {}, disallowed("")),
        ({"family": "   "}, {}, disallowed("")),
        ({"family": ["Zeta", "alpha", " zeta", "gaussian", "ALPHA"]}, {}, disallowed("alpha, zeta")),
        ({"family": frozenset({"gaussian"})}, {}, disallowed("frozenset({'gaussian'})")),
        ({"family": ["tt", "s", "T"]}, {}, disallowed("s, tt")),
        ({"family": "gaussian"}, {"allowed": ()}, disallowed("gaussian", "")),
        ({"family": "sn"}, {"allowed": "sn"}, disallowed("sn", "n, s")),
        ({"family": "gaussian"}, {"allowed": ["poisson"]}, disallowed("gaussian", "poisson")),
        ({"family": "b"}, {"allowed": [" A", "a", "C", None, 7]}, disallowed("b", "7, a, c, none")),
    ],
)
def test_refused(kwargs, options, message):
    with pytest.raises(SafetyError) as info:
        enforce(kwargs, **options)
    assert type(info.value) is SafetyError
    assert str(info.value) == message
    assert info.value.__cause__ is None
    helpers.assert_one_entry(info.value, DOTTED)


@pytest.mark.parametrize("kwargs", [{}, {"family": "gaussian"}])
@pytest.mark.parametrize("allowed", [None, 5])
def test_bad_allowed_fails_before_kwargs_is_examined(kwargs, allowed):
    with pytest.raises(TypeError) as info:
        enforce(kwargs, allowed=allowed)
    assert str(info.value) == helpers.interpreter_text(TypeError, iter, allowed)
    helpers.assert_one_entry(info.value, DOTTED)


def test_calls_without_allowed_get_the_load_time_tuple(namespace):
    default = enforce.__kwdefaults__["allowed"]
    assert type(default) is tuple and default == model.DEFAULT_ALLOWED
    held = [default]
    seen = []

    def spy(value):
        seen.append(sys.getrefcount(held[0]))
        return ["gaussian"]

    namespace["_normalize_family_spec"] = spy
    outside = sys.getrefcount(held[0])
    enforce({"family": "x"})
    original = enforce.__kwdefaults__
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        enforce.__kwdefaults__ = {"allowed": ("poisson",)}
        try:
            assert enforce({"family": "gaussian"}) == ("gaussian",)
        finally:
            enforce.__kwdefaults__ = original
    # While a call runs, its argument slot holds the very tuple of the defaults.
    assert seen[0] > outside and seen[1] > outside


# -- what enforce_allowed_family calls, looked up by name at each use ------------


def test_normalizer_gets_the_value_itself_by_position(namespace):
    value = object()
    calls = []

    def spy(*args, **kwargs):
        calls.append((args, kwargs))
        return ["gaussian"]

    namespace["_normalize_family_spec"] = spy
    assert enforce({"family": value}) == ("gaussian",)
    assert len(calls) == 1 and calls[0][0][0] is value and calls[0] == ((value,), {})


class IterList(list):
    def __iter__(self):
        return iter(["gaussian", "poisson"])


@pytest.mark.parametrize(
    "returned, expected",
    [
        (lambda: ("poisson", "t"), ("poisson", "t")),
        (lambda: (n for n in ["t", "sn"]), ("t", "sn")),
        (lambda: {"sn": 1}, ("sn",)),
        (lambda: IterList(["unlisted"]), ("gaussian", "poisson")),
    ],
    ids=["tuple", "generator", "dict", "list subclass"],
)
def test_normalizer_result_is_converted_like_list(namespace, returned, expected):
    namespace["_normalize_family_spec"] = lambda value: returned()
    assert enforce({"family": "ignored"}) == expected


def test_normalizer_result_held_elsewhere_is_copied(namespace):
    held = []

    class Name:
        """Equal to gaussian; hashing it appends to the held list."""

        def __hash__(self):
            held.append("not allowed")
            return hash("gaussian")

        def __eq__(self, other):
            return other == "gaussian"

    name = Name()
    held.extend([name, "poisson"])
    namespace["_normalize_family_spec"] = lambda value: held
    assert enforce({"family": "x"}) == (name, "poisson")
    assert held == [name, "poisson", "not allowed"]


def test_normalizer_result_not_iterable(namespace):
    namespace["_normalize_family_spec"] = lambda value: 5
    with pytest.raises(TypeError) as info:
        enforce({"family": "gaussian"})
    assert str(info.value) == helpers.interpreter_text(TypeError, iter, 5)


@pytest.mark.parametrize(
    "family, expected",
    [({"model": " Gamma"}, disallowed("a, g, m")), ("T", ("t",)),
     ({"other": 1}, helpers.interpreter_text(TypeError, iter, None))],
)
def test_normalizer_rebound_to_another_function_of_the_module(namespace, family, expected):
    namespace["_normalize_family_spec"] = family_module._normalize_link_value
    got = helpers.outcome(enforce, {"family": family})
    want = helpers.outcome(
        model.enforce_allowed_family,
        {"family": family},
        error=SafetyError,
        normalize=model.normalize_link_value,
    )
    assert got == want
    assert got[-1] == expected


@pytest.mark.parametrize(
    "names, requested",
    [([Shouty("Zeta")], "Zeta"), (["zeta", "zeta"], "zeta"), (["b", "a", "b"], "a, b")],
    ids=["str subclass", "repeated", "unsorted"],
)
def test_refusal_text_of_names_from_a_replacement(namespace, names, requested):
    namespace["_normalize_family_spec"] = lambda value: list(names)
    with pytest.raises(SafetyError) as info:
        enforce({"family": "x"})
    assert str(info.value) == disallowed(requested)


def test_default_allow_list_cannot_be_changed_by_caller_code(namespace):
    """Hashing a name may run caller code that reaches any set through the
    garbage collector; no set that outlives the call may be changed there."""
    defaults = set(model.DEFAULT_ALLOWED)

    class Meddler:
        def __hash__(self):
            for obj in gc.get_objects():
                if isinstance(obj, set) and obj == defaults and obj is not defaults:
                    obj.add("cauchy")
            return hash("gaussian")

        def __eq__(self, other):
            return other == "gaussian"

    namespace["_normalize_family_spec"] = lambda value: [Meddler()]
    enforce({"family": "x"})
    enforce({"family": "x"}, allowed=model.DEFAULT_ALLOWED)
    namespace["_normalize_family_spec"] = ORIGINAL_NORMALIZER
    with pytest.raises(SafetyError) as info:
        enforce({"family": "cauchy"})
    assert str(info.value) == disallowed("cauchy")


class SameKey(str):
    """A key that the dict takes for "family" by hash and equality, whatever
    its own text."""

    def __hash__(self):
        return hash("family")

    def __eq__(self, other):
        return str.lower(self) == other

    __ne__ = str.__ne__


class OtherHash(str):
    """A key with the text "family" that the dict never takes for it."""

    def __hash__(self):
        return hash("not family")

    __eq__, __ne__ = str.__eq__, str.__ne__


ALLOWED_ROADS = {
    "default": {},
    "list of short names": {"allowed": ["gaussian", "T"]},
    "tuple of short names": {"allowed": ("gaussian", "T")},
    "set": {"allowed": {"gaussian", "t"}},
}


@pytest.mark.parametrize("road", list(ALLOWED_ROADS))
@pytest.mark.parametrize("key", [SameKey("FAMILY"), OtherHash("family")], ids=["equal", "other hash"])
def test_family_key_of_a_str_subclass_is_found_by_the_dicts_rules(road, key):
    kwargs = {key: "Gaussian", "link": "log"}
    options = ALLOWED_ROADS[road]
    assert helpers.outcome(enforce, kwargs, **options) == helpers.outcome(
        model.enforce_allowed_family, kwargs, **options, error=SafetyError)


@pytest.mark.parametrize("road", list(ALLOWED_ROADS))
def test_rebound_normalizer_is_called_on_every_road(namespace, road):
    calls = []

    def normalizer(value):
        calls.append(value)
        return ["t"]

    namespace["_normalize_family_spec"] = normalizer
    for _ in range(3):
        assert enforce({"family": "gaussian"}, **ALLOWED_ROADS[road]) == ("t",)
    assert calls == ["gaussian"] * 3


class Kept(str):
    """A canonical form that stays a str subclass."""


@pytest.mark.parametrize("road", list(ALLOWED_ROADS))
def test_one_refused_name_of_a_str_subclass_is_named_whole(road):
    with pytest.raises(SafetyError) as info:
        enforce({"family": helpers.yields(Kept("cauchy"))}, **ALLOWED_ROADS[road])
    assert "requested: cauchy. Only " in str(info.value)


class WalkedList(list):
    """Walked through its iterator, as every list subclass is."""


def _failing_after(shape, before):
    """`allowed` of `shape` whose items are `before` short names and then one
    whose canonical form raises."""
    items = [f"Name{i}" for i in range(before)] + [Raising(Boom)]
    return shape(items)


@pytest.mark.parametrize("before", [0, 3, 5, 33], ids=lambda n: f"{n} names before")
@pytest.mark.parametrize("shape", [list, tuple, WalkedList, iter, set],
                         ids=["list", "tuple", "list subclass", "iterator", "set"])
@pytest.mark.parametrize("family", ["gaussian", "Name0", ["Name1", "x"], Shouty("t")],
                         ids=["default name", "allowed name", "list", "str subclass"])
def test_error_canonicalising_an_allowed_item_is_raised_on_every_road(shape, before, family):
    with pytest.raises(Boom) as info:
        enforce({"family": family}, allowed=_failing_after(shape, before))
    helpers.assert_one_entry(info.value, DOTTED)


def test_rebinding_the_normalizer_takes_effect_at_the_next_call(namespace):
    assert enforce({"family": "gaussian"}) == ("gaussian",)
    namespace["_normalize_family_spec"] = lambda value: ["poisson"]
    assert enforce({"family": "gaussian"}) == ("poisson",)
    namespace["_normalize_family_spec"] = lambda value: ["t"]
    assert enforce({"family": "gaussian"}) == ("t",)
    del namespace["_normalize_family_spec"]
    with pytest.raises(NameError) as info:
        enforce({"family": "gaussian"})
    assert str(info.value) == "name '_normalize_family_spec' is not defined"
    helpers.assert_one_entry(info.value, DOTTED)
    with pytest.raises(SafetyError, match="explicitly"):
        enforce({})
    builtins._normalize_family_spec = lambda value: ["beta"]
    assert enforce({"family": "gaussian"}) == ("beta",)


REFUSED = {"missing": {}, "empty": {"family": []}, "disallowed": {"family": "zeta"}}


@pytest.mark.parametrize("site", list(REFUSED))
def test_rebinding_safety_error_at_each_raise_site(namespace, site):
    kwargs = REFUSED[site]
    namespace["SafetyError"] = Other
    with pytest.raises(Other) as info:
        enforce(kwargs)
    assert str(info.value).startswith("ostrel safety check: ")
    del namespace["SafetyError"]
    assert enforce({"family": "gaussian"}) == ("gaussian",)
    with pytest.raises(NameError) as info:
        enforce(kwargs)
    assert str(info.value) == "name 'SafetyError' is not defined"
    builtins.SafetyError = Boom
    with pytest.raises(Boom):
        enforce(kwargs)


PREMADE = Other("premade")


def raises_premade(message):
    raise PREMADE


@pytest.mark.parametrize(
    "replacement, check",
    [
        (lambda msg: PREMADE, lambda exc: exc is PREMADE and exc.__cause__ is None),
        (lambda msg: KeyError, lambda exc: type(exc) is KeyError and exc.args == ()),
        (
            lambda msg: "a string",
            lambda exc: type(exc) is TypeError
            and str(exc) == "raise: exception class must be a subclass of BaseException",
        ),
        (
            NotAnException,
            lambda exc: type(exc) is TypeError
            and str(exc) == "raise: exception class must be a subclass of BaseException",
        ),
        (
            lambda msg: NotAnException,
            lambda exc: type(exc) is TypeError
            and str(exc)
            == f"calling {NotAnException!r} should have returned an instance of BaseException, not {int!r}",
        ),
        (raises_premade, lambda exc: exc is PREMADE),
    ],
    ids=["instance", "class", "string", "class returning int", "returns class returning int", "raises"],
)
def test_raise_procedure(namespace, replacement, check):
    namespace["SafetyError"] = replacement
    with pytest.raises(BaseException) as info:
        enforce({"family": "zeta"})
    assert check(info.value), repr(info.value)


def test_safety_error_is_called_with_the_message_only(namespace):
    calls = []

    def spy(*args, **kwargs):
        calls.append((args, kwargs))
        return Other()

    namespace["SafetyError"] = spy
    with pytest.raises(Other):
        enforce({"family": ["b", "a"]}, allowed=["c"])
    assert calls == [((disallowed("a, b", "c"),), {})]


def test_safety_error_is_looked_up_before_the_message_is_built(namespace):
    namespace["_normalize_family_spec"] = lambda value: [1, "mixed"]
    with pytest.raises(TypeError) as info:
        enforce({"family": "x"})
    # The refused names are sorted from a set of them, in its order.
    assert str(info.value) == helpers.interpreter_text(TypeError, sorted, set([1, "mixed"]))
    del namespace["SafetyError"]
    with pytest.raises(NameError, match="SafetyError"):
        enforce({"family": "x"})


def test_names_are_looked_up_at_the_moment_they_are_needed(namespace):
    def drops_safety_error(value):
        del namespace["SafetyError"]
        return []

    namespace["_normalize_family_spec"] = drops_safety_error
    with pytest.raises(NameError, match="SafetyError"):
        enforce({"family": "gaussian"})


def test_family_removed_while_the_normalizer_is_looked_up(namespace):
    kwargs = {"family": "gaussian"}
    real = namespace.pop("_normalize_family_spec")

    def module_getattr(name):
        if name != "_normalize_family_spec":
            raise AttributeError(name)
        del kwargs["family"]
        return real

    builtins.__getattr__ = module_getattr
    with pytest.raises(SafetyError) as info:
        enforce(kwargs)
    assert str(info.value) == EMPTY


class SubAttributeError(AttributeError):
    pass


@pytest.mark.parametrize(
    "error, expected",
    [(SubAttributeError, NameError), (LookupError, LookupError)],
    ids=["AttributeError subclass", "other"],
)
def test_builtins_lookup_errors(namespace, error, expected):
    del namespace["_normalize_family_spec"]

    def module_getattr(name):
        raise error(name)

    builtins.__getattr__ = module_getattr
    with pytest.raises(expected) as info:
        enforce({"family": "gaussian"})
    assert type(info.value) is expected
    if expected is NameError:
        assert str(info.value) == "name '_normalize_family_spec' is not defined"


# -- errors from the caller's objects -------------------------------------------


class Collides:
    """Hashes like `text`; comparing it raises."""

    def __init__(self, text, error):
        self.text = text
        self.error = error

    def __hash__(self):
        return hash(self.text)

    def __eq__(self, other):
        raise self.error


class Unhashable:
    __hash__ = None


class HashRaises:
    """Hashing raises `error`; with None it returns a str instead."""

    def __init__(self, error):
        self.error = error

    def __hash__(self):
        if self.error is None:
            return "not an int"
        raise self.error


class IterRaises:
    def __init__(self, error):
        self.error = error

    def __iter__(self):
        raise self.error


def _raises(make_call):
    """A case whose call raises a fresh Boom, checked by identity."""

    def case():
        error = Boom()
        kwargs, options = make_call(error)
        return kwargs, options, lambda exc: exc is error

    return case


def _fails_with(exc_type, control, kwargs, options):
    """A case whose call fails as the plain-Python `control` does: with an
    `exc_type` of the interpreter's own text for that fault."""

    def case():
        text = helpers.interpreter_text(exc_type, control)
        return kwargs, options, lambda exc: type(exc) is exc_type and str(exc) == text

    return case


HOSTILE = {
    "allowed item __str__ raises": _raises(lambda e: ({"family": "x"}, {"allowed": ["x", Raising(lambda: e)]})),
    "allowed __iter__ raises": _raises(lambda e: ({}, {"allowed": IterRaises(e)})),
    # The canonical forms of the allowed items are added to a set; the names
    # are looked up in it, as `in` does.
    "allowed item unhashable": _fails_with(
        TypeError, lambda: set().add([]), {"family": "x"}, {"allowed": [helpers.yields([])]}
    ),
    "key __eq__ raises": _raises(lambda e: ({Collides("family", e): 1}, {})),
    "name __eq__ raises": _raises(lambda e: ({"family": helpers.yields(Collides("gaussian", e))}, {})),
    "name unhashable": _fails_with(
        TypeError, lambda: Unhashable() in {"gaussian"}, {"family": helpers.yields(Unhashable())}, {}
    ),
    "name __hash__ raises": _raises(lambda e: ({"family": helpers.yields(HashRaises(e))}, {})),
    "name __hash__ returns non-int": _fails_with(
        TypeError, lambda: HashRaises(None) in {"gaussian"}, {"family": helpers.yields(HashRaises(None))}, {}
    ),
    "one name cannot be joined": _fails_with(
        TypeError, lambda: ", ".join([3]), {"family": [helpers.yields(3)]}, {}
    ),
    "names cannot be joined": _fails_with(
        TypeError, lambda: ", ".join(sorted({3, 1})), {"family": [helpers.yields(3), helpers.yields(1)]}, {}
    ),
}


@pytest.mark.parametrize("case", list(HOSTILE))
def test_hostile_errors_pass_through_with_one_entry(case):
    kwargs, options, check = HOSTILE[case]()
    with pytest.raises(BaseException) as info:
        enforce(kwargs, **options)
    assert check(info.value), repr(info.value)
    helpers.assert_one_entry(info.value, DOTTED, vars(family_module), at=1)


def test_name_that_is_a_set_is_looked_up_as_frozenset():
    allowed = [helpers.yields(frozenset({"x"}))]
    name = {"x"}
    assert enforce({"family": helpers.yields(name)}, allowed=allowed)[0] is name


@pytest.mark.parametrize("family", [["gaussian", Raising(Boom)], Raising(Boom)], ids=["list", "one item"])
def test_failing_normalizer_adds_its_entry_after_enforce(family):
    with pytest.raises(Boom) as info:
        enforce({"family": family})
    names = [f.f_code.co_name for f in helpers.frames(info.value)]
    assert names == ["test_failing_normalizer_adds_its_entry_after_enforce", DOTTED, SPEC_DOTTED, "__str__"]


# -- references and memory -------------------------------------------------------


def _leak_cases():
    item = Raising(lambda: Boom("fresh"))
    fine = type("Fine", (), {"__str__": lambda self: " Gaussian "})()
    family = [fine, "poisson"]
    allowed = ["gaussian", "poisson", fine]
    return {
        "accepted": lambda: ({"family": family}, {}, [fine, family]),
        "accepted, explicit allowed": lambda: ({"family": family}, {"allowed": allowed}, [fine, family, allowed]),
        "missing": lambda: ({"other": family}, {"allowed": allowed}, [family, allowed]),
        "empty": lambda: ({"family": [None]}, {}, []),
        "disallowed": lambda: ({"family": [fine, "zeta"]}, {"allowed": allowed}, [fine, allowed]),
        "failing item": lambda: ({"family": [fine, item]}, {}, [fine, item]),
        "failing allowed": lambda: ({"family": family}, {"allowed": [item]}, [item, family]),
        "bad allowed": lambda: ({"family": family}, {"allowed": None}, [family]),
    }


LEAK_CASES = _leak_cases()


@pytest.mark.parametrize("case", list(LEAK_CASES))
def test_no_references_or_memory_kept(case):
    kwargs, options, watched = LEAK_CASES[case]()
    watched = watched + [kwargs, SafetyError, enforce, family_module._normalize_family_spec]
    watched += [enforce.__kwdefaults__["allowed"]]

    def once():
        try:
            enforce(kwargs, **options)
        except Exception:
            pass

    helpers.assert_no_leak(once, watched)
