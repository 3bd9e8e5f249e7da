"""Builds and runs the C++ table test of the interpreter-version packing."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

PROJECT = Path(__file__).resolve().parent.parent / "native" / "tests"


def _tool(name):
    # The venv's own tools first (the test extra installs cmake and ninja).
    search = os.pathsep.join([str(Path(sys.executable).parent), os.environ.get("PATH", "")])
    return shutil.which(name, path=search)


def _run(*cmd):
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=240)
    if proc.returncode != 0:
        pytest.fail(f"{' '.join(map(str, cmd))} exited {proc.returncode}\n"
                    f"{proc.stdout}\n{proc.stderr}")
    return proc


def test_pack_version_table(tmp_path):
    cmake = _tool("cmake")
    assert cmake, "cmake is not installed"
    configure = [cmake, "-S", PROJECT, "-B", tmp_path, "-DCMAKE_BUILD_TYPE=Release"]
    ninja = _tool("ninja")
    if ninja:
        configure += ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}"]
    _run(*configure)
    _run(cmake, "--build", tmp_path)

    result = subprocess.run([tmp_path / "pack_version_test"], capture_output=True,
                            text=True, timeout=60)
    summary = re.search(r"^(\d+) passed, (\d+) failed$", result.stdout, re.M)
    assert summary, result.stdout
    assert (result.returncode, int(summary[2])) == (0, 0), result.stdout
    assert int(summary[1]) > 0
