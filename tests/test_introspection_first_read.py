"""A function's code object and its annotations are made on their first read;
what that read gives, and what an assignment made before it gives, must be
what the function had from the start. Each case needs function objects whose
code object and annotations nobody has read yet, so it runs in a fresh
interpreter."""

import subprocess
import sys
from pathlib import Path

import pytest

from helpers import FUNCTION_FACTS

PROGRAM = Path(__file__).resolve().parent / "programs" / "introspection_before_first_read.py"
HAS_ANNOTATE = sys.version_info >= (3, 14)


def first_reads(tmp_path, function, action):
    proc = subprocess.run(
        [sys.executable, "-I", str(PROGRAM), function, action],
        cwd=tmp_path, capture_output=True, text=True, timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.splitlines()


@pytest.mark.subprocess
@pytest.mark.parametrize("facts", FUNCTION_FACTS, ids=lambda facts: facts.name)
@pytest.mark.parametrize("action", ["code", "code-by-alias"])
def test_code_object_made_on_first_read(tmp_path, facts, action):
    expected = repr((facts.name, facts.varnames, len(facts.positional), len(facts.keyword_only),
                     facts.line, True))
    assert first_reads(tmp_path, facts.name, action) == [expected, expected, "True"]


@pytest.mark.subprocess
@pytest.mark.parametrize("facts", FUNCTION_FACTS, ids=lambda facts: facts.name)
@pytest.mark.parametrize(
    "action, reads",
    [
        ("read", None),  # the function's own annotations
        ("assign", "assigned"),
        ("delete", "[]"),
        ("none", "[]"),
        pytest.param("annotate", "[('made', 1)]",
                     marks=pytest.mark.skipif(not HAS_ANNOTATE, reason="__annotate__ from 3.14")),
        pytest.param("annotate-none", None,
                     marks=pytest.mark.skipif(not HAS_ANNOTATE, reason="__annotate__ from 3.14")),
    ],
)
def test_annotations_made_on_first_read(tmp_path, facts, action, reads):
    if reads is None:
        reads = repr(list(facts.annotations))
    assert first_reads(tmp_path, facts.name, action) == [reads, reads, "True"]
