"""A family of short texts (exact ASCII str of 1 to 15 characters, and None)
whose first name is refused is refused from the names' packed forms, with no
str made for a name: its message, exception and traceback entry must be the
model's and the general road's. The cases that must leave it to the general
road are here too: another kind of item anywhere after the first (whose
hooks must then run as in the model), an allow-list not kept as keys, list
and tuple subclasses."""

import random
import textwrap

import pytest
from hypothesis import given, strategies as st

import model
from helpers import assert_one_entry, entry_name, outcome, yields
from ostrel.safety import family as family_module
from ostrel.safety.errors import SafetyError

enforce = family_module.enforce_allowed_family


def model_enforce(kwargs, **options):
    return model.enforce_allowed_family(kwargs, error=SafetyError, **options)


def same_refusal(family, **options):
    """The call's outcome, which must be the model's, a SafetyError; returns its message."""
    got = outcome(enforce, {"family": family}, **options)
    assert got == outcome(model_enforce, {"family": family}, **options)
    assert got[:2] == ("raised", SafetyError), got
    return got[2]


def requested(message):
    return message.split("requested: ", 1)[1].split(". Only ", 1)[0]


class ListSub(list):
    pass


class TupleSub(tuple):
    pass


# Each family's first name is a short text that no default name is.
FAMILIES = {
    "one": ["zeta"],
    "ties after the form": ["Zeta", " zeta", "ZETA\t", "zeta", "\x0bzEtA\x1f"],
    "apart past 8 bytes": ["abcdefghY", "abcdefghx", "abcdefgh@", "ABCDEFGH`", "abcdefgh"],
    "apart in the 15th byte": ["q" * 14 + "b", "q" * 14 + "a", "q" * 15, "q" * 14],
    "lengths 1 to 15": [("x" * k)[::-1] for k in range(15, 0, -1)],
    "empty forms": ["   ", "zeta", "\t", " \x1c\x1d\x1e\x1f "],
    "NULs": ["q\x00", "q", "q\x00\x00", "\x00", "q\x01"],
    "None among them": ["zeta", None, "cauchy", None],
    "default names after the first": ["zeta", "Gaussian", " poisson", "cauchy", "T"],
    "a prefix of a default name": ["gaussia", "gaussian", "gaussianx", "gamm"],
    "every ASCII character": [f"x{chr(c)}" for c in range(128)],
    "33 names": [f"z{i}" for i in range(33)],
    "1000 names, repeated": [f"Cauchy{i % 300:04d} " for i in range(1000)],
    "10,000 names": [f" Cauchy{i:05d}" for i in range(10_000)][::-1],
}


@pytest.mark.parametrize("kind", [list, tuple, ListSub, TupleSub])
@pytest.mark.parametrize("names", list(FAMILIES.values()), ids=list(FAMILIES))
def test_short_texts_refused_as_the_model_refuses_them(names, kind):
    message = same_refusal(kind(names))
    forms = sorted({name.strip().lower() for name in names if name is not None} - set(model.DEFAULT_ALLOWED))
    assert requested(message) == ", ".join(forms)


def test_the_refusal_has_the_entry_of_a_call():
    with pytest.raises(SafetyError) as info:
        enforce({"family": ["zeta", " Cauchy"]})
    assert_one_entry(info.value, entry_name("enforce_allowed_family"), at=-1)
    assert info.value.__context__ is None and info.value.__cause__ is None


# Explicit allow-lists: kept as keys (exact str items, a long one settles
# them), or made a set (a str subclass, a non-ASCII text).
ALLOWED = {
    "list": ["poisson", "Gaussian "],
    "tuple": ("poisson", "zeta"),
    "set": {"poisson", "cauchy", " Zeta"},
    "frozenset": frozenset({"abcdefghx", "q" * 15}),
    "a long item": ["poisson", "x" * 40, "zeta"],
    "a non-ASCII item": ["poisson", "ze\u0301ta", "caf\u00e9"],
    "a str subclass": ["poisson", type("Sub", (str,), {})("zeta")],
    "empty": [],
    "100 items": [f"name{i}" for i in range(100)] + ["cauchy"],
}


@pytest.mark.parametrize("allowed", list(ALLOWED.values()), ids=list(ALLOWED))
@pytest.mark.parametrize("names", [["zzz", "zeta", "Cauchy", "abcdefghY"], ["zzz", "zzz", " ZZZ"],
                                   ["zzz"] + [f"name{i}" for i in range(50)]])
def test_short_texts_refused_by_an_explicit_allow_list(names, allowed):
    same_refusal(names, allowed=allowed)


