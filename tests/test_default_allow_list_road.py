"""Calls with the default allow-list whose family is a short text or a list or
tuple of short texts and None: they give what the model gives, whatever the
family's length, and the calls around them that look alike but must be
answered otherwise (the names' objects run code, the normaliser is rebound,
kwargs need a look-up that runs code, a name is no default name) do too.
"""

import gc
import sys

import pytest
from hypothesis import given
from hypothesis import strategies as st

import model
from helpers import collects_inside_allocations, fresh
from ostrel.safety import family as family_module
from ostrel.safety.errors import SafetyError

enforce = family_module.enforce_allowed_family
DEFAULTS = model.DEFAULT_ALLOWED


def outcome(function, *args, **kwargs):
    try:
        result = function(*args, **kwargs)
    except Exception as exc:  # noqa: BLE001 - compared with the model's
        return ("raised", type(exc).__name__, str(exc))
    return ("returned", type(result), [(type(name), name) for name in result])


def agrees(kwargs, names=None, **options):
    """The call's outcome, asserted to be the model's (`names`: the namespace
    that the model looks its normaliser up in)."""
    got = outcome(enforce, kwargs, **options)
    if names is None:
        options["error"] = SafetyError
    modelled = outcome(model.enforce_allowed_family, kwargs, names=names, **options)
    assert got == modelled
    return got


def spellings(count):
    """count default names in turn as they stand, in capitals, between
    blanks, each third a None."""
    out = []
    for i in range(count):
        name = DEFAULTS[i % len(DEFAULTS)]
        out.append([fresh(name), name.upper(), f" {name.title()}\t", None][i % 4])
    return out


class ListWithIter(list):
    def __iter__(self):
        return iter(["cauchy"])


class TupleWithIter(tuple):
    def __iter__(self):
        return iter(["cauchy"])


class PlainList(list):
    pass


class PlainTuple(tuple):
    pass


class Lowered(str):
    """A str subclass whose str() gives a refused name."""

    def __str__(self):
        return "cauchy"


class Key(str):
    """The key "family" as a str subclass whose comparison counts."""

    compared = 0

    def __eq__(self, other):
        Key.compared += 1
        return str.__eq__(self, other)

    __hash__ = str.__hash__


# Lengths on either side of the names that a call keeps in its own frame
# (16), of the longer road's room (512), and of the free-listed tuples.
SIZES = [1, 2, 3, 15, 16, 17, 19, 20, 21, 100, 511, 512, 513, 1000]


@pytest.mark.parametrize("size", SIZES)
@pytest.mark.parametrize("container", [list, tuple, PlainList, PlainTuple])
def test_default_names_of_any_spelling_and_length(container, size):
    assert agrees({"family": container(spellings(size))})[0] == "returned"


@pytest.mark.parametrize("size", SIZES)
def test_a_default_name_is_the_default_names_object_at_every_length(size):
    """However it is spelled, as it stands too, the name is the allow-list's
    own object, at every length and in every container."""
    interned = sys.intern("gaussian")
    for spelled in (fresh("gaussian"), " Gaussian", "GAUSSIAN\t"):
        assert spelled is not interned
        for family in (spellings(size - 1) + [spelled], tuple(spellings(size - 1)) + (spelled,)):
            assert enforce({"family": family})[-1] is interned
        assert enforce({"family": spelled})[0] is interned
        assert enforce({"family": spelled}, allowed=["gaussian"])[0] is interned


