"""The canonical form equals str(x).strip().lower() for every text, whichever
function applies it and whether or not the text is ASCII."""

import pytest
from hypothesis import given, strategies as st

import model
from ostrel.safety import family as family_module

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
        assert type(result) is str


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
