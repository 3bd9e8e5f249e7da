"""The exec step's read of the interpreter's module table can fail; that
failure ends the exec step with its own exception."""

import subprocess
import sys
from pathlib import Path

import pytest

PROGRAMS = Path(__file__).resolve().parent / "programs"


@pytest.mark.subprocess
def test_failed_module_table_read_fails_the_exec_step(tmp_path):
    proc = subprocess.run(
        [sys.executable, "-I", str(PROGRAMS / "module_table_read_fails.py")],
        cwd=tmp_path, capture_output=True, text=True, timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["LookupBoom module table read failed", "False"]
