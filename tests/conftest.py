"""Shared fixtures: a fresh interpreter for loading rules, traceback helpers."""

import subprocess
import sys
import textwrap
from dataclasses import dataclass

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
