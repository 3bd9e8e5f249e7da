"""Every allocation that a call or the import makes, failing one at a time.

The loops run in fresh interpreters (tests/programs/), so that a crash fails
the test instead of ending the run. A call must give its normal result or
raise MemoryError or its own exception (possibly without its message or some
traceback entries), never a SystemError, another result or a crash, nor a
MemoryError in place of its own exception once that was made (as when its
traceback entry cannot be added); the same
failing runs repeated must leave no reference and no memory behind. See the
programs for how each n is run and how a loop knows it has passed the last
allocation.
"""

import json
import os
import subprocess
import sys

import pytest

from helpers import PROGRAMS, import_program

CALLS = PROGRAMS / "failing_allocations.py"
IMPORT = PROGRAMS / "failing_import.py"
DEFECTS = PROGRAMS / "interpreter_defects.py"
# Blocks the interpreter's caches may take while the rounds run; one block
# left by one failing run is ROUNDS blocks.
TOLERANCE = 10


program = import_program(CALLS.name)
assert TOLERANCE < program.ROUNDS


def _run(cmd, cwd):
    return subprocess.Popen(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)


# A debug build turns the SystemError of a lost exception into a fatal error
# (the interpreter asserts that no function returns NULL without one), which
# ends the whole program that a lost exception meets.
DEBUG_BUILD = hasattr(sys, "gettotalrefcount")


@pytest.fixture(scope="module")
def runs_survive_lost_exceptions(interpreter_defects):
    if DEBUG_BUILD and interpreter_defects["lost exception"]:
        pytest.skip("this debug interpreter aborts where it loses a frame's exception under a "
                    "failing allocation (3.11 to 3.13 lose it)")


@pytest.fixture(scope="module")
def reports(runs_survive_lost_exceptions, tmp_path_factory):
    """(path, way) -> report, over all paths split across a few interpreters."""
    names = list(program.PATHS)
    groups = max(1, min(4, os.cpu_count() or 1))
    cwd = tmp_path_factory.mktemp("allocations")
    procs = [_run([sys.executable, "-I", str(CALLS), *names[i::groups]], cwd)
             for i in range(groups)]
    found, failures = {}, []
    for proc in procs:
        out, err = proc.communicate(timeout=600)
        for line in out.splitlines():
            report = json.loads(line)
            found[report["name"], report["way"]] = report
        if proc.returncode != 0:
            last = err.strip().splitlines()[-3:]
            failures.append(f"program exited {proc.returncode} in: {last}")
    return found, failures


@pytest.mark.subprocess
@pytest.mark.parametrize("way", list(program.WAYS))
@pytest.mark.parametrize("name", list(program.PATHS))
def test_failing_allocations_in_a_call(reports, name, way):
    found, failures = reports
    report = found.get((name, way))
    assert report is not None, "\n".join(failures) or f"no report for {name!r} / {way}"
    assert report["problems"] == [], report["normal"]
    assert report["moved"] == [], "reference counts moved over the repeated rounds"
    assert report["growth"] < TOLERANCE, (
        f"{report['growth']} blocks left by {program.ROUNDS} rounds of "
        f"{report['allocations'] + 1} failing runs")


@pytest.mark.subprocess
def test_exceptions_the_interpreter_loses_are_told_apart(reports, interpreter_defects):
    # Where a failing allocation of a caller's frame object makes the
    # interpreter lose that frame's exception (3.11 to 3.13, which make the
    # frame object only when a traceback needs it), those runs are the
    # interpreter's (and are not problems), and some paths meet them. Where
    # the interpreter keeps the exception (the probe, plain Python, tells),
    # no run may be taken for one of those.
    found, failures = reports
    assert found, "\n".join(failures)
    lost = {name for (name, way), report in found.items() if report["lost by the interpreter"]}
    if interpreter_defects["lost exception"]:
        assert {"family str raises", "link get raises", "enforce allowed str raises"} <= lost, lost
    else:
        assert lost == set(), lost


@pytest.fixture(scope="module")
def interpreter_defects(tmp_path_factory):
    """Which of the interpreter's own faults under failing allocations this
    interpreter has (see the program)."""
    proc = subprocess.run([sys.executable, "-I", str(DEFECTS)],
                          cwd=tmp_path_factory.mktemp("defects"), capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


@pytest.mark.subprocess
@pytest.mark.parametrize("options", [[], ["errors-first"]], ids=["errors-inside", "errors-first"])
def test_failing_allocations_in_the_import(tmp_path, options, interpreter_defects,
                                           runs_survive_lost_exceptions):
    # Making any type ready fills its dict with setdefault; where a failure
    # there breaks the interpreter's dicts, a later crash tells nothing
    # about the module.
    if interpreter_defects["setdefault"]:
        pytest.skip("this interpreter's dicts break after a dict.setdefault whose table "
                    "could not grow, as when its type is made ready")
    # Importing the errors module in the window runs its defs there; where a
    # failed def frees a code object still in use, a crash may come later.
    if interpreter_defects["def"] and not options:
        pytest.skip("a def whose function cannot be allocated releases a reference to "
                    "its code object on this interpreter")
    proc = subprocess.run([sys.executable, "-I", str(IMPORT), *options], cwd=tmp_path,
                          capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr
    report = json.loads(proc.stdout.strip().splitlines()[-1])
    assert report["problems"] == []
    # The module's texts, code objects and functions take far more than this.
    assert report["allocations"] > 100
