"""The canonical form equals str(x).strip().lower() for every text, whichever
function applies it and whether or not the text is ASCII."""

import pytest
from hypothesis import given, strategies as st

import helpers
import model
from ostrel.safety import family as family_module
from ostrel.safety.errors import SafetyError
from support import outcome

nfs = family_module._normalize_family_spec
nlv = family_module._normalize_link_value
enforce = family_module.enforce_allowed_family

# Where a character can sit relative to the rest of the text.
PLACES = ["{}", "{}{}", " {}", "{} ", "a{}", "{}Z", "x{}y", " {}Q{} ", "\t{}\x1f", "{}\u00e9"]


def canonical_through_every_function(text):
    from_spec = nfs(text)
    from_list = nfs([text])
    from_link = nlv(text)
    from_dict = nlv({"model": text})
    # enforce canonicalises both sides: the name comes back as the allowed set has it.
    from_enforce = enforce({"family": text}, allowed=[text])
    return from_spec, from_list, from_link, from_dict, from_enforce


def assert_canonical(text):
    expected = text.strip().lower()
    from_spec, from_list, from_link, from_dict, from_enforce = canonical_through_every_function(text)
    assert from_spec == from_list == [expected]
    assert from_link == from_dict == expected
    assert from_enforce == (expected,)
    for result in (from_spec[0], from_list[0], from_link, from_dict, from_enforce[0]):
        assert_same_str(result, expected)


def assert_same_str(result, expected):
    # An exact str, of the narrowest kind that holds its characters as every
    # str is: an ASCII text made as Latin-1 compares equal, but is no ASCII.
    assert type(result) is str
    assert result.isascii() == expected.isascii(), (result, expected)


@pytest.mark.parametrize("code", range(128), ids=lambda code: f"{code:#04x}")
def test_every_ascii_character_in_every_place(code):
    for place in PLACES:
        assert_canonical(place.format(*[chr(code)] * place.count("{}")))


@given(st.text())
def test_any_text(text):
    assert_canonical(text)


@given(st.text(st.sampled_from(" \t\n\x0b\x0c\r\x1c\x1d\x1e\x1f\x85\xa0\u2000\u3000AbZ\u0130\u00c9")))
def test_texts_of_blanks_and_capitals(text):
    assert_canonical(text)


@given(st.text(st.characters(max_codepoint=127)))
def test_non_str_values_use_their_str(text):
    class Shown:
        def __str__(self):
            return text

    expected = text.strip().lower()
    assert nfs(Shown()) == nfs([Shown()]) == [expected]
    assert nlv(Shown()) == nlv({"model": Shown()}) == expected



@pytest.mark.parametrize("name", model.DEFAULT_ALLOWED)
def test_texts_one_character_away_from_a_default_name(name):
    # Texts that are, or nearly are, a default name in capitals and blanks:
    # each must give its own text, whichever character stands in any place.
    for index in range(len(name) + 1):
        for code in range(128):
            for variant in (name[:index] + chr(code) + name[index + 1:],
                            name[:index] + chr(code) + name[index:]):
                text = " " + variant.upper()
                expected = text.strip().lower()
                assert nlv(text) == expected, repr(text)
                assert nfs([text]) == [expected], repr(text)


def test_short_texts_met_again_give_their_own_form():
    # The forms of short texts are kept for the next call that needs them.
    # Texts whose characters differ only by trailing NULs, and enough others
    # to meet in the same place of that store, must each come back as their
    # own form, the first time and every time after.
    texts = ["AB" + "\x00" * n for n in range(15)]
    texts += [f" Tx{i} " for i in range(200)] + ["Q" * n for n in range(1, 18)]
    for _ in range(3):
        for text in texts:
            got = nlv(text)
            assert got == text.strip().lower() and type(got) is str, repr(text)


def test_a_kept_form_is_not_changed_by_the_caller_extending_it():
    held = nlv("NegLog ")
    held += "!"  # may extend a str in place when nothing else holds it
    assert held == "neglog!"
    assert nlv("NegLog ") == "neglog"


# --- Latin-1 text, and text of more bytes a character -------------------------------

# A character of each width beside the one tested: Latin-1 above ASCII (with
# a capital), two bytes and four bytes a character.
COMPANIONS = ["\u00e9", "\u00c9", "\u00ff", "\u0130", "\u2000", "\U0001f600"]


