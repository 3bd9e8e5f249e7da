"""The result tuple takes the normalised names over from their list only while
the call holds that list alone.

Code that the caller's objects run during the checks can find the list
through the collector (gc.get_referrers of a name) and keep it: the result
must then be a copy, and the kept list must keep its names.
"""

import gc

import pytest

from helpers import collects_inside_allocations, yields
from ostrel.safety.family import enforce_allowed_family

COUNT = 25  # past the sizes that tuples are recycled for, so the tuple is allocated


class Name(str):
    """A name whose hash keeps every list that refers to it."""

    kept = []

    def __hash__(self):
        Name.kept += [r for r in gc.get_referrers(self) if type(r) is list and r is not Name.kept]
        return str.__hash__(self)

    __eq__ = str.__eq__


class Finds:
    """Cyclic garbage whose finalizer keeps every list that refers to `name`,
    or only appends `grow` to each."""

    def __init__(self, name, kept, grow):
        self.name, self.kept, self.grow, self.cycle = name, kept, grow, self

    def __del__(self):
        for found in [r for r in gc.get_referrers(self.name) if type(r) is list]:
            if self.grow is None:
                self.kept.append(found)
            else:
                found.append(self.grow)


class Collects(str):
    """A name whose hash leaves garbage behind and makes the next allocation
    of a collected object collect it: the next one after the hash is the
    result tuple's."""

    kept = []
    grow = None

    def __hash__(self):
        Finds(self, Collects.kept, Collects.grow)
        gc.set_threshold(1)
        return str.__hash__(self)

    __eq__ = str.__eq__


def test_a_list_kept_while_names_are_checked_keeps_its_names():
    name = Name("gaussian")
    Name.kept = []
    result = enforce_allowed_family({"family": ["t"] * COUNT + [yields(name)]})
    names = ["t"] * COUNT + [name]
    assert result == tuple(names) and result[-1] is name
    kept = Name.kept
    assert kept, "the hash did not find the list"
    for held in kept:
        assert held == names




@pytest.fixture
def thresholds_restored():
    threshold = gc.get_threshold()
    gc.collect()
    yield
    gc.set_threshold(*threshold)


@collects_inside_allocations
def test_a_list_kept_by_a_finalizer_during_the_tuple_allocation_keeps_its_names(
        thresholds_restored):
    name = Collects("gaussian")
    Collects.kept = []
    result = enforce_allowed_family({"family": ["t"] * COUNT + [yields(name)]})
    names = ["t"] * COUNT + [name]
    assert result == tuple(names) and result[-1] is name
    kept = Collects.kept
    assert kept, "no finalizer found the list"
    for held in kept:
        assert held == names


@collects_inside_allocations
def test_a_list_grown_by_a_finalizer_during_the_tuple_allocation_gives_all_its_names(
        thresholds_restored):
    name = Collects("gaussian")
    Collects.kept, Collects.grow = [], "t"
    try:
        result = enforce_allowed_family({"family": ["t"] * COUNT + [yields(name)]})
    finally:
        Collects.grow = None
    # What the list holds when the tuple is made: the finalizer's name too.
    assert result == tuple(["t"] * COUNT + [name, "t"])
