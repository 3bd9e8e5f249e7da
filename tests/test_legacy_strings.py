"""Texts made through the interpreter's old wide-character API.

A C extension can still make a str that is not compact and is not ready
until it is first used (PyUnicode_FromUnicode(NULL, size), then filled in
place). Such a text is an exact str like any other: as a value or as a
keyword name it gives what the same text made the ordinary way gives.
"""

import ctypes
import sys
import types
import warnings

import pytest

if sys.version_info >= (3, 12):
    pytest.skip("3.12 removed legacy (not yet ready) str objects and PyUnicode_FromUnicode",
                allow_module_level=True)

from ostrel.safety.family import (
    _normalize_family_spec as nfs,
    _normalize_link_value as nlv,
    enforce_allowed_family as eaf,
)
from helpers import outcome, yields

_new = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.c_void_p, ctypes.c_ssize_t)(
    ("PyUnicode_FromUnicode", ctypes.pythonapi))
_buffer = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.py_object)(
    ("PyUnicode_AsUnicode", ctypes.pythonapi))


def legacy(text):
    """`text` as a new legacy str, not yet ready."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        made = _new(None, len(text))
    (ctypes.c_wchar * len(text)).from_address(_buffer(made))[:] = text
    return made


def test_a_legacy_text_starts_not_ready():
    # PyASCIIObject.state.ready is bit 7 of the state byte, after the
    # refcount, type, length and hash words.
    made = legacy("Gaussian")
    state = ctypes.c_uint8.from_address(id(made) + 4 * ctypes.sizeof(ctypes.c_ssize_t)).value
    assert not state & 0x80
    assert made == "Gaussian" and type(made) is str


TEXTS = [" Gaussian ", "poisson", "NegLog", "\u00c9T\u00c9 ", " \u0130x", "\u2028sn"]
CALLS = [
    ("family", lambda t: nfs(t)),
    ("family-list", lambda t: nfs([t, None])),
    ("link", lambda t: nlv(t)),
    ("link-dict", lambda t: nlv({"model": t})),
    ("enforce", lambda t: eaf({"family": t})),
    ("enforce-allowed", lambda t: eaf({"family": "x"}, allowed=[t, "X"])),
]


@pytest.mark.parametrize("call", [c for _, c in CALLS], ids=[n for n, _ in CALLS])
@pytest.mark.parametrize("text", TEXTS)
def test_a_legacy_value_gives_what_the_same_text_gives(call, text):
    assert outcome(call, legacy(text)) == outcome(call, text)


KEYWORD_CALLS = [
    ("match", lambda k: nfs(**{k: " X"})),
    ("multiple", lambda k: nfs(1, **{k: " X"})),
    ("second-parameter", lambda k: eaf({"family": "x"}, **{k: ["X"]})),
    ("kwargs", lambda k: eaf(**{k: {"family": "T"}})),
]


@pytest.mark.parametrize("call", [c for _, c in KEYWORD_CALLS], ids=[n for n, _ in KEYWORD_CALLS])
@pytest.mark.parametrize("name", ["family", "allowed", "kwargs", "famil\u00ff", "link_val", "f"])
def test_a_legacy_keyword_binds_as_the_same_text_does(call, name):
    assert outcome(call, legacy(name)) == outcome(call, name)


_vectorcall_method = ctypes.PYFUNCTYPE(
    ctypes.py_object, ctypes.py_object, ctypes.c_void_p, ctypes.c_size_t, ctypes.py_object,
)(("PyObject_VectorcallMethod", ctypes.pythonapi))


@pytest.mark.parametrize("name", ["family", "other"])
def test_a_keyword_name_not_yet_ready_binds_as_the_same_text_does(name):
    # A keyword-name tuple handed on as it is: the name is still not ready.
    def call(keyword):
        holder = types.SimpleNamespace(target=nfs)
        array = (ctypes.py_object * 2)(holder, " X")
        return _vectorcall_method("target", ctypes.addressof(array), 1, (keyword,))

    assert outcome(call, legacy(name)) == outcome(call, name)


# Many names, so that the message sorts and joins a long list. A legacy text
# made ready is ASCII but not compact: its characters live apart from it.
MANY = [f"zeta{i:03d}" for i in range(100)]


def ready(text):
    text.isascii()
    return text


MANY_CALLS = [
    ("refused", lambda names: eaf({"family": names})),
    ("refused-ready", lambda names: eaf({"family": [yields(ready(n)) for n in names]})),
    ("refused-not-ready", lambda names: eaf({"family": [yields(n) for n in names]})),
    ("allowed", lambda names: eaf({"family": "x"}, allowed=names)),
    ("allowed-ready", lambda names: eaf({"family": "x"}, allowed=[yields(ready(n)) for n in names])),
    ("allowed-set", lambda names: eaf({"family": "x"}, allowed={yields(n) for n in names})),
]


@pytest.mark.parametrize("call", [c for _, c in MANY_CALLS], ids=[n for n, _ in MANY_CALLS])
@pytest.mark.parametrize("legacy_count", [1, 50, 100])
def test_legacy_texts_among_many_names_give_what_the_same_texts_give(call, legacy_count):
    names = [legacy(name) if i < legacy_count else name for i, name in enumerate(MANY)]
    assert outcome(call, names) == outcome(call, MANY)