@pytest.mark.parametrize("code", range(256), ids=lambda code: f"{code:#04x}")
def test_every_latin1_character_beside_every_width(code):
    # Each Latin-1 character alone, in every place, and beside characters
    # that make the text Latin-1, two or four bytes a character: its lower
    # case and its stripping agree with str's, and the result has the kind
    # str's has (a str of another kind compares unequal).
    char = chr(code)
    assert_canonical(char)
    for place in PLACES:
        for companion in COMPANIONS:
            assert_canonical(place.format(*[char] * place.count("{}")) + companion)
            assert_canonical(companion + place.format(*[char] * place.count("{}")))


@pytest.mark.parametrize("blank", ["\x85", "\xa0", " ", "\u2000", "\u3000"])
def test_blanks_beyond_ascii_leave_the_text_of_their_kind(blank):
    # Stripping a Latin-1 or wider blank may leave ASCII text (a short text's
    # form, a default name, a long text), Latin-1 text or nothing.
    for core in ["Gaussian", "NegativeBinomial", "A" * 40, "Poiss\u00f3n", "\u00c0" * 20, "",
                 "\u0130x", "x\u2028"]:
        for text in (blank + core, core + blank, blank + core + blank, blank * 3 + core):
            assert_canonical(text)


latin1_texts = st.text(
    st.sampled_from(" \t\x1f\x85\xa0AZaz\u00b5\u00c0\u00d6\u00d7\u00de\u00df\u00e0\u00f7\u00feÿ"),
    max_size=40,
)


@given(latin1_texts)
def test_latin1_texts(text):
    assert_canonical(text)


# --- ASCII text of 16 to 32 characters, kept in the form cache -----------------------


@pytest.mark.parametrize("length", range(14, 35))
def test_every_length_around_the_cache_of_longer_texts(length):
    # A capital, or a blank, at each position of texts of every length
    # around 16 and 32, whose forms the cache keeps.
    base = "abcdefghijklmnopqrstuvwxyz0123456789"[:length]
    for index in range(length):
        for char in "AZ@[ \t":
            assert_canonical(base[:index] + char + base[index + 1:])
    assert_canonical(base.upper())
    assert_canonical("  " + base.upper() + " ")


