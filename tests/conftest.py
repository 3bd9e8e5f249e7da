"""Shared fixtures: fresh interpreters, traceback entries, native builds, and
the `subprocess` marker. The code behind them is in helpers.py."""

import subprocess
import sys

import pytest
from hypothesis import HealthCheck, settings

# The tests import the installed package, never the source tree: without it
# pytest would stop at the first import with no word of what to do.
try:
    import ostrel.safety.family  # noqa: F401
except ModuleNotFoundError as error:
    if not (error.name or "").startswith("ostrel"):
        raise
    NOT_INSTALLED = error
else:
    NOT_INSTALLED = None
    import helpers


def pytest_configure(config):
    if NOT_INSTALLED is not None:
        raise pytest.UsageError(
            f"{NOT_INSTALLED}: the tests run against the installed package, which this "
            f"Python ({sys.executable}) does not have. Run `make test`, which builds it, "
            "installs it into .venv and runs the tests there (or `pip install --group test .` "
            "into this environment first).")


# `make sanitize` and `make valgrind` run the suite many times slower: there a
# slow example is no failure. Examples and checks are otherwise the defaults.
settings.register_profile(
    "instrumented", deadline=None, suppress_health_check=[HealthCheck.too_slow])

# A test that uses one of these starts another process.
PROCESS_FIXTURES = {"run_python", "run_program", "cmake_build"}


def pytest_collection_modifyitems(items):
    for item in items:
        if PROCESS_FIXTURES & set(getattr(item, "fixturenames", ())):
            item.add_marker(pytest.mark.subprocess)


@pytest.fixture(autouse=True)
def _processes_only_under_the_marker(request, monkeypatch):
    """`make valgrind` runs the tests not marked `subprocess` in its one
    process: a test that starts a process without the marker fails."""
    if request.node.get_closest_marker("subprocess") is None:
        def refuse(*args, **kwargs):
            raise AssertionError("this test starts a process: mark it @pytest.mark.subprocess")

        monkeypatch.setattr(subprocess.Popen, "_execute_child", refuse)


@pytest.fixture
def run_python(tmp_path):
    """``run_python(code, *options, check=True)``: run a code snippet in a fresh
    interpreter of this venv, from an empty directory."""

    def run(code, *options, check=True):
        return helpers.run_python(code, *options, cwd=tmp_path, check=check)

    return run


@pytest.fixture
def run_program(tmp_path):
    """``run_program(name, *args, options=(), check=True, timeout=120, env=None)``:
    run tests/programs/`name` in a fresh interpreter, from an empty directory."""

    def run(name, *args, **kwargs):
        return helpers.run_program(name, *args, cwd=tmp_path, **kwargs)

    return run


@pytest.fixture
def module_entries():
    """Return the traceback entries of an exception that the module added."""
    return helpers.module_entries


@pytest.fixture
def cmake_build(tmp_path):
    """``cmake_build(source, *options)``: configure and build a CMake project in
    a temporary directory; returns that directory."""

    def build(source, *options):
        return helpers.cmake_build(source, *options, build_dir=tmp_path)

    return build


if sys.version_info >= (3, 14) and NOT_INSTALLED is None:
    _OWN_ANNOTATE = {f: f.__annotate__ for f in helpers.FUNCTIONS}

    @pytest.fixture(autouse=True)
    def _own_annotate_kept():
        """A test that assigns __annotations__ also sets __annotate__ to None
        (as for the interpreter's functions); the function's own __annotate__
        is put back for the next test, and gives the annotations afresh."""
        yield
        for function, own in _OWN_ANNOTATE.items():
            if function.__annotate__ is not own:
                function.__annotate__ = own
