"""An explicit allow-list of exact str, of any size, as a list, tuple, set or
frozenset: the module answers for the set of its items' canonical forms
without building it, until a name or an item needs the set. Whatever the
allow-list holds, the outcome must be the model's, which builds the set
first: sizes on either side of the keys kept inline, the match first, last
or nowhere, repeats and texts equal once canonical, long and non-packing
forms among short ones, many requested names, and caller code that changes
the allow-list or kwargs once the call has started."""

import gc
import sys

import pytest
from hypothesis import given, strategies as st

import model
from ostrel.safety import family as family_module
from ostrel.safety.errors import SafetyError
from support import fresh, outcome, yields

enforce = family_module.enforce_allowed_family

CONTAINERS = [list, tuple, set, frozenset]
SIZES = [0, 1, 10, 31, 32, 33, 100, 1000, 10_000]


def model_call(kwargs, allowed):
    return model.enforce_allowed_family(kwargs, allowed, error=SafetyError)


def agree(make):
    """The outcome of the module and of the model, each on its own arguments
    from `make()` (kwargs, allowed): they must be equal."""
    kwargs, allowed = make()
    got = outcome(enforce, kwargs, allowed=allowed)
    kwargs, allowed = make()
    assert got == outcome(model_call, kwargs, allowed)
    return got


def short_names(n):
    """n short texts, every fourth in title case, every seventh with blanks."""
    names = [f"family{i:05d}" for i in range(n)]
    names = [name.title() if i % 4 == 1 else name for i, name in enumerate(names)]
    return [f" {name}\t" if i % 7 == 3 else name for i, name in enumerate(names)]


def with_match(names, where):
    if where == "first":
        return [" Poisson", *names[1:]]
    if where == "last":
        return [*names[:-1], " Poisson"]
    return names


@pytest.mark.parametrize("where", ["first", "last", "none"])
@pytest.mark.parametrize("size", SIZES)
@pytest.mark.parametrize("container", CONTAINERS, ids=lambda c: c.__name__)
def test_sizes_containers_and_the_place_of_the_match(container, size, where):
    if size == 0 and where != "none":
        pytest.skip("an empty allow-list holds no match")
    requested = "cauchy" if where == "none" else "POISSON"
    names = with_match(short_names(size), where)
    got = agree(lambda: ({"family": requested}, container(names)))
    assert got == (("raised", SafetyError, got[2]) if where == "none" else ("ok", ("poisson",)))


@pytest.mark.parametrize("container", CONTAINERS, ids=lambda c: c.__name__)
@pytest.mark.parametrize("copies", [1, 10, 400])
def test_repeats_and_texts_equal_once_canonical(container, copies):
    names = ["Gamma", " gamma", "GAMMA\t", "gamma", "beta", "Beta "] * copies
    got = agree(lambda: ({"family": ["gamma", "zeta", "BETA"]}, container(names)))
    assert got == ("raised", SafetyError,
                   "ostrel safety check: unsupported family requested: zeta. Only beta, gamma allowed.")
    assert agree(lambda: ({"family": [" GAMMA", "beta"]}, container(names))) == ("ok", ("gamma", "beta"))


# Items whose forms take another road than a short text's: too long to pack
# (before or after stripping), not ASCII, lowered into ASCII, empty.
ODD_ITEMS = [
    "LogLogisticSurvival-Model-Variant",   # long, lowered
    "  loglogisticsurv  ",                 # long, packs once stripped
    "abcdefghijklmnop",                    # sixteen characters
    " ABCDEFGHIJKLMNO\t",                  # fifteen once stripped
    "Poiss\u00f3n",                        # Latin-1
    "\u212a",                              # the Kelvin sign, lowered to "k"
    "\u03a3\u0391\u03a3",                  # Greek capitals
    "   ",                                 # empty once stripped
    "",
]