def test_an_allowed_first_name_is_refused_later():
    """The first name allowed: the general road, with the same message."""
    assert requested(same_refusal(["gaussian", "zeta", "poisson", "Cauchy"])) == "cauchy, zeta"


class Logged:
    """An item whose __str__ logs its call and changes the family list."""

    def __init__(self, log, text, change=None):
        self.log, self.text, self.change = log, text, change

    def __str__(self):
        self.log.append(("str", self.text))
        if self.change is not None:
            self.change()
        return self.text


def run_with_other_item(call, where, change):
    log = []
    names = ["zeta", " Cauchy", None, "gaussian", "q" * 15]
    family = list(names)

    def changes():
        if change == "clear":
            family.clear()
        elif change == "append":
            family.append("zzz")
        elif change == "replace":
            family[0] = "poisson"

    family.insert(where, Logged(log, "Other", changes if change else None))
    return outcome(call, {"family": family}), log


@pytest.mark.parametrize("change", [None, "clear", "append", "replace"])
@pytest.mark.parametrize("where", [1, 3, 6])
def test_an_item_of_another_kind_leaves_the_names_to_the_general_road(where, change):
    got = run_with_other_item(enforce, where, change)
    assert got == run_with_other_item(model_enforce, where, change)
    assert got[1] == [("str", "Other")]


# Items after the first that are not short texts: each must leave the
# family to the general road, with the model's outcome.
OTHER_ITEMS = {
    "16 characters": "q" * 16,
    "a long text": " Cauchy " * 20,
    "non-ASCII": "Poiss\u00f3n",
    "UCS-2": "\u03c3zeta",
    "a str subclass": type("Sub", (str,), {})("Zeta"),
    "a str subclass of its own lower": type("Low", (str,), {"lower": lambda self: "gaussian"})("X"),
    "an empty text": "",
    "a number": 7,
    "a nested list": ["zeta"],
    "an item of another form": yields("cauchy"),
}


@pytest.mark.parametrize("other", list(OTHER_ITEMS.values()), ids=list(OTHER_ITEMS))
@pytest.mark.parametrize("kind", [list, tuple])
def test_other_items_after_a_refused_first_name(other, kind):
    family = kind(["zeta", "Cauchy", other, "abcdefghY"])
    assert outcome(enforce, {"family": family}) == outcome(model_enforce, {"family": family})


short_ascii = st.text(st.sampled_from("abgnosuxz@`~Q \t\x1c\x00"), min_size=1, max_size=15)
first_refused = short_ascii.filter(lambda text: text.strip().lower() not in model.DEFAULT_ALLOWED)
later = st.one_of(short_ascii, st.sampled_from(model.DEFAULT_ALLOWED + (None,)))


@given(first_refused, st.lists(later, max_size=40), st.sampled_from([list, tuple]),
       st.sampled_from([None, list, tuple, set]), st.lists(short_ascii, max_size=20))
def test_short_texts_as_the_model_refuses_them(first, rest, kind, allowed_kind, allowed):
    options = {} if allowed_kind is None else {"allowed": allowed_kind(allowed)}
    family = kind([first] + rest)
    assert outcome(enforce, {"family": family}, **options) == outcome(
        model_enforce, {"family": family}, **options)


# One text refused whatever its case (Latin-1 with a character above ASCII
# once stripped, or ASCII too long to be a default name) has its form
# written straight into the message; others that look alike must still
# take the general road (a default name among many blanks).
TEXTS = {
    "non-ASCII": "Poiss\u00f3n",
    "Latin-1 capitals": " \u00c0\u00c9\u00ce\u00d6 ",
    "Latin-1 with no case": "\u00b5\u00df\u00ff\u00d7",
    "a no-break space inside": "Ab\u00a0cD",
    "Latin-1 blanks around a default name": "\u00a0Gaussian\u0085",
    "Latin-1 blanks only": "\u00a0\u0085\u00a0",
    "Latin-1 blanks around ASCII": "\u00a0Zeta\u00a0",
    "100 characters": " " + ("Gaussian Poisson " * 6)[:98] + " ",
    "33 characters": "X" * 33,
    "a default name among many blanks": " " * 30 + "LogLogisticSurv" + "\t" * 10,
    "16 characters once stripped": " " * 20 + "q" * 16 + " " * 20,
    "15 characters once stripped": " " * 20 + "q" * 15 + " " * 20,
    "ASCII blanks of every kind": "\x1c\x1d\x1e\x1f\t\n\x0b\x0c\r " * 4 + "Cauchy" * 4,
    "UCS-2": "\u03c3" * 40,
}


