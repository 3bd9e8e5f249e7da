"""Exact ASCII str is stripped and lowered eight bytes at a time: every
character must be judged the same wherever it falls within a word, at the
edges of words and of the text, and in texts far longer than a word.

The reference is str.strip().lower() itself."""

import pytest
from hypothesis import given, strategies as st

import model
from ostrel.safety import family as family_module

nfs = family_module._normalize_family_spec
nlv = family_module._normalize_link_value
enforce = family_module.enforce_allowed_family
DEFAULTS = enforce.__kwdefaults__["allowed"]

ASCII_BLANKS = " \t\n\x0b\x0c\r\x1c\x1d\x1e\x1f"
# The neighbours of the ranges that are tested word-wise: blanks 0x09-0x0D,
# 0x1C-0x20; capitals 0x41-0x5A.
EDGES = "\x00\x08\x0e\x1b\x21@[`{\x7f"


def canonical_mismatches(texts):
    wrong = []
    for text in texts:
        expected = text.strip().lower()
        for got in (nlv(text), nfs([text])[0]):
            if got != expected or type(got) is not str:
                wrong.append((text, got, expected))
    return wrong


@pytest.mark.parametrize("code", range(128), ids=lambda code: f"{code:#04x}")
def test_a_character_at_every_offset_of_the_first_words(code):
    c = chr(code)
    texts = []
    for offset in range(41):
        for tail in (0, 1, 7, 8, 9, 23):
            texts += [
                " " * offset + c + " " * tail,          # strip scans from both ends
                "\x1f" * offset + c + "\t" * tail,
                "x" * offset + c + "y" * tail,          # the capital scan and the lowering
                "Q" * offset + c + "q" * tail,
                " " + "a" * offset + c + "Z" * tail + "\r",
                c * offset + "m" + c * tail,
            ]
    assert canonical_mismatches(texts) == []


def runs(alphabet):
    return st.lists(st.tuples(st.sampled_from(alphabet), st.integers(0, 19)), max_size=8).map(
        lambda parts: "".join(ch * n for ch, n in parts))


@given(runs(ASCII_BLANKS + EDGES + "AZazMm09_-"))
def test_texts_of_runs_across_word_boundaries(text):
    assert canonical_mismatches([text]) == []


@given(st.text(st.characters(max_codepoint=127), max_size=300))
def test_any_ascii_text(text):
    assert canonical_mismatches([text]) == []


@pytest.mark.parametrize("pad", [0, 1, 7, 8, 9, 31, 32, 33, 65_535, 65_536, 65_537])
@pytest.mark.parametrize("blank", ["\t", " ", "\x1c", "\r"])
def test_long_texts_with_blanks_at_word_boundaries(pad, blank):
    core = "Ab" * 50_001 + "C"
    texts = [
        blank * pad + core + blank * (pad + 3),
        blank * (pad + 5) + core.lower() + blank * pad,
        blank * pad + "x" + blank * pad,
        blank * (pad + 1_000_000),
        core,
    ]
    assert canonical_mismatches(texts) == []
    assert enforce({"family": texts[0]}, allowed=[texts[1].upper()]) == (core.lower(),)


def test_a_long_canonical_text_is_returned_as_itself():
    text = "g" * 1_000_003
    assert nlv(text) is text
    # One blank more at either end, or one capital anywhere, makes a new text.
    for changed in (text + " ", " " + text, text[:999_999] + "G" + text[1_000_000:]):
        got = nlv(changed)
        assert got == changed.strip().lower() and got is not changed


@pytest.mark.parametrize("index", range(len(model.DEFAULT_ALLOWED)))
def test_a_default_name_in_long_blanks_is_the_default_name_object(index):
    name = DEFAULTS[index]
    text = " " * 40 + name.upper() + "\t" * 17
    assert nlv(text) is name
    assert nfs([text])[0] is name