@pytest.mark.parametrize("size", [1, 3, 17, 600])
def test_a_name_that_is_no_default_name_is_its_own_text_when_that_is_its_form(size):
    """Only a name that is no default name's is tested for being its own form:
    then it is the caller's object; a name that needs stripping or lowering
    is not."""
    own, spelled = fresh("cauchy"), " Cauchy"
    for family in ([own] * size, [spelled] * size, [own, spelled] * size):
        got = enforce({"family": family}, allowed=["cauchy", "t"])
        assert got == ("cauchy",) * len(family)
        assert [name is own for name in got] == [name is own for name in family]
        assert [name is own for name in family_module._normalize_family_spec(family)] == [
            name is own for name in family]
    assert enforce({"family": own}, allowed=["cauchy"])[0] is own
    assert enforce({"family": spelled}, allowed=["cauchy"])[0] is not spelled
    # Past eight characters the text's first word is its form's: the rest
    # tells them apart.
    for near in ("cauchy\x00", "cauch", "cauchyy", "Cauchy\t\x00", "cauchycauchy ",
                 "cauchycaUchy", "cauchycauchy\t\t", "cauchycauchyca "):
        agrees({"family": [near] * size})
        agrees({"family": [near] * size}, allowed=[near.strip().lower()])


@pytest.mark.parametrize("size", SIZES)
@pytest.mark.parametrize("last", [
    "cauchy", " Cauchy", "gaussia", "gaussians", "x" * 15, " LogLogisticSurv", "Poiss\u00f3n",
    "", "   ", Lowered("gaussian"), fresh("gaussian") + "\x00", 7, b"gaussian", ("gaussian",),
])
def test_a_last_item_that_no_default_road_reads(size, last):
    agrees({"family": spellings(size - 1) + [last]})
    agrees({"family": tuple(spellings(size - 1)) + (last,)})


class Changes(str):
    """A name whose str() changes the family it is in, then gives its text."""

    def __str__(self):
        self.change(self.family)
        return str.__str__(self)


@pytest.mark.parametrize("before", [0, 1, 15, 16, 17, 300, 511])
@pytest.mark.parametrize("change", [
    list.clear,
    lambda family: family.append(" Poisson"),
    lambda family: family.extend(["cauchy"] * 3),
    lambda family: family.__setitem__(slice(0, 2), [b"x"]),
    lambda family: family.__setitem__(-1, "cauchy"),
    lambda family: family.reverse(),
])
def test_a_name_that_runs_code_after_default_names(before, change):
    """The call goes on from the name that runs code, with the names before it,
    and reads the family as that code left it."""
    def family():
        names = spellings(before)
        item = Changes("Gaussian")
        item.change = change
        names += [item, "t", None, "Sn "]
        item.family = names
        return names

    got = outcome(enforce, {"family": family()})
    modelled = outcome(model.enforce_allowed_family, {"family": family()}, error=SafetyError)
    assert got == modelled


@pytest.mark.parametrize("family", [[], (), [None], [None] * 20, (None, None), None])
def test_no_name_is_refused_as_empty(family):
    assert agrees({"family": family})[0] == "raised"


@pytest.mark.parametrize("container", [ListWithIter, TupleWithIter])
@pytest.mark.parametrize("size", [1, 3, 17])
def test_an_iterator_of_its_own_is_used(container, size):
    assert agrees({"family": container(spellings(size))})[0] == "raised"


@pytest.mark.parametrize("family", ["Gaussian", ["Gaussian", "t"], ("t",) * 30])
def test_a_rebound_normaliser_is_called(family):
    ns = vars(family_module)
    original = ns["_normalize_family_spec"]
    calls = []

    def normalize(value):
        calls.append(value)
        return ["cauchy"]

    ns["_normalize_family_spec"] = normalize
    try:
        assert agrees({"family": family}, names=ns)[0] == "raised"
    finally:
        ns["_normalize_family_spec"] = original
    assert calls == [family, family]  # the module's call, the model's
    assert agrees({"family": family})[0] == "returned"


@pytest.mark.parametrize("family", ["Gaussian", [" t", "Poisson"]])
def test_kwargs_that_need_a_look_up(family):
    Key.compared = 0
    assert agrees({Key("family"): family})[0] == "returned"
    assert Key.compared > 0
    many = {f"k{i}": i for i in range(9)}
    assert agrees({**many, "family": family})[0] == "returned"
    assert agrees({"link": family})[0] == "raised"
    assert agrees({1: "x", "family": family})[0] == "returned"


