"""Loops made only of C calls: a body of the module, a slot of the caller's
object (or a rebound module name) whose callable enters a body again, and so
on, with no Python frame in between. Each must end in RecursionError, with the
traceback entries of the function it runs through, and leave the interpreter
usable. Each loop runs in a fresh interpreter, so a crash fails its own row.
"""

import functools
import resource
import subprocess
import sys
from pathlib import Path

import pytest

from helpers import SANITIZED
from programs import c_recursion

PROGRAM = Path(c_recursion.__file__)

# From 3.12 the interpreter limits C recursion by a count of levels, sized for
# the stack of an ordinary build. AddressSanitizer's redzones make every C
# frame several times larger, so under `make sanitize` those levels need more
# than the usual 8 MiB of stack before the count runs out.


def stack_for_instrumented_frames():
    if SANITIZED and sys.version_info >= (3, 12):
        _, hard = resource.getrlimit(resource.RLIMIT_STACK)
        wanted = 1 << 30
        if hard != resource.RLIM_INFINITY:
            wanted = min(wanted, hard)
        resource.setrlimit(resource.RLIMIT_STACK, (wanted, hard))


@pytest.mark.subprocess
@pytest.mark.parametrize("stack", [None, 4096], ids=["main thread", "thread of 4 MiB"])
@pytest.mark.parametrize("road", c_recursion.ROADS)
def test_loop_through_c_calls_ends_in_recursion_error(road, stack):
    # Not isolated: PYTHONMALLOC (malloc under the sanitizer) must reach it.
    # Warnings are errors: a road that leans on deprecated behaviour (a bare
    # functools.partial as a slot method, say) fails here, not some day. A
    # thread's stack may hold fewer levels than the interpreter's count
    # allows (10000 C levels on 3.13).
    extra = [] if stack is None else [str(stack)]
    proc = subprocess.run([sys.executable, "-s", "-W", "error", str(PROGRAM), road, *extra],
                          capture_output=True, text=True, timeout=120,
                          preexec_fn=stack_for_instrumented_frames)
    assert proc.returncode == 0, f"exit status {proc.returncode}\n{proc.stdout}\n{proc.stderr}"
    expected_entries, all_entries = map(int, proc.stdout.rsplit(maxsplit=2)[1:])
    # One entry per level of the expected function; the loop went deep.
    assert expected_entries > 100, proc.stdout
    assert all_entries >= expected_entries


class Bottom:
    """The innermost item of a nesting of lists: its repr runs `call()`."""

    def __init__(self, call):
        self.call = call

    def __repr__(self):
        self.call()
        return ""


def succeeds(call):
    try:
        call()
    except RecursionError:
        return False
    return True


def deepest_by(nest, call):
    """The greatest n at which `nest(n, call)` still succeeds, the first
    failure found by doubling, then bisected."""
    high = 64
    while succeeds(lambda: nest(high, call)):
        assert high < 1 << 20, "no depth fails"
        high *= 2
    low = 0
    while low < high:
        middle = (low + high + 1) // 2
        if succeeds(lambda: nest(middle, call)):
            low = middle
        else:
            high = middle - 1
    return low


def python_frames(n, call):
    """`call()` under n Python frames."""
    return python_frames(n - 1, call) if n else call()


def c_calls(n, call):
    """`call()` under n C calls that each take a level (the repr of each of
    n nested lists), and a constant few more for the innermost repr."""
    nested = Bottom(call)
    for _ in range(n):
        nested = [nested]
    repr(nested)


# Up to 3.11 Python frames and C calls (Py_EnterRecursiveCall) count against
# the one limit of sys.getrecursionlimit(), so either kind of nesting measures
# the levels a call takes. From 3.12 C calls count against a separate C limit
# (1500 on 3.12, 10000 on 3.13) that Python frames do not touch: there only a
# nesting of C calls can show them. From 3.14 the interpreter keeps no count of
# C levels at all: it bounds C recursion by the stack pointer, so the depth a
# nesting reaches tells how many bytes of stack its frames take, not which
# calls take a level, and the levels cannot be seen.
NESTINGS = [c_calls] + [python_frames] * (sys.version_info < (3, 12))
COUNTS_C_LEVELS = sys.version_info < (3, 14)


class Named(str):
    """A str subclass with a str() of its own: normalising it runs Python
    code."""

    def __str__(self):
        return str.__str__(self)


class Plain(str):
    """A str subclass whose str() is str's own, a copy of its characters:
    normalising it runs none."""


@pytest.mark.skipif(not COUNTS_C_LEVELS, reason="C recursion is bounded by the stack pointer, "
                    "with no count of levels to observe")
@pytest.mark.parametrize("nest", NESTINGS, ids=lambda nest: nest.__name__)
@pytest.mark.parametrize("family", [["Gaussian"], "Gaussian", ("Gaussian", None), [Named("Gaussian")],
                                    [Plain("Gaussian")], Plain("Gaussian")],
                         ids=["list", "one name", "tuple", "list of a str subclass", "list of a plain str subclass",
                              "a plain str subclass"])
def test_levels_are_taken_where_python_code_may_run(family, nest):
    """A call takes a level of the recursion limit when it may run Python code
    (a loop through it can only pass there), and no other. The normaliser
    takes one when it meets a value whose canonical form may run code (here a
    str subclass with a str() of its own in a list) and none for an exact str,
    a str subclass whose str() is str's own, or an exact list or tuple of
    those and None, also when enforce_allowed_family runs it
    without a call; enforce_allowed_family takes one before it runs any caller
    code: such a normalising, or a rebound normaliser, here a wrapper of the
    module's own."""
    from ostrel.safety import family as fm

    normaliser = fm._normalize_family_spec
    alone = deepest_by(nest, lambda: normaliser(family))
    direct = deepest_by(nest, lambda: fm.enforce_allowed_family({"family": family}))
    vars(fm)["_normalize_family_spec"] = functools.partial(normaliser)
    try:
        called = deepest_by(nest, lambda: fm.enforce_allowed_family({"family": family}))
    finally:
        vars(fm)["_normalize_family_spec"] = normaliser
    runs_code = not isinstance(family, str) and any(type(item) is Named for item in family)
    assert (direct, called) == (alone - runs_code, alone - 1)