@pytest.mark.parametrize("size", [10, 33, 1000])
@pytest.mark.parametrize("position", ["start", "middle", "end"])
@pytest.mark.parametrize("container", [list, tuple, set], ids=lambda c: c.__name__)
def test_long_and_non_packing_forms_among_short_ones(container, size, position):
    names = short_names(size)
    at = {"start": 0, "middle": size // 2, "end": size}[position]
    names[at:at] = ODD_ITEMS
    forms = [item.strip().lower() for item in ODD_ITEMS]
    for family in (forms, [forms[0], "Family00001", "k"], ["family00001", "cauchy"], ["SN"], [""]):
        agree(lambda: ({"family": list(family)}, container(names)))
    # Past the inline capacity of the forms kept as str.
    many_long = [f"{name}-with-a-long-suffix" for name in short_names(size)]
    agree(lambda: ({"family": [many_long[-1].upper(), "cauchy"]}, container(many_long + names)))
    agree(lambda: ({"family": [many_long[-1].upper()]}, container(many_long + names)))


# Items of a requested name's length that differ from it only by case, or
# only in one character, on either side of a word (8 characters): a key
# compared in its first word alone, or lowered there alone, or an item's
# blanks not stripped first, would take one for the other.
KEY_WORDS = [
    ("abcdefgH", "abcdefgh"),
    ("abcdefgh", "abcdefgi"),
    ("ABCDEFGHI", "abcdefghi"),
    ("abcdefghIJKLMNO", "abcdefghijklmno"),
    ("abcdefghijklmnp", "abcdefghijklmno"),
    ("abcdefgiijklmno", "abcdefghijklmno"),
    (" abcdefghIJ", "abcdefghij"),
    ("abcdefghIJ\t", "abcdefghij"),
    (" abcdefghi ", "abcdefghij"),
    ("\x1cabcdefgh", "abcdefgh"),
]


@pytest.mark.parametrize("first", [True, False], ids=["first", "last"])
@pytest.mark.parametrize("container", CONTAINERS, ids=lambda c: c.__name__)
@pytest.mark.parametrize("item, requested", KEY_WORDS)
def test_items_of_the_names_length_that_differ_in_either_word(item, requested, container, first):
    others = ["abcdefghijklmnq", "zeta", "abcdefgj"]
    items = [item, *others] if first else [*others, item]
    for family in (requested, requested.upper(), [requested], [requested, "zeta"]):
        agree(lambda: ({"family": family}, container(items)))
    # Matched by an equal form in the other word only, or not at all.
    agree(lambda: ({"family": item}, container(others + [requested])))


@pytest.mark.parametrize("size", [33, 1000])
@pytest.mark.parametrize("count", [2, 3, 5, 40])
@pytest.mark.parametrize("container", [list, set], ids=lambda c: c.__name__)
def test_many_requested_names_against_many_allowed(container, size, count):
    names = [*model.DEFAULT_ALLOWED, *short_names(size - len(model.DEFAULT_ALLOWED))]
    picked = [names[(i * 7919) % size].upper() for i in range(count - 2)] + [names[0], names[-1]]
    assert agree(lambda: ({"family": picked + picked[:1]}, container(names)))[0] == "ok"
    refused = picked[:-1] + ["cauchy", picked[0], "cauchy", "zeta"]
    got = agree(lambda: ({"family": refused}, container(names)))
    assert got[0] == "raised" and "requested: cauchy, zeta." in got[2]


TEXTS = st.sampled_from(
    ["poisson", "Poisson ", " T", "sn", "zeta", "Zeta", "family00001", "gaussian", "7", "",
     "  ", "abcdefghijklmno", "abcdefghijklmnop", " ABCDEFGHIJKLMNOP\t", "q" * 40,
     "Poiss\u00f3n", "\u212a", "k", "\u03a3\u0391\u03a3"])


@given(st.lists(TEXTS, max_size=90), st.sampled_from(CONTAINERS),
       st.lists(TEXTS, min_size=1, max_size=6))
def test_any_allow_list_of_exact_str_agrees_with_the_model(items, container, family):
    agree(lambda: ({"family": list(family)}, container(items)))


# --- caller code -----------------------------------------------------------------


class Changing:
    """An allowed item that is no str: its str() changes the allow-list and
    kwargs, as the set the model builds first sees it."""

    def __init__(self, allowed, kwargs, log):
        self.allowed, self.kwargs, self.log = allowed, kwargs, log

    def __str__(self):
        self.log.append("str")
        if isinstance(self.allowed, list):
            self.allowed.append("zeta")
        self.kwargs["family"] = ["Zeta", "poisson"]
        return "Beta"


@pytest.mark.parametrize("size", [10, 33, 1000])
@pytest.mark.parametrize("at", ["first", "last"])
@pytest.mark.parametrize("container", [list, tuple, set], ids=lambda c: c.__name__)
def test_an_item_that_is_no_str_builds_the_set_before_kwargs_is_read(container, size, at):
    def make():
        log = []
        kwargs = {"family": "cauchy"}
        allowed = [] if container is list else None
        items = with_match(short_names(size), "last")
        changing = Changing(allowed, kwargs, log)
        items = [changing, *items] if at == "first" else [*items, changing]
        if allowed is None:
            allowed = container(items)
        else:
            allowed.extend(items)
        changing.allowed = allowed
        return kwargs, allowed, log

    kwargs, allowed, log = make()
    got = outcome(enforce, kwargs, allowed=allowed)
    kwargs, allowed, model_log = make()
    assert got == outcome(model_call, kwargs, allowed)
    assert log == model_log == ["str"]


class Colliding:
    """A kwargs key whose hash is that of "family": looking "family" up runs
    its __eq__, which changes the allow-list (clears it, refills it with
    other texts) once the call has started."""

    def __init__(self, allowed, change):
        self.allowed, self.change, self.armed = allowed, change, False

    def __hash__(self):
        return hash("family")

    def __eq__(self, other):
        if self.armed:
            self.change(self.allowed)
        return False


CHANGES = {
    "cleared": lambda allowed: allowed.clear(),
    "refilled": lambda allowed: (allowed.clear(), allowed.update({fresh("zeta")}) if isinstance(allowed, set)
                                 else allowed.extend([fresh("zeta")] * 50)),
}


@pytest.mark.parametrize("requested", ["Poisson", "zeta"])
@pytest.mark.parametrize("change", sorted(CHANGES))
@pytest.mark.parametrize("size", [10, 33, 1000])
@pytest.mark.parametrize("container", [list, set], ids=lambda c: c.__name__)
def test_the_allow_list_changed_by_a_kwargs_key_counts_as_it_was(container, size, change, requested):
    def make():
        allowed = container(fresh(name) for name in with_match(short_names(size), "last"))
        key = Colliding(allowed, CHANGES[change])
        kwargs = {key: 1, "family": requested}
        key.armed = True  # (making kwargs compared the keys)
        return kwargs, allowed

    got = agree(make)
    assert got[0] == ("ok" if requested == "Poisson" else "raised")


@pytest.mark.skipif(sys.version_info >= (3, 12),
                    reason="from 3.12 the collector runs at the evaluation loop's next check, never "
                           "inside an allocation of the module")
@pytest.mark.parametrize("size", [10, 1000])
@pytest.mark.parametrize("container", [list, set], ids=lambda c: c.__name__)
def test_the_allow_list_emptied_by_a_finalizer_during_the_refusal(container, size):
    # The refusal's first allocation of a container collects the cycle,
    # whose finalizer empties the allow-list: the message still quotes the
    # names the call started with.
    names = with_match(short_names(size), "last")
    allowed = container(fresh(name) for name in names)
    kwargs = {"family": "cauchy"}

    class Emptying:
        def __del__(self):
            allowed.clear()

    expected = ", ".join(sorted({name.strip().lower() for name in names}))
    gc.collect()
    threshold = gc.get_threshold()
    cycle = Emptying()
    cycle.itself = cycle
    del cycle
    gc.set_threshold(1)
    try:
        enforce(kwargs, allowed=allowed)
    except SafetyError as exc:
        message = str(exc)
    finally:
        gc.set_threshold(*threshold)
    assert len(allowed) == 0, "the finalizer ran"
    assert message == f"ostrel safety check: unsupported family requested: cauchy. Only {expected} allowed."


class LoggedName(str):
    """A requested name whose hash and equality are logged: the membership
    test goes through the set, which the module then makes from the keys."""

    def __hash__(self):
        self.log.append(("hash", str(self)))
        return str.__hash__(self)

    def __eq__(self, other):
        self.log.append(("eq", str(self), type(other).__name__, str.__str__(other)))
        return str.__eq__(self, other)

    __ne__ = None


def logged(text, log):
    name = LoggedName(text)
    name.log = log
    return name


@pytest.mark.parametrize("size", [10, 33, 10_000])
@pytest.mark.parametrize("container", CONTAINERS, ids=lambda c: c.__name__)
def test_a_name_that_is_a_str_subclass_meets_the_set(container, size):
    names = with_match(short_names(size), "last")

    def run(call):
        log = []
        family = [yields(logged("poisson", log)), "Family00000", yields(logged("zeta", log))]
        return outcome(call, {"family": family}, container(names)), log

    got, log = run(lambda kwargs, allowed: enforce(kwargs, allowed=allowed))
    assert (got, log) == run(model_call)
    assert got[0] == "raised" and "requested: zeta." in got[2]
    assert ("hash", "poisson") in log


@pytest.mark.parametrize("container", [set, frozenset], ids=lambda c: c.__name__)
def test_a_set_with_deleted_items(container):
    names = short_names(200) + [" Poisson"]
    allowed = set(names) | {7, 2.5, "removed"}
    allowed -= {7, 2.5, "removed"}
    allowed -= set(names[:150])
    allowed = allowed if container is set else frozenset(allowed)
    assert agree(lambda: ({"family": "poisson"}, allowed)) == ("ok", ("poisson",))
    got = agree(lambda: ({"family": ["cauchy", names[0]]}, allowed))
    assert got[0] == "raised" and f"requested: cauchy, {names[0].strip().lower()}." in got[2]


def slot_mate(text, mask=7):
    """Another text whose hash leads to the same slot of a table of mask + 1
    slots as `text`."""
    return next(t for t in (f"mate{i}" for i in range(10_000)) if hash(t) & mask == hash(text) & mask)


def deleted(items, removed):
    """A set of `items` whose table keeps the dummies of `removed`."""
    allowed = set(items) | set(removed)
    allowed -= set(removed)
    return allowed


# A set is first probed for the requested name's form in the slot its hash
# leads to: there its own object, an equal text in another object, another
# text of that slot, the dummy of a deleted item, or nothing, while the form
# is found only by the walk (blanks, capitals) or not at all.
SET_PROBES = {
    "own object": lambda: {"poisson", "gaussian"},
    "equal copy": lambda: {fresh("poisson"), "gaussian"},
    "equal copy, hashed": lambda: {fresh("zeta"), fresh("poisson")},
    "slot taken by another text": lambda: {slot_mate("poisson"), "Poisson"},
    "slot taken, copy after": lambda: {slot_mate("poisson"), fresh("poisson")},
    "dummy in its slot": lambda: deleted(["gaussian", " poisson\t"], ["poisson"]),
    "dummy, name refused": lambda: deleted(["gaussian"], ["poisson", "zeta"]),
    "only by its form": lambda: {" Poisson", "GAUSSIAN", "zeta"},
    "not held": lambda: {"poissons", "poisso", "Zeta"},
    "many, own object": lambda: {"poisson", *short_names(40)},
    "many, copy": lambda: {fresh("poisson"), *short_names(40)},
}


@pytest.mark.parametrize("family", ["Poisson", "poisson", fresh("poisson"), ["zeta", "Poisson"],
                                    ["Poisson", "zeta", "cauchy"], ["gaussian", "zeta", "poisson"]],
                         ids=repr)
@pytest.mark.parametrize("container", [set, frozenset], ids=lambda c: c.__name__)
@pytest.mark.parametrize("case", sorted(SET_PROBES))
def test_a_set_probed_for_the_name_agrees_with_the_model(case, container, family):
    agree(lambda: ({"family": family}, container(SET_PROBES[case]())))


def test_a_set_of_the_name_and_a_str_subclass_takes_the_set_road():
    # An item that is no exact str: the set is built from the forms first
    # (the subclass's str() runs before kwargs is read), whatever the probe
    # would have found.
    log = []

    class Logged(str):
        def __str__(self):
            log.append("str")
            return "Poisson"

    def make():
        log.clear()
        kwargs = {"family": "poisson"}
        return kwargs, {"poisson", Logged("zeta")}

    assert agree(make) == ("ok", ("poisson",))
    kwargs, allowed = make()
    enforce(kwargs, allowed=allowed)
    assert log == ["str"]
