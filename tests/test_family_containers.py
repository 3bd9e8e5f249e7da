"""Families given as containers that are not exact lists or tuples: a list,
tuple or set subclass whose iterator is the base type's own is read as the
base type's iterator reads it, and any other is walked through its iterator.
Each is compared with the model."""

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
