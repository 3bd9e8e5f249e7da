"""A docstring is made on its first read; a change made before that read must
win over the built-in text. Each case needs function objects whose docstring
nobody has read yet, so it runs in a fresh interpreter."""

import subprocess
import sys
from pathlib import Path

import pytest

PROGRAM = Path(__file__).resolve().parent / "programs" / "doc_before_first_read.py"
FUNCTIONS = ["_normalize_family_spec", "_normalize_link_value", "enforce_allowed_family"]


@pytest.mark.subprocess
@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize(
    "attribute, action, reads",
    [
        ("__doc__", "assign", "assigned"),
        ("func_doc", "assign", "assigned"),
        ("__doc__", "delete", "None"),
        ("func_doc", "delete", "None"),
    ],
)
def test_change_before_first_read_sticks(tmp_path, function, attribute, action, reads):
    proc = subprocess.run(
        [sys.executable, "-I", str(PROGRAM), function, attribute, action],
        cwd=tmp_path, capture_output=True, text=True, timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [reads, reads]