@pytest.mark.parametrize("text", list(TEXTS.values()), ids=list(TEXTS))
@pytest.mark.parametrize("allowed", [None, ["zeta", "poisson"]])
def test_one_text_as_the_model_refuses_or_takes_it(text, allowed):
    options = {} if allowed is None else {"allowed": allowed}
    got = outcome(enforce, {"family": text}, **options)
    assert got == outcome(model_enforce, {"family": text}, **options)


@pytest.mark.subprocess
@pytest.mark.parametrize("text", ["Poiss\u00f3n ", "Cauchy" * 10])
def test_one_refused_text_is_held_while_the_refusal_runs_code(run_python, text):
    """SafetyError looked up past a namespace key of its hash whose __eq__
    empties the caller's kwargs, which alone held the text: the form written
    into the message must be the text's (the debug allocator overwrites
    freed memory)."""
    out = run_python(textwrap.dedent(f"""
        import gc
        import ostrel.safety.family as fm

        kwargs = {{"family": "".join([{text!r}, "x" * 40])}}

        class Colliding:
            armed = False

            def __hash__(self):
                return hash("SafetyError")

            def __eq__(self, other):
                if Colliding.armed:
                    kwargs.clear()
                    gc.collect()
                return False

        # The key ahead of SafetyError in the search.
        error = fm.SafetyError
        del fm.__dict__["SafetyError"]
        fm.__dict__[Colliding()] = 1
        fm.SafetyError = error
        Colliding.armed = True
        try:
            fm.enforce_allowed_family(kwargs)
        except error as exc:
            print(str(exc).split("requested: ")[1].split(". Only")[0])
        """), "-X", "dev", check=False)
    assert out.returncode == 0, (out.stdout, out.stderr)
    assert out.stdout.splitlines() == [(text + "x" * 40).strip().lower()]


latin1 = st.text(st.sampled_from("aZ \t\u00a0\u0085\u00c0\u00e9\u00b5\u00df\u00ff\u00d7q"), min_size=1, max_size=60)


@given(latin1 | st.text(st.characters(max_codepoint=127), min_size=16, max_size=80))
def test_one_text_as_the_model_refuses_it(text):
    assert outcome(enforce, {"family": text}) == outcome(model_enforce, {"family": text})


def nearly_sorted(count, stray):
    """Names in order but for a few strays, wherever the merge of two runs
    copies a part of either as it stands."""
    names = [f"c{i:05d}" for i in range(count)]
    for at, name in stray:
        names.insert(at % (len(names) + 1), name)
    return names


NEARLY_SORTED = {
    "sorted": nearly_sorted(3000, []),
    "reversed": nearly_sorted(3000, [])[::-1],
    "strays first": nearly_sorted(3000, [(0, "zz"), (1, "a"), (2, "c00007x"), (3, "b")]),
    "strays last": nearly_sorted(3000, [(-1, "a"), (-1, "zz"), (-1, "c01500")]),
    "strays every 500": nearly_sorted(3000, [(i * 501, f"c{(i * 977) % 3000:05d}y") for i in range(7)]),
    "two sorted halves": nearly_sorted(1500, []) + [f"c{i:05d}x" for i in range(1500)],
    "sorted runs of 64, interleaved": [f"r{j:03d}{i:03d}" for i in range(64) for j in range(40)],
    "repeats in order": [f"c{i // 3:05d}" for i in range(3000)],
    # Runs of every length the merges of runs of runs meet, some following
    # the run before them in order and some not, and shuffled names.
    "runs of growing length": [
        f"g{j:02d}{i:05d}" for j, length in enumerate((1, 2, 17, 5, 40, 3, 200, 16, 33, 700))
        for i in range(length)][::-1] + [f"g{i:07d}" for i in range(900)],
    "shuffled": random.Random(7).sample(nearly_sorted(2500, []), 2500),
    "shuffled with repeats": random.Random(8).choices(nearly_sorted(400, []), k=3000),
}


@pytest.mark.parametrize("names", list(NEARLY_SORTED.values()), ids=list(NEARLY_SORTED))
@pytest.mark.parametrize("side", ["refused", "allowed"])
def test_nearly_sorted_names_as_the_model_joins_them(names, side):
    if side == "refused":
        message = same_refusal(["zeta"] + names)
        assert requested(message) == ", ".join(sorted(set(names) | {"zeta"}))
    else:
        message = same_refusal(["zeta"], allowed=names)
        assert message.endswith(f". Only {', '.join(sorted(set(names)))} allowed.")
