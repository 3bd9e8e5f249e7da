"""Support code shared by the tests, hostile.py, call_roads.py and the
programs in tests/programs: the module's names, the walk of a traceback and
the entries the module adds to it, the one-entry assertion, the caller's
objects that many tests use, and the leak check.

It imports neither the module under test nor pytest nor hypothesis: a program
imports it before it loads the module (some while they replace what the
module imports), and some programs run in interpreters that have neither. A
program puts this directory on sys.path itself:
``sys.path.insert(0, str(Path(__file__).resolve().parents[1]))``.
"""

import gc
import os
import sys
import time

MODULE_NAME = "ostrel.safety.family"
# The file name that the module's code objects and traceback entries carry.
MODULE_FILE = "install/ostrel/safety/family"
# The code name of the entry that a failing execution of the module adds.
INIT_ENTRY = f"init {MODULE_NAME}"
# Whether the module is the AddressSanitizer build, whose C frames are several
# times larger: `make sanitize` preloads the sanitizer's runtime, and so does
# the fuzz harness (atheris's asan_with_fuzzer.so).
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")


def entry_name(function_name):
    """The code name of the traceback entries that a call of the module's
    function `function_name` adds."""
    return f"{MODULE_NAME}.{function_name}"


# --- tracebacks -----------------------------------------------------------------


def traceback_entries(exc):
    """The entries of the traceback of `exc`, outermost first."""
    entries, tb = [], exc.__traceback__
    while tb is not None:
        entries.append(tb)
        tb = tb.tb_next
    return entries


def innermost(exc):
    """The innermost entry of the traceback of `exc`."""
    return traceback_entries(exc)[-1]


def frames(exc):
    """The frames of the traceback of `exc`, outermost first."""
    return [tb.tb_frame for tb in traceback_entries(exc)]


def module_entries(exc):
    """The traceback entries of `exc` that the module added, outermost first."""
    return [tb for tb in traceback_entries(exc) if tb.tb_frame.f_code.co_filename == MODULE_FILE]


def module_entry_names(exc):
    """The code names of the entries that the module added to `exc`'s traceback."""
    return [tb.tb_frame.f_code.co_name for tb in module_entries(exc)]


def assert_one_entry(exc, name, namespace=None, at=None):
    """`exc` carries exactly one traceback entry of the module, whose code name
    is `name` (entry_name(function) for a call, INIT_ENTRY for the execution);
    with `namespace`, its frame's globals are that dict; with `at`, it is the
    entry at that index of the whole traceback (1: right below the caller's
    own frame, -1: the innermost). Returns the entry."""
    entries = module_entries(exc)
    assert [tb.tb_frame.f_code.co_name for tb in entries] == [name], (entries, exc)
    entry = entries[0]
    if namespace is not None:
        assert entry.tb_frame.f_globals is namespace
    if at is not None:
        assert traceback_entries(exc)[at] is entry, (at, frames(exc))
    return entry


def raises(exc_type, call, *args):
    """What `call(*args)` raises, which must be an `exc_type`."""
    try:
        call(*args)
    except exc_type as exc:
        return exc
    raise AssertionError(f"{call} did not raise {exc_type.__name__}")


def interpreter_text(exc_type, call, *args):
    """The interpreter's own text for a fault: the message of the `exc_type`
    that `call(*args)` raises, where `call` is the plain-Python operation
    (builtin, method or statement) that meets the same fault on the same
    object as the module does. The texts change between interpreter versions;
    the module passes on whichever this interpreter makes."""
    return str(raises(exc_type, call, *args))


def exception_chain(exc):
    """`exc` and the exceptions it was raised from or during, each once."""
    chain, seen = [], set()
    while exc is not None and id(exc) not in seen:
        seen.add(id(exc))
        chain.append(exc)
        exc = exc.__cause__ or exc.__context__
    return chain


def outcome(call, *args, **kwargs):
    """('ok', result) or ('raised', type, message): comparable across implementations."""
    try:
        return ("ok", call(*args, **kwargs))
    except Exception as exc:  # noqa: BLE001 - the outcome is what is compared
        return ("raised", type(exc), str(exc))


def descend(levels):
    """Recurses `levels` Python frames deep: a RecursionError unless that much
    of the interpreter's depth is left."""
    def down(n):
        return down(n - 1) if n else 0
    return down(levels)


# --- the caller's objects ---------------------------------------------------------


class Boom(Exception):
    pass


class Other(Exception):
    """An exception class that stands in for SafetyError."""


class NotAnException(Exception):
    """A class whose call returns no exception."""

    def __new__(cls, *args):
        return 42


class EqRaises(str):
    """A str subclass that hashes as str does and whose equality raises."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        raise Boom("eq")


class Text:
    """An item whose __str__ returns a fixed object."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


class Raising:
    """An item whose __str__ raises a new error made by `make_error`."""

    def __init__(self, make_error):
        self.make_error = make_error

    def __str__(self):
        raise self.make_error()


class Yielding(Text):
    """An item whose __str__ gives other threads a turn first."""

    def __str__(self):
        time.sleep(0)
        return self.text


class _Lowered(str):
    """What str() of a yields() item gives: its strip keeps it, its lower
    gives `result`."""

    def strip(self):
        return self

    def lower(self):
        return self.result


def yields(result):
    """An item whose canonical form is `result`, whatever object that is."""
    text = _Lowered("item")
    text.result = result
    return Text(text)


def fresh(text):
    """The same text in a new str object, not interned and not hashed yet (a
    text of one character may come back as the interpreter's shared one)."""
    return (text + " ")[:-1]


# --- references and memory -------------------------------------------------------


def refcounts(objects):
    return [sys.getrefcount(o) for o in objects]


def assert_no_leak(once, watched, rounds=2000):
    """Run `once` many times: the watched objects' reference counts and the
    interpreter's allocated blocks must end where they started."""
    for _ in range(50):
        once()
    gc.collect()
    before = refcounts(watched)
    blocks = sys.getallocatedblocks()
    for _ in range(rounds):
        once()
    gc.collect()
    grown = sys.getallocatedblocks() - blocks
    assert refcounts(watched) == before
    assert grown < 200
