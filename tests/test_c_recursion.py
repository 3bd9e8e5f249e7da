"""Loops made only of C calls: a body of the module, a slot of the caller's
object (or a rebound module name) whose callable enters a body again, and so
on, with no Python frame in between. Each must end in RecursionError, with the
traceback entries of the function it runs through, and leave the interpreter
usable. Each loop runs in a fresh interpreter, so a crash fails its own row.
"""

import functools
import subprocess
import sys
from pathlib import Path

import pytest

from programs import c_recursion

PROGRAM = Path(c_recursion.__file__)


@pytest.mark.subprocess
@pytest.mark.parametrize("road", c_recursion.ROADS)
def test_loop_through_c_calls_ends_in_recursion_error(road):
    # Not isolated: PYTHONMALLOC (malloc under the sanitizer) must reach it.
    proc = subprocess.run([sys.executable, "-s", str(PROGRAM), road],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, f"exit status {proc.returncode}\n{proc.stdout}\n{proc.stderr}"
    expected_entries, all_entries = map(int, proc.stdout.rsplit(maxsplit=2)[1:])
    # One entry per level of the expected function; the loop went deep.
    assert expected_entries > 100, proc.stdout
    assert all_entries >= expected_entries


def deepest(call):
    """The greatest Python recursion depth at which `call()` still succeeds."""

    def at(n):
        return at(n - 1) if n else call()

    low, high = 0, sys.getrecursionlimit()
    while low < high:
        middle = (low + high + 1) // 2
        try:
            at(middle)
        except RecursionError:
            high = middle - 1
        else:
            low = middle
    return low


@pytest.mark.parametrize("family", [["Gaussian"], "Gaussian"], ids=["list", "one name"])
def test_own_normaliser_counts_as_one_level(family):
    """enforce_allowed_family runs its own normaliser without a call; it must
    still take the level that a call to it would take, as one through a
    wrapper does."""
    from ostrel.safety import family as fm

    normaliser = fm._normalize_family_spec
    alone = deepest(lambda: normaliser(["x"]))
    direct = deepest(lambda: fm.enforce_allowed_family({"family": family}))
    vars(fm)["_normalize_family_spec"] = functools.partial(normaliser)
    try:
        called = deepest(lambda: fm.enforce_allowed_family({"family": family}))
    finally:
        vars(fm)["_normalize_family_spec"] = normaliser
    assert (direct, called) == (alone - 1, alone - 1)
