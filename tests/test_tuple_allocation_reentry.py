"""The list that a rebound _normalize_family_spec returns, and that nobody
else holds, has its items moved into the result tuple. Allocating that tuple
may run a collection whose finalizers reach the list again: the move must
then see the list as it is after the allocation."""

import gc
import sys

import pytest

from helpers import collects_inside_allocations, fresh
from ostrel.safety import family as family_module

# Above the tuple free lists' largest size, so the result tuple is a fresh GC
# allocation and the low threshold below makes that allocation collect.
SIZE = 25


class Reentry:
    """A cycle with a finalizer; when a collection finalizes it, it finds the
    normalised list through the unique name it holds, does `act` to it and
    puts the collector's thresholds back."""

    def __init__(self, name, act, thresholds):
        self.cycle = self
        self.name = name
        self.act = act
        self.thresholds = thresholds

    def __del__(self):
        for ref in gc.get_referrers(self.name):
            if type(ref) is list and len(ref) == SIZE and ref[0] is self.name:
                self.act(ref)
        gc.set_threshold(*self.thresholds)


@pytest.fixture
def rebound_normalizer():
    """Install a normaliser that returns SIZE copies of `name` in a fresh
    list, after leaving a finalizer cycle behind and setting the threshold so
    that the next allocation collects."""
    ns = vars(family_module)
    original = ns["_normalize_family_spec"]
    thresholds = gc.get_threshold()

    def install(name, act):
        def normalize(value):
            gc.collect()
            names = [name] * SIZE
            Reentry(name, act, thresholds)
            gc.set_threshold(1)
            return names

        ns["_normalize_family_spec"] = normalize

    try:
        yield install
    finally:
        gc.set_threshold(*thresholds)
        ns["_normalize_family_spec"] = original


@collects_inside_allocations
def test_name_appended_during_the_allocation_is_in_the_result(rebound_normalizer):
    name, extra = fresh("gaussian"), fresh("poisson")
    seen = []

    def append(names):
        seen.append(len(names))
        names.append(extra)

    rebound_normalizer(name, append)
    before = sys.getrefcount(extra)
    result = family_module.enforce_allowed_family({"family": "ignored"})
    assert seen == [SIZE]
    assert result == (name,) * SIZE + (extra,)
    assert result[-1] is extra
    del result
    gc.collect()
    assert sys.getrefcount(extra) == before


@collects_inside_allocations
def test_list_kept_during_the_allocation_keeps_its_items(rebound_normalizer):
    name = fresh("gamma")
    kept = []
    rebound_normalizer(name, kept.append)
    before = sys.getrefcount(name)
    result = family_module.enforce_allowed_family({"family": "ignored"})
    assert len(kept) == 1
    assert kept[0] == [name] * SIZE
    assert result == (name,) * SIZE
    del result, kept[:]
    gc.collect()
    assert sys.getrefcount(name) == before
