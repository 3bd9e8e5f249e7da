"""Families given as containers that are not exact lists or tuples: a list,
tuple or set subclass whose iterator is the base type's own is read as the
base type's iterator reads it, and any other is walked through its iterator.
Each is compared with the model."""

import gc

import pytest

import model
from ostrel.safety import family
from ostrel.safety.errors import SafetyError
from support import outcome


class ListOwnIterator(list):
    def __len__(self):
        return 0  # iteration reads the list's own size

    def __getitem__(self, index):
        raise AssertionError("iteration does not index")


class ListOtherIterator(list):
    def __iter__(self):
        return iter(["Gamma", "zeta"])


class TupleOwnIterator(tuple):
    pass


class TupleOtherIterator(tuple):
    def __iter__(self):
        return iter(("T",))


class SetOwnIterator(set):
    pass


class SetOtherIterator(set):
    def __iter__(self):
        return iter(["beta"])


class Text(str):
    pass


MEMBERS = [
    ["Poisson", " gamma", "T "],
    ["poisson", None, "t"],
    [],
    [None],
    ["cauchy", "Gamma"],
    ["Poisson", Text("Gamma")],  # a member whose form is the general road's
    ["Poisson", "a" * 40],  # a member longer than a short text
    ["Poissón"],
    [f"name{i}" for i in range(20)],  # more than a frame keeps
    list(model.DEFAULT_ALLOWED),
]

KINDS = [list, tuple, set, ListOwnIterator, ListOtherIterator, TupleOwnIterator,
         TupleOtherIterator, SetOwnIterator, SetOtherIterator, frozenset]




@pytest.mark.parametrize("kind", KINDS, ids=lambda kind: kind.__name__)
@pytest.mark.parametrize("members", MEMBERS, ids=range(len(MEMBERS)))
def test_containers_agree_with_the_model(kind, members):
    value = kind(members)
    assert outcome(family._normalize_family_spec, value) == outcome(model.normalize_family_spec, value)
    for options in ({}, {"allowed": list(model.DEFAULT_ALLOWED) + ["cauchy"]}):
        got = outcome(family.enforce_allowed_family, {"family": value}, **options)
        assert got == outcome(model.enforce_allowed_family, {"family": value}, error=SafetyError, **options)


def test_a_set_gives_its_members_in_its_iterators_order():
    # Names whose forms collide in a small table come out in the table's order.
    members = {"Poisson", "gamma", "T", "Beta", "sn", "weibull", "Gaussian", "lognormal"}
    for kind in (set, SetOwnIterator):
        value = kind(members)
        assert family._normalize_family_spec(value) == [m.strip().lower() for m in value]
        assert family.enforce_allowed_family({"family": value}) == tuple(m.strip().lower() for m in value)


def sets_with_a_history():
    """Sets of names whose tables hold removed members' marks, members added
    back after removals, None, and forms that coincide."""
    removed = {"Poisson", "gamma", "T", "Beta", "sn", "weibull", "Gaussian", "lognormal"}
    for name in ("gamma", "Beta", "weibull"):
        removed.discard(name)
    readded = set(removed)
    readded.discard("T")
    readded.add("Gamma ")
    readded.add("T")
    grown = {f"Name{i}" for i in range(40)}
    for i in range(0, 40, 3):
        grown.discard(f"Name{i}")
    return [removed, readded, grown, {"Gaussian", "gaussian", " GAUSSIAN", None},
            {None}, {" LogLogisticSurv", "LogLogisticSurv"}, set(model.DEFAULT_ALLOWED)]


@pytest.mark.parametrize("members", sets_with_a_history(), ids=range(7))
def test_sets_read_from_their_tables_agree_with_iteration(members):
    for value in (members, SetOwnIterator(members)):
        expected = [model.canonical(m) for m in value if m is not None]
        assert family._normalize_family_spec(value) == expected
        assert outcome(family.enforce_allowed_family, {"family": value}) == outcome(
            model.enforce_allowed_family, {"family": value}, error=SafetyError)


class Changes:
    """A member whose str() runs `change`, of a fixed hash: sets made alike
    keep it in the same place."""

    def __init__(self, change, text="Gamma"):
        self.change, self.text = change, text

    def __hash__(self):
        return 12345

    def __str__(self):
        self.change()
        return self.text


def set_changes():
    """Changes of the set being walked, made from a member's str()."""
    return {
        "adds": lambda s: s.add("Beta"),
        "discards a short text": lambda s: s.discard("Poisson"),
        "clears": lambda s: s.clear(),
        "changes nothing": lambda s: None,
        "adds and discards": lambda s: (s.add("zeta"), s.discard("zeta")),
    }


@pytest.mark.parametrize("change", list(set_changes()), ids=str)
@pytest.mark.parametrize("kind", [set, SetOwnIterator], ids=lambda kind: kind.__name__)
def test_a_set_changed_by_a_members_str_agrees_with_the_model(change, kind):
    # The short texts before the member are read from the table, then the set
    # is walked through its iterator from the start: the member's change is
    # seen as iteration sees it (or raises as it raises).
    def make():
        value = kind(["Poisson", "T", " gamma", None])
        value.add(Changes(lambda: set_changes()[change](value)))
        return value

    assert outcome(family._normalize_family_spec, make()) == outcome(model.normalize_family_spec, make())
    got = outcome(family.enforce_allowed_family, {"family": make()})
    assert got == outcome(model.enforce_allowed_family, {"family": make()}, error=SafetyError)


def test_a_finalizer_run_by_a_members_form_changes_the_set_as_in_the_model():
    # A collection started by the member's str() runs a finalizer that empties
    # the set; the walk sees it as iteration does.
    class Finalized:
        def __init__(self, target):
            self.target, self.cycle = target, self

        def __del__(self):
            self.target.clear()

    def make():
        value = {"Poisson", "T", "gamma"}

        def collect():
            Finalized(value)
            gc.collect()

        value.add(Changes(collect, " Weibull"))
        return value

    assert outcome(family._normalize_family_spec, make()) == outcome(model.normalize_family_spec, make())
    got = outcome(family.enforce_allowed_family, {"family": make()})
    assert got == outcome(model.enforce_allowed_family, {"family": make()}, error=SafetyError)
