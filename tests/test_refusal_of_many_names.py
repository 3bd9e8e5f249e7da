"""Refusals whose message lists many names: the refused names each once and
the allowed ones, each list sorted and joined with ", ". Whatever the names
(many, repeated, prefixes of each other, alike but for their last byte, with
NULs, not ASCII, str subclasses with an order of their own), the message must
be the model's, and the hooks of a subclass must run as they run there."""

import random

import pytest
from hypothesis import given, strategies as st

import model
from helpers import outcome, yields
from ostrel.safety import family as family_module
from ostrel.safety.errors import SafetyError

enforce = family_module.enforce_allowed_family


def model_enforce(kwargs, **options):
    return model.enforce_allowed_family(kwargs, error=SafetyError, **options)


def refused_with(exc_type, kwargs, **options):
    """The message of what the call raises, which must be `exc_type` and what
    the model raises."""
    got = outcome(enforce, kwargs, **options)
    assert got == outcome(model_enforce, kwargs, **options)
    assert got[:2] == ("raised", exc_type)
    return got[2]


def refusal_of(kwargs, **options):
    return refused_with(SafetyError, kwargs, **options)


def shuffled(names, seed=1):
    names = list(names)
    random.Random(seed).shuffle(names)
    return names


def alike_but_last(count, prefix):
    """Texts that share `prefix` and differ in their last character only."""
    return [prefix + chr(c) for c in range(33, 33 + count)]


# Each builds the requested family. Every name is refused by the default list.
FAMILIES = {
    "10 names": lambda: shuffled(f"Cauchy{i}" for i in range(10)),
    "1000 names": lambda: shuffled(f"cauchy{i:04d} " for i in range(1000)),
    "10,000 names": lambda: shuffled(f" Cauchy{i:05d}" for i in range(10_000)),
    "10,000 names, 300 of them distinct": lambda: [f"zeta{i % 300}" for i in range(10_000)][::-1],
    "10,000 times one name": lambda: ["cauchy"] * 10_000,
    "prefixes of each other": lambda: shuffled("q" * k for k in range(1, 300)),
    "prefixes, repeated": lambda: shuffled(["q" * k for k in range(1, 40)] * 5),
    "mixed lengths": lambda: shuffled(
        "".join(random.Random(i).choices("abcxyz", k=i % 37 + 1)) for i in range(2000)),
    "alike but the last byte": lambda: shuffled(alike_but_last(90, "cauchy")),
    # The part they share ends before, at and after whole words of eight bytes.
    "alike but the last byte, 7 shared": lambda: shuffled(alike_but_last(90, "q" * 7)),
    "alike but the last byte, 8 shared": lambda: shuffled(alike_but_last(90, "q" * 8)),
    "alike but the last byte, 9 shared": lambda: shuffled(alike_but_last(90, "q" * 9)),
    "alike but the last byte, 16 shared": lambda: shuffled(alike_but_last(90, "q" * 16)),
    "alike but the last byte, 40 shared": lambda: shuffled(alike_but_last(90, "q" * 40) * 2),
    # Alike in the first eight bytes after the shared part, apart after them.
    "apart after eight more bytes": lambda: shuffled(
        f"x{'-' * (i % 3)}{'abcdefgh' * (i % 2)}{i:03d}" for i in range(500)),
    "trailing NULs": lambda: shuffled(["q" + "\x00" * k for k in range(12)] * 10 + ["q\x01", "p"]),
    "trailing NULs, the longest first": lambda: ["q" + "\x00" * k for k in range(12, -1, -1)] * 10,
    "trailing NULs, the longest first, few": lambda: ["q\x00\x00", "q", "q\x00"],
    "every ASCII character": lambda: shuffled(f"x{chr(c)}y" for c in range(128)),
    "an empty name among many": lambda: shuffled([f"n{i}" for i in range(100)] + [" ", ""]),
    "two names": lambda: ["zz", "cauchy"],
    "64 names": lambda: shuffled(f"z{i}" for i in range(64)),
    "65 names": lambda: shuffled(f"z{i}" for i in range(65)),
    "65 names, alike but the last byte": lambda: shuffled(alike_but_last(65, "zzzz")),
}


@pytest.mark.parametrize("make", list(FAMILIES.values()), ids=list(FAMILIES))
def test_many_refused_names(make):
    family = make()
    message = refusal_of({"family": family})
    requested = sorted({name.strip().lower() for name in family})
    assert message.startswith(f"ostrel safety check: unsupported family requested: {', '.join(requested)}. ")


def allowed_names(count):
    """`count` texts with some repeats after their canonical form."""
    names = [f"name{i}" for i in range(count)]
    names += [f" NAME{i} " for i in range(0, count, 7)] + [f"Name{i}\t" for i in range(0, count, 11)]
    return shuffled(names)


@pytest.mark.parametrize("kind", [list, tuple, set, frozenset])
@pytest.mark.parametrize("count", [100, 10_000])
def test_many_allowed_names(kind, count):
    allowed = kind(allowed_names(count))
    message = refusal_of({"family": ["cauchy", "zeta"]}, allowed=allowed)
    listed = sorted({name.strip().lower() for name in allowed})
    assert message.endswith(f". Only {', '.join(listed)} allowed.")


