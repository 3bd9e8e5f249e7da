"""Shared fixtures: a fresh interpreter for loading rules, traceback helpers,
and building and running the native test programs."""

import os
import re
import shutil
import subprocess
import sys
import textwrap
from dataclasses import dataclass
from pathlib import Path

import pytest
from hypothesis import HealthCheck, settings

# `make sanitize` and `make valgrind` run the suite many times slower: there a
# slow example is no failure. Examples and checks are otherwise the defaults.
settings.register_profile(
    "instrumented", deadline=None, suppress_health_check=[HealthCheck.too_slow])

# The file name that the module's code objects and traceback entries carry.
MODULE_FILE = "install/ostrel/safety/family"


@dataclass
class Completed:
    stdout: str
    stderr: str
    returncode: int


@pytest.fixture
def run_python(tmp_path):
    """Run a code snippet in a fresh interpreter of this venv.

    The interpreter runs isolated (``-I``) from an empty directory, so only
    the installed package is importable. ``check=True`` (the default) fails
    the test, showing both streams, when the snippet exits non-zero.
    """

    def run(code, *options, check=True):
        proc = subprocess.run(
            [sys.executable, "-I", *options, "-c", textwrap.dedent(code)],
            cwd=tmp_path,
            capture_output=True,
            text=True,
            timeout=120,
        )
        done = Completed(proc.stdout, proc.stderr, proc.returncode)
        if check and done.returncode != 0:
            pytest.fail(
                f"snippet exited {done.returncode}\n"
                f"--- stdout ---\n{done.stdout}\n--- stderr ---\n{done.stderr}"
            )
        return done

    return run


def _walk(tb):
    while tb is not None:
        yield tb
        tb = tb.tb_next


@pytest.fixture
def module_entries():
    """Return the traceback entries of an exception that the module added."""

    def entries(exc):
        return [
            tb
            for tb in _walk(exc.__traceback__)
            if tb.tb_frame.f_code.co_filename == MODULE_FILE
        ]

    return entries


def _tool(name):
    # The venv's own tools first (the test extra installs cmake and ninja).
    search = os.pathsep.join([str(Path(sys.executable).parent), os.environ.get("PATH", "")])
    return shutil.which(name, path=search)


def _run_or_fail(*cmd):
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=240)
    if proc.returncode != 0:
        pytest.fail(f"{' '.join(map(str, cmd))} exited {proc.returncode}\n"
                    f"{proc.stdout}\n{proc.stderr}")


@pytest.fixture
def cmake_build(tmp_path):
    """Configure and build a CMake project (with extra ``-D`` options) in a
    temporary directory, with the venv's cmake and ninja; returns that directory."""

    def build(source, *options):
        cmake = _tool("cmake")
        assert cmake, "cmake is not installed"
        configure = [cmake, "-S", source, "-B", tmp_path, "-DCMAKE_BUILD_TYPE=Release", *options]
        ninja = _tool("ninja")
        if ninja:
            configure += ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}"]
        _run_or_fail(*configure)
        _run_or_fail(cmake, "--build", tmp_path)
        return tmp_path

    return build


@dataclass
class CheckRun:
    returncode: int
    passed: int
    failed: int
    output: str


def run_check_program(*cmd):
    """Run a native test program that ends its output with "N passed, M failed"."""
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=240)
    output = f"exit status {proc.returncode}\n{proc.stdout}\n{proc.stderr}"
    summary = re.search(r"^(\d+) passed, (\d+) failed$", proc.stdout, re.M)
    assert summary, output
    return CheckRun(proc.returncode, int(summary[1]), int(summary[2]), output)