def test_longer_texts_that_share_a_place_in_the_cache_give_their_own_forms():
    # Texts of 16 to 32 characters that differ in a few bytes only (the
    # middle of the text, trailing NULs, the case of one letter), and many
    # others that fill the cache, met again and again in turns: each gives
    # its own form every time.
    texts = []
    for length in (16, 17, 24, 25, 31, 32):
        for middle in ("q", "Q", "r", "\x00", "~"):
            base = ["p"] * length
            base[length // 2] = middle
            texts.append("".join(base))
        texts.append("N" * (length - 1) + "\x00")
        texts.append("N" * length)
    texts += [f"Long Family Name {i:04}" for i in range(300)]
    for _ in range(3):
        for text in texts:
            got = nlv(text)
            assert got == text.lower() and type(got) is str, repr(text)
            assert nfs([text]) == [text.lower()], repr(text)


def test_a_kept_longer_form_is_not_changed_by_the_caller_extending_it():
    held = nlv("NegativeBinomial")
    held += "!"  # may extend a str in place when nothing else holds it
    assert held == "negativebinomial!"
    assert nlv("NegativeBinomial") == "negativebinomial"
    own = "negativebinomial" + "x" * 4
    assert nlv(own) == own


# --- str subclasses --------------------------------------------------------------------


def assert_subclass_canonical(value):
    expected = model.canonical(value)
    results = [nlv(value), nlv({"model": value}), nfs(value)[0], nfs([value])[0]]
    assert results == [expected] * 4, repr(value)
    for result in results:
        assert_same_str(result, expected)


SUBCLASS_TEXTS = ["Gaussian", " LogLogisticSurv", "NegativeBinomial", " " + "Ab" * 20 + " ",
                  "poisson", "x" * 20, "x" * 40, "", "   ", "Poiss\u00f3n", "\xa0Gaussian",
                  "\u00c0\u00e9", "\u0130stanbul", " \u2000Gamma\u3000 ", "\U0001f600A"]


@pytest.mark.parametrize("text", SUBCLASS_TEXTS)
def test_str_subclass_without_str_of_its_own_has_the_form_of_its_text(text):
    # Its own strip and lower are never called (helpers.Shouty raises in
    # them): str() of it is an exact str, whose methods are str's.
    assert_subclass_canonical(helpers.Shouty(text))

    class Deeper(helpers.Shouty):
        pass

    assert_subclass_canonical(Deeper(text))

    class TakesStrsOwn(str):
        __str__ = str.__str__

    assert_subclass_canonical(TakesStrsOwn(text))


@pytest.mark.parametrize("text", SUBCLASS_TEXTS)
def test_str_subclass_str_of_its_own_decides_the_text(text):
    # Defined in the class, or in a base, or assigned to the class after
    # instances were made: str() of the value is what it returns.
    class Own(str):
        def __str__(self):
            return " Made BY str " + text

    assert_subclass_canonical(Own(text))

    class Inherits(Own):
        pass

    assert_subclass_canonical(Inherits(text))

    class Later(str):
        pass

    value = Later(text)
    assert_subclass_canonical(value)
    Later.__str__ = lambda self: "  Assigned " + text
    assert_subclass_canonical(value)
    del Later.__str__
    assert_subclass_canonical(value)


@given(st.text(max_size=40) | latin1_texts)
def test_str_subclasses_of_any_text(text):
    assert_subclass_canonical(helpers.Shouty(text))


def test_str_of_a_subclass_changed_by_an_earlier_item_is_read_at_its_turn():
    # An item's str() gives the class of a later item a __str__ of its own,
    # then takes it away again: each item's form follows its class as it
    # stands when the item's turn comes, as in the model.
    class Later(str):
        pass

    class Changer:
        def __init__(self, change):
            self.change = change

        def __str__(self):
            self.change()
            return "Changer"

    def give():
        Later.__str__ = lambda self: " GIVEN "

    def take():
        del Later.__str__

    family = [Later("First"), Changer(give), Later("Second"), Changer(take), Later("Third")]
    expected = model.normalize_family_spec(family)
    assert expected == ["first", "changer", "given", "changer", "third"]
    assert nfs(family) == expected
    assert nfs(tuple(family)) == expected


# --- one value against the default allow-list -----------------------------------------


def assert_enforced_as_model(value):
    # The default allow-list and an explicit one: the same result (exact str
    # only) or the same refusal as the model's.
    for options in ({}, {"allowed": ["cauchy", *model.DEFAULT_ALLOWED[:3], "loglogisticsurv"]}):
        got = outcome(enforce, {"family": value}, **options)
        assert got == outcome(model.enforce_allowed_family, {"family": value}, error=SafetyError, **options)
        if got[0] == "ok":
            assert all(type(name) is str for name in got[1]), got


# Texts of one character more than a short text, the blank at either end, both
# ends or inside; of default names and of others, and blanks only.
ONE_MORE_THAN_SHORT = [" LogLogisticSurv", "LogLogisticSurv ", "\tloglogisticsurv", "loglogisticsurv\x1c",
                       " " * 16, "\x0b" * 15 + "T", " LogLogistic Sur", "Log LogisticSurv", "  Gaussian      ",
                       " CAUCHY ABCDEFGH", "\x1fNegBinomial1234", " " + "G" * 15, "NegativeBinomial"]


@pytest.mark.parametrize("text", ONE_MORE_THAN_SHORT, ids=repr)
def test_texts_one_longer_than_a_short_text_have_the_models_outcome(text):
    assert len(text) == 16
    assert_canonical(text)
    assert_enforced_as_model(text)
    assert_enforced_as_model([text, "Gaussian", text])
    assert_enforced_as_model({text})


@pytest.mark.parametrize("text", SUBCLASS_TEXTS + ["LogLogisticSurv", "Cauchy", "T", "\x1f"])
def test_str_subclasses_alone_against_the_allow_lists(text):
    # Without a str() of its own the value's hooks never run (Shouty raises in
    # strip and lower; NoHooks in __eq__ and __hash__); with one, it decides
    # the text, as it does when assigned to the class after the value was
    # made.
    class NoHooks(helpers.Shouty):
        def __eq__(self, other):
            raise AssertionError("str subclass __eq__ must not be called")

        def __hash__(self):
            raise AssertionError("str subclass __hash__ must not be called")

    class Own(str):
        def __str__(self):
            return " GAMMA " if text.strip() else "\tWeird " + text

    for value in (helpers.Shouty(text), NoHooks(text), Own(text)):
        assert_enforced_as_model(value)
    assert nfs(NoHooks(text)) == [text.strip().lower()]

    class Later(str):
        pass

    value = Later(text)
    assert_enforced_as_model(value)
    Later.__str__ = lambda self: " Poisson "
    assert enforce({"family": value}) == ("poisson",)
    assert nfs(value) == ["poisson"]
    del Later.__str__
    assert_enforced_as_model(value)


@given(st.text(st.sampled_from(" \t\x1cAbgGaussiNnLoPp\xe9\u3000"), min_size=13, max_size=18))
def test_texts_around_the_short_length_against_the_allow_lists(text):
    assert_enforced_as_model(text)
    assert_enforced_as_model(helpers.Shouty(text))
