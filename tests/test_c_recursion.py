"""Loops made only of C calls: a body of the module, a slot of the caller's
object (or a rebound module name) whose callable enters a body again, and so
on, with no Python frame in between. Each must end in RecursionError, with the
traceback entries of the function it runs through, and leave the interpreter
usable. Each loop runs in a fresh interpreter, so a crash fails its own row.
"""

import subprocess
import sys
from pathlib import Path

import pytest

from programs import c_recursion

PROGRAM = Path(c_recursion.__file__)


@pytest.mark.subprocess
@pytest.mark.parametrize("road", c_recursion.ROADS)
def test_loop_through_c_calls_ends_in_recursion_error(road):
    proc = subprocess.run([sys.executable, "-I", str(PROGRAM), road],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, f"exit status {proc.returncode}\n{proc.stdout}\n{proc.stderr}"
    expected_entries, all_entries = map(int, proc.stdout.rsplit(maxsplit=2)[1:])
    # One entry per level of the expected function; the loop went deep.
    assert expected_entries > 100, proc.stdout
    assert all_entries >= expected_entries
