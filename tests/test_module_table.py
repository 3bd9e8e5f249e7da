"""The exec step's reads and writes of the module table and of the new
module's namespace can raise (a key's __eq__); such a failure ends the exec
step with that very exception."""

import subprocess
import sys
from pathlib import Path

import pytest

PROGRAM = Path(__file__).resolve().parent / "programs" / "exec_with_colliding_key.py"


@pytest.mark.subprocess
@pytest.mark.parametrize(
    "table, name",
    [
        ("modules", "ostrel.safety.family"),
        ("namespace", "Any"),
        ("namespace", "SafetyError"),
        ("namespace", "_normalize_family_spec"),
        ("namespace", "_normalize_link_value"),
        ("namespace", "enforce_allowed_family"),
        ("namespace", "__test__"),
    ],
)
def test_failing_key_comparison_fails_the_exec_step(tmp_path, table, name):
    proc = subprocess.run(
        [sys.executable, "-I", str(PROGRAM), table, name],
        cwd=tmp_path, capture_output=True, text=True, timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [f"LookupBoom comparing with {name}"]
