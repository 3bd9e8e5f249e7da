"""An explicit allow-list that is an exact list or tuple of exact str is
searched without building a set. Whatever it holds, the outcome and the hooks
that run (and their order) must be those of the model, which always builds
the set: an item that is no exact str, a list too long for the short road, a
requested name that is a str subclass with its own hash and equality, one
that cannot be hashed, one that is a set."""

import pytest
from hypothesis import given, strategies as st

import model
from helpers import interpreter_text, yields
from ostrel.safety import family as family_module
from ostrel.safety.errors import SafetyError

enforce = family_module.enforce_allowed_family


class LoggedName(str):
    """A canonical name whose hash, equality and order are logged."""

    def __hash__(self):
        self.log.append(("hash", str.__str__(self)))
        return str.__hash__(self)

    def __eq__(self, other):
        self.log.append(("eq", str.__str__(self), describe(other)))
        return str.__eq__(self, other)

    def __lt__(self, other):
        self.log.append(("lt", str.__str__(self), describe(other)))
        return str.__lt__(self, other)


class Subclass(str):
    """An allowed item that is a str subclass: converted with str(), whose
    own __str__ is logged."""

    def __str__(self):
        self.log.append(("str", str.__str__(self)))
        return str.__str__(self)


class Shown:
    def __init__(self, log, text):
        self.log, self.text = log, text

    def __str__(self):
        self.log.append(("str", self.text))
        return self.text


def describe(value):
    if isinstance(value, str):
        return (type(value).__name__, str.__str__(value))
    return (type(value).__name__, repr(value))


def build(plan, log):
    """The call's kwargs and allowed, made afresh from a plan, hooks logging to `log`."""
    allowed_kind, allowed_items, family_items = plan

    def logged(cls, text):
        obj = cls(text)
        obj.log = log
        return obj

    allowed = []
    for kind, text in allowed_items:
        allowed.append({
            "str": lambda: text,
            "subclass": lambda: logged(Subclass, text),
            "shown": lambda: Shown(log, text),
            "named": lambda: yields(logged(LoggedName, text.strip().lower())),
            "frozen": lambda: yields(frozenset({text.strip().lower()})),
            "int": lambda: len(text),
            "none": lambda: None,
        }[kind]())
    family = []
    for kind, text in family_items:
        family.append({
            "str": lambda: text,
            "named": lambda: yields(logged(LoggedName, text.strip().lower())),
            "unhashable": lambda: yields([text]),
            "set": lambda: yields({text.strip().lower()}),
        }[kind]())
    return {"family": family}, (tuple(allowed) if allowed_kind == "tuple" else allowed)


def run(call, plan):
    log = []
    kwargs, allowed = build(plan, log)
    try:
        got = ("ok", [describe(name) for name in call(kwargs, allowed=allowed)])
    except Exception as exc:  # noqa: BLE001 - the outcome is what is compared
        got = ("raised", type(exc).__name__, str(exc))
    return got, log


def model_call(kwargs, allowed):
    return model.enforce_allowed_family(kwargs, allowed, error=SafetyError)


texts = st.sampled_from([
    "gaussian", "Poisson", " t ", "sn", "Zeta", "zeta", "", "\u00c9t\u00e9", "7", "none",
    # About the lengths at which an item's canonical form stops being kept packed
    # (15 characters), stops fitting two words (16) and takes the long road.
    "abcdefghijklmno", " ABCDEFGHIJKLMNO", "abcdefghijklmnop", " ABCDEFGHIJKLMNOP\t", "q" * 17,
])
exact_items = st.lists(st.tuples(st.just("str"), texts), max_size=40)
odd_items = st.tuples(st.sampled_from(["subclass", "shown", "named", "frozen", "int", "none"]), texts)


@st.composite
def plans(draw):
    items = draw(exact_items)
    for _ in range(draw(st.integers(0, 2))):
        items.insert(draw(st.integers(0, len(items))), draw(odd_items))
    family = draw(st.lists(
        st.tuples(st.sampled_from(["str", "str", "str", "named", "unhashable", "set"]), texts),
        min_size=1, max_size=5))
    return draw(st.sampled_from(["list", "tuple"])), items, family


@given(plans())
def test_outcome_and_hooks_match_the_model(plan):
    assert run(enforce, plan) == run(model_call, plan)


ALLOWED_21 = list(model.DEFAULT_ALLOWED)


@pytest.mark.parametrize("plan, outcome", [
    (("list", [("str", n) for n in ALLOWED_21], [("str", " Gaussian"), ("str", "T")]),
     ("ok", [("str", "gaussian"), ("str", "t")])),
    # Past the short road's capacity the names go into a set, in walk order.
    (("tuple", [("str", f"n{i}") for i in range(40)] + [("str", "Zeta ")], [("str", "zeta")]),
     ("ok", [("str", "zeta")])),
    (("list", [("str", "zeta"), ("subclass", "gaussian")], [("str", "Gaussian"), ("str", "ZETA")]),
     ("ok", [("str", "gaussian"), ("str", "zeta")])),
    # The name is looked up in the allowed set, as `in` does.
    (("list", [("str", "zeta")], [("unhashable", "zeta")]),
     ("raised", "TypeError", interpreter_text(TypeError, lambda: ["zeta"] in {"zeta"}))),
    # Looked up as the equal frozenset, and allowed; a refused one cannot go into
    # the set of requested names.
    (("list", [("str", "zeta"), ("frozen", "zeta")], [("set", "zeta")]),
     ("ok", [("set", "{'zeta'}")])),
    (("list", [("str", "zeta")], [("set", "zeta")]),
     ("raised", "TypeError", interpreter_text(TypeError, set().add, {"zeta"}))),
    (("list", [("str", "b"), ("str", "A "), ("str", "a")], [("str", "c")]),
     ("raised", "SafetyError", "ostrel safety check: unsupported family requested: c. Only a, b allowed.")),
    # Sixteen characters fill both words: no room for the length beside them.
    (("list", [("str", "abcdefghijklmnoa")], [("str", "abcdefghijklmnoq")]),
     ("raised", "SafetyError", "ostrel safety check: unsupported family requested: abcdefghijklmnoq. "
                               "Only abcdefghijklmnoa allowed.")),
], ids=["21 names", "beyond capacity", "subclass item", "unhashable name", "set name allowed",
          "set name refused", "refusal text", "sixteen characters"])
def test_worked_cases(plan, outcome):
    got = run(enforce, plan)
    assert got[0] == outcome
    assert got == run(model_call, plan)


def test_a_named_request_sees_the_set_the_model_builds():
    # A str subclass name is looked up in the set: its hash runs once, its
    # equality against each stored name of the same hash, as in the model.
    plan = ("list", [("str", "zeta"), ("str", "Zeta"), ("str", "gaussian")], [("named", "zeta"), ("named", "beta")])
    got, log = run(enforce, plan)
    assert got == run(model_call, plan)[0]
    assert ("hash", "zeta") in log and ("hash", "beta") in log
