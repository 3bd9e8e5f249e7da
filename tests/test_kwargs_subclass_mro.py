"""Whether a refused `kwargs` is a dict subclass, and so gets the note, is
decided by the whole method resolution order its type reports."""

import pytest

from ostrel.safety import family as family_module

enforce = family_module.enforce_allowed_family


def refusal(value):
    with pytest.raises(TypeError) as info:
        enforce(value)
    return str(info.value)


def head(type_name):
    return f"Argument 'kwargs' has incorrect type (expected dict, got {type_name})"


class Plain(dict):
    pass


def mro_meta(*tail):
    """A metaclass whose mro() is the class followed by `tail`."""
    return type("Meta", (type,), {"mro": lambda cls: (cls, *tail)})


@pytest.fixture(scope="module")
def note():
    text = refusal(Plain())
    assert text.startswith(head("Plain") + ". ")
    return text[len(head("Plain") + ". "):]


@pytest.mark.parametrize(
    "mro_tail, noted",
    [
        ((dict,), True),  # dict is the last entry; object is missing
        ((dict, object), True),
        ((object,), False),  # a dict base that the MRO does not list
    ],
    ids=["D, dict", "D, dict, object", "D, object"],
)
def test_note_follows_the_reported_mro(note, mro_tail, noted):
    D = mro_meta(*mro_tail)("D", (dict,), {"__slots__": ()})
    assert D.__mro__ == (D, *mro_tail)
    want = head("D") + (". " + note if noted else "")
    assert refusal(D()) == want
