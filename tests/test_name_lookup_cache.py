"""Module-level names are searched in the namespace once per change of it,
where the interpreter's dicts carry a version tag (up to 3.11).

A key whose hash collides with the looked-up name, placed ahead of it in the
namespace's probe sequence, has its __eq__ called by every search of that
name, so its calls show when a search took place; one that rebinds the name
during a search shows that the next call sees the rebinding. From 3.12 a dict watcher
tells the module of changes instead; a key that is not an exact str is a
change that the watcher cannot attribute to a name without running code, so
from then on every call searches (and so still finds what the namespace
holds)."""

import sys

import pytest
from support import outcome

from ostrel.safety import family as family_module
from ostrel.safety.errors import SafetyError

enforce = family_module.enforce_allowed_family


def colliding_key(name, searches):
    class Colliding(str):
        def __hash__(self):
            return hash(name)

        def __eq__(self, other):
            searches.append(name)
            return False

        __ne__ = str.__ne__

    return Colliding("colliding " + name)


@pytest.fixture
def searches_of():
    """Put a colliding key ahead of `name` and return the list its searches
    are recorded in; the namespace is put back afterwards."""
    ns = vars(family_module)
    added = []

    def install(name):
        searches = []
        value = ns.pop(name)
        key = colliding_key(name, searches)
        ns[key] = None  # takes the slot that `name` left
        ns[name] = value  # probes past the colliding key
        added.append((name, value, key))
        searches.clear()
        return searches

    try:
        yield install
    finally:
        for name, value, key in added:
            del ns[key]
            ns[name] = value


CALLS = {
    "_normalize_family_spec": ({"family": ["gaussian"]}, None),
    "SafetyError": ({"family": "cauchy"}, SafetyError),
}


VERSION_TAGS = sys.version_info < (3, 12)


@pytest.mark.skipif(not VERSION_TAGS, reason="dicts carry no version tag from 3.12")
@pytest.mark.parametrize("name", list(CALLS))
def test_unchanged_namespace_is_searched_once(searches_of, name):
    kwargs, raised = CALLS[name]
    searches = searches_of(name)

    def call():
        if raised is None:
            enforce(kwargs)
        else:
            with pytest.raises(raised):
                enforce(kwargs)

    call()
    first = len(searches)  # a probe sequence may pass the colliding key more than once
    assert first >= 1
    for _ in range(4):
        call()
    assert len(searches) == first
    vars(family_module)["unrelated"] = 1  # any change makes the next call search again
    try:
        call()
        again = len(searches)
        assert again > first
        call()
        call()
        assert len(searches) == again
    finally:
        del vars(family_module)["unrelated"]


@pytest.mark.skipif(VERSION_TAGS, reason="dicts carry a version tag up to 3.11")
@pytest.mark.parametrize("name", list(CALLS))
def test_namespace_with_a_key_that_is_not_a_str_is_searched_every_call(searches_of, name):
    kwargs, raised = CALLS[name]
    searches = searches_of(name)
    counts = []
    for _ in range(3):
        if raised is None:
            assert enforce(kwargs) == ("gaussian",)
        else:
            with pytest.raises(raised):
                enforce(kwargs)
        counts.append(len(searches))
    assert counts[0] >= 1 and counts[0] < counts[1] < counts[2]


class OfTheKey(Exception):
    pass


class Rebound(Exception):
    pass


# For each name: a value (that of a colliding key, or an earlier binding) and
# a rebinding, a call, and what the call gives with each of them.
STAND_INS = {
    "_normalize_family_spec": (lambda family: ["poisson"], lambda family: ["gamma"],
                               lambda: enforce({"family": "t"}), ("ok", ("poisson",)), ("ok", ("gamma",))),
    "SafetyError": (OfTheKey, Rebound, lambda: enforce({"family": "cauchy"}),
                    ("raised", OfTheKey), ("raised", Rebound)),
}


@pytest.mark.parametrize("name", list(STAND_INS))
def test_a_rebinding_made_during_the_search_is_seen_by_the_next_call(name):
    # A key ahead of `name` in the probe order whose first comparison
    # rebinds `name` and answers that it is `name`: that search finds the
    # key's own value. The namespace changed during that search, so the next
    # call searches again, passes the key and finds the rebinding.
    ns = vars(family_module)
    of_the_key, rebound, call, with_the_key, with_the_rebinding = STAND_INS[name]

    class StandsInOnce(str):
        rebinding = None

        def __hash__(self):
            return hash(name)

        def __eq__(self, other):
            value, StandsInOnce.rebinding = StandsInOnce.rebinding, None
            if value is not None:
                ns[name] = value  # compares this key again, which now answers False
            return value is not None

        __ne__ = str.__ne__

    saved = ns.pop(name)
    key = StandsInOnce("stands in for " + name)
    ns[key] = of_the_key
    ns[name] = saved  # probes past the key
    StandsInOnce.rebinding = rebound
    try:
        got = [outcome(call)[:2] for _ in range(3)]
    finally:
        del ns[key]
        ns[name] = saved
    assert got == [with_the_key, with_the_rebinding, with_the_rebinding]


class Finalized:
    """A stand-in for a module name: calls `call`, and `on_del` when freed."""

    def __init__(self, call, on_del):
        self.call, self.on_del = call, on_del

    def __call__(self, *args):
        return self.call(*args)

    def __del__(self):
        self.on_del()


@pytest.mark.parametrize("name", list(STAND_INS))
def test_the_finalizer_of_a_value_the_cache_drops_sees_the_new_one(name):
    # Once the namespace rebinds the name, the cache holds the last reference
    # to what it found before, which the next search replaces (up to 3.11,
    # and from 3.12 once a key that is not a str has stopped the watcher's
    # write-through; with it, the namespace drops the last reference). Its
    # finalizer calls the module, which must find the rebinding.
    ns = vars(family_module)
    old, rebound, call, with_the_old, with_the_rebinding = STAND_INS[name]
    saved = ns[name]
    seen = []
    ns[name] = Finalized(old, lambda: seen.append(outcome(call)[:2]))
    try:
        assert outcome(call)[:2] == with_the_old
        ns[name] = rebound
        got = outcome(call)[:2]
    finally:
        ns[name] = saved
    assert (seen, got) == ([with_the_rebinding], with_the_rebinding)
