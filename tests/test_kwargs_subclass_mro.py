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


def lying_about_its_mro(*tail):
    """An instance of a dict subclass D whose type then reports the MRO
    (D, *tail). The instance is made while D's MRO is still its own: a debug
    interpreter's dict constructor asserts that the type derives from dict by
    its MRO."""
    reported = []
    Meta = type("Meta", (type,), {"mro": lambda cls: (cls, *reported) if reported else type.mro(cls)})
    D = Meta("D", (dict,), {"__slots__": ()})
    instance = D()
    reported.extend(tail)
    D.__bases__ = D.__bases__  # the MRO is computed again
    return D, instance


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
    D, instance = lying_about_its_mro(*mro_tail)
    assert D.__mro__ == (D, *mro_tail)
    want = head("D") + (". " + note if noted else "")
    assert refusal(instance) == want
