"""The refusal of an unsupported family is joined from the pieces of its
template: it must read exactly as template.format(requested, allowed) reads,
whatever the width of the characters on either side (1, 2 or 4 bytes each),
with the default allow-list's prepared tail or an allow-list of the caller's."""

import pytest
from hypothesis import given, strategies as st

import model
from ostrel.safety import family as family_module
from ostrel.safety.errors import SafetyError

enforce = family_module.enforce_allowed_family

# One text of each character width, plus the empty name.
WIDTHS = {"ascii": "cauchy", "latin-1": "\u00e9t\u00e9", "ucs-2": "\u03c3\u03b1\u03c3", "ucs-4": "\U0001f600x", "empty": ""}


def refusal(family, **options):
    with pytest.raises(SafetyError) as caught:
        enforce({"family": family}, **options)
    return str(caught.value)


def expected_refusal(family, **options):
    with pytest.raises(SafetyError) as caught:
        model.enforce_allowed_family({"family": family}, error=SafetyError, **options)
    return str(caught.value)


@pytest.mark.parametrize("requested", list(WIDTHS), ids=str)
@pytest.mark.parametrize("allowed", [None, *WIDTHS], ids=str)
def test_every_width_on_either_side(requested, allowed):
    options = {} if allowed is None else {"allowed": [WIDTHS[allowed] + "!", "b", WIDTHS[allowed]]}
    family = [WIDTHS[requested] + "?", "zz", WIDTHS[requested] + "?"]
    got = refusal(family, **options)
    assert got == expected_refusal(family, **options)
    assert got.startswith("ostrel safety check: unsupported family requested: ")
    # A single name takes a path of its own.
    assert refusal(WIDTHS[requested] + "?", **options) == expected_refusal(WIDTHS[requested] + "?", **options)


@pytest.mark.parametrize("options, family, message", [
    ({}, "cauchy", "ostrel safety check: unsupported family requested: cauchy. Only beta, betabinomial, "
     "binomial, exponential, exponentialsurv, gamma, gammasurv, gaussian, logistic, loglogistic, "
     "loglogisticsurv, lognormal, lognormalsurv, nbinomial, nbinomial2, poisson, sn, t, weibull, "
     "weibullsurv, xbinomial allowed."),
    ({"allowed": ()}, "x", "ostrel safety check: unsupported family requested: x. Only  allowed."),
    ({"allowed": "sn"}, ["sn", "Z", "sn"], "ostrel safety check: unsupported family requested: sn, z. Only n, s allowed."),
    ({"allowed": ["{}", "{0}"]}, "{1}", "ostrel safety check: unsupported family requested: {1}. Only {0}, {} allowed."),
], ids=["default", "empty allowed", "allowed string", "braces in names"])
def test_worked_refusals(options, family, message):
    assert refusal(family, **options) == message


NO_NUL = st.text(st.characters(blacklist_characters="\x00"), max_size=4)


@given(st.lists(NO_NUL, min_size=1, max_size=4), st.none() | st.lists(NO_NUL, max_size=5))
def test_any_texts_refused_as_formatted(family, allowed):
    options = {} if allowed is None else {"allowed": allowed}
    family = [name + "\x00" for name in family]  # never allowed
    assert refusal(family, **options) == expected_refusal(family, **options)