NOT_ASCII = {
    "latin-1": "\u00e9t\u00e9", "latin-1 last": "caf\u00e9", "ucs-2": "\u03c3", "ucs-4": "\U0001f600",
    "either side of ascii": "\x7f\u0080",
}


@pytest.mark.parametrize("odd", list(NOT_ASCII.values()), ids=list(NOT_ASCII))
@pytest.mark.parametrize("where", [0, 500, 1000], ids=["first", "middle", "last"])
@pytest.mark.parametrize("side", ["refused", "allowed"])
def test_a_name_that_is_not_ascii_among_many(odd, where, side):
    names = shuffled(f"Cauchy{i}" for i in range(1000))
    names.insert(where, odd)
    if side == "refused":
        refusal_of({"family": names + [odd]})
    else:
        refusal_of({"family": ["zeta"]}, allowed=names + [odd.upper()])


class Ranked(str):
    """A canonical name with its hash, equality and order logged; ordered by
    its rank, not by its text."""

    def __hash__(self):
        self.log.append(("hash", str.__str__(self)))
        return str.__hash__(self)

    def __eq__(self, other):
        self.log.append(("eq", str.__str__(self)))
        return str.__eq__(self, other)

    def __lt__(self, other):
        self.log.append(("lt", str.__str__(self)))
        if isinstance(other, Ranked):
            return self.rank < other.rank
        return NotImplemented


def ranked_names(log, texts):
    """Items whose canonical forms are Ranked names, ranked against their texts' order."""
    items = []
    for rank, text in enumerate(sorted(texts, reverse=True)):
        name = Ranked(text)
        name.log, name.rank = log, rank
        items.append(yields(name))
    return shuffled(items)


def run_logged(call, place, count):
    """The outcome of a call with `count` names of their own order among the
    refused (`place` "family") or the allowed names, and the log of their hooks."""
    log = []
    names = ranked_names(log, [f"n{i}" for i in range(count)])
    plain = [f"p{i}" for i in range(count)]
    if place == "family":
        got = outcome(call, {"family": plain + names})
    else:
        got = outcome(call, {"family": plain}, allowed=shuffled(plain[:1] + names, seed=2))
    return got, log


@pytest.mark.parametrize("place", ["family", "allowed"])
@pytest.mark.parametrize("count", [2, 100, 1000])
def test_subclass_names_among_plain_ones(place, count):
    got, log = run_logged(enforce, place, count)
    assert (got, log) == run_logged(model_enforce, place, count)
    assert got[:2] == ("raised", SafetyError) and any(hook == "lt" for hook, _ in log)


@pytest.mark.parametrize("count", [2, 100, 1000])
def test_subclass_names_alone_keep_their_own_order(count):
    runs = []
    for call in (enforce, model_enforce):
        log = []
        runs.append((outcome(call, {"family": ranked_names(log, [f"n{i}" for i in range(count)])}), log))
    assert runs[0] == runs[1]
    # Reversed against the texts' order: the names were compared by their rank.
    assert runs[0][0][:2] == ("raised", SafetyError) and f"requested: n{count - 1}, " in runs[0][0][2]


@pytest.mark.parametrize("side", ["refused", "allowed"])
def test_a_name_of_another_type_among_many(side):
    names = [f"cauchy{i}" for i in range(500)] + [yields(7)]
    kwargs, options = ({"family": names}, {}) if side == "refused" else ({"family": "x"}, {"allowed": names})
    assert "'<' not supported between instances of" in refused_with(TypeError, kwargs, **options)


# Names that share long runs and differ late, with NULs and repeats: few
# texts, drawn many times.
pieces = st.text(st.sampled_from("ab\x00~Z "), max_size=12)
shared = st.sampled_from(["", "q", "q" * 7, "q" * 8, "q" * 9, "q" * 17])
ascii_names = st.builds(lambda head, tail: head + tail, shared, pieces) | st.text(
    st.characters(max_codepoint=127), max_size=10)
pools = st.lists(ascii_names, min_size=1, max_size=30)


@st.composite
def many_of(draw, pool):
    chosen = draw(pool)
    picks = draw(st.lists(st.integers(0, len(chosen) - 1), min_size=1, max_size=300))
    return [chosen[i] for i in picks]


# Longer than any drawn name: never allowed.
REFUSED = "\x01" * 40


@given(many_of(pools), st.sampled_from([list, tuple, set, None]), many_of(pools))
def test_ascii_names_as_the_model_joins_them(family, kind, allowed):
    options = {} if kind is None else {"allowed": kind(allowed)}
    refusal_of({"family": family + [REFUSED]}, **options)


@given(many_of(pools), st.sampled_from(["\u00e9", "\u0394", "\U0001f600"]), st.booleans())
def test_mixed_names_as_the_model_joins_them(names, odd, on_the_allowed_side):
    names = names + [names[0] + odd]
    if on_the_allowed_side:
        refusal_of({"family": [REFUSED]}, allowed=names)
    else:
        refusal_of({"family": names + [REFUSED]})