@pytest.mark.parametrize("family", ["Gaussian", ["Gaussian", "t"], ("t",) * 30])
def test_an_allow_list_equal_to_the_default_is_built(family):
    for allowed in (tuple(DEFAULTS), list(DEFAULTS), DEFAULTS[:-1], ("t",)):
        agrees({"family": family}, allowed=allowed)


@given(st.lists(st.sampled_from(DEFAULTS) | st.none() | st.sampled_from(["Sn", " T ", "cauchy"]),
                max_size=40),
       st.sampled_from([list, tuple, PlainList]))
def test_lists_of_texts_and_none(names, container):
    agrees({"family": container(names)})


class EmptiesFamily:
    """Cyclic garbage whose finalizer empties `family`, removes it from
    `kwargs` and so drops the last other references to its names."""

    ran = []

    def __init__(self, family, kwargs, thresholds):
        self.cycle = self
        self.family, self.kwargs, self.thresholds = family, kwargs, thresholds

    def __del__(self):
        self.family.clear()
        self.kwargs.clear()
        EmptiesFamily.ran.append(True)
        gc.set_threshold(*self.thresholds)


@collects_inside_allocations
@pytest.mark.parametrize("size", [25, 100, 512])
def test_a_finalizer_in_the_result_allocation_changes_the_family(size):
    """Past the free-listed tuples the result is a fresh allocation, which
    collects at the threshold set here: the names read before it are the
    result, whatever the finalizer drops."""
    thresholds = gc.get_threshold()
    names = [fresh(DEFAULTS[i % len(DEFAULTS)]) for i in range(size)]
    expected = tuple(DEFAULTS[i % len(DEFAULTS)] for i in range(size))
    kwargs = {"family": names}
    gc.collect()
    EmptiesFamily.ran = []
    EmptiesFamily(names, kwargs, thresholds)
    del names
    try:
        gc.set_threshold(1)
        result = enforce(kwargs)
    finally:
        gc.set_threshold(*thresholds)
    assert EmptiesFamily.ran == [True] and kwargs == {}
    assert result == expected
    assert all(name is default for name, default in zip(result, expected))
    del result
    gc.collect()


class Text(str):
    """A str subclass whose str() is str's own."""


def distinct_spellings(count):
    """count distinct texts of default names: each name as it stands, then
    in capitals, then after a blank."""
    return [[fresh(name), name.upper(), " " + name][i // len(DEFAULTS) % 3]
            for i, name in ((i, DEFAULTS[i % len(DEFAULTS)]) for i in range(count))]


@pytest.mark.parametrize("size", [1, 2, 3, 15, 16, 17, 40])
def test_sets_of_default_names(size):
    """A set is read in its iterator's order, its names the default names'
    own objects, also with None, a removed member's slot, or a member that
    is no default name's (first or last in the table, or of another kind)."""
    def sets():
        texts = distinct_spellings(size)
        yield set(texts)
        yield set(texts) | {None}
        removed = set(texts) | {"cauchy"}
        removed.discard("cauchy")
        yield removed
        for other in ("cauchy", " Cauchy", "x" * 40, Text("Gaussian"), Lowered("t"), 7):
            yield set(texts) | {other}

    for family in sets():
        got = agrees({"family": family})
        if got[0] == "returned":
            assert all(name is sys.intern(name) for name in enforce({"family": family}))


@pytest.mark.parametrize("text", [" Gaussian", "t", "GAUSSIAN\t", "NegativeBinomial", "cauchy",
                                  "x" * 40, "Poiss\u00f3n", "", "  "])
def test_a_str_subclass_with_strs_own_str(text):
    got = agrees({"family": Text(text)})
    if got[0] == "returned":
        assert enforce({"family": Text(text)})[0] is sys.intern(text.strip().lower())
