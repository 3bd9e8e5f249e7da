"""Repeated calls on every success and failure path leave nothing behind.

Each scenario of programs/leak_probe.py (every function, every binding error,
every failure of the three checks, the error factory rebound, deleted or
misbehaving) runs 110,000 times in a fresh interpreter. Two measures must stay flat:

- the reference counts of the scenario's arguments and what they hold, of the
  default allow-list and its names, of the module namespace and every value in
  it, and of what the first call handed back: a reference kept by the module
  moves one of these by the number of calls;
- sys.getallocatedblocks() between the 10,000th and the 110,000th call: an
  object leaked per call grows it by at least 100,000.

The scenarios run in a few interpreters side by side, started once for all the
selected tests of this file.
"""

import json
import os
import subprocess
import sys

import pytest

from helpers import PROGRAMS, import_program

pytestmark = pytest.mark.subprocess

PROBE = PROGRAMS / "leak_probe.py"
leak_probe = import_program(PROBE.name)
# Slack for the interpreter's own caches (method cache, free lists, interning).
TOLERANCE = 50


def _outcome_matches(outcome, expected):
    return outcome == expected if expected == "ok" else outcome.startswith(expected)


@pytest.fixture(scope="module")
def reports(request, tmp_path_factory):
    """Run the selected scenarios, split over a few interpreters; name -> report."""
    names = [
        item.callspec.params["name"]
        for item in request.session.items
        if item.module is sys.modules[__name__] and hasattr(item, "callspec")
    ]
    groups = max(1, min(4, os.cpu_count() or 1, len(names)))
    cwd = tmp_path_factory.mktemp("leaks")
    procs = [
        subprocess.Popen(
            [sys.executable, "-I", str(PROBE), *names[i::groups]],
            cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        )
        for i in range(groups)
    ]
    found, failures = {}, []
    for proc in procs:
        out, err = proc.communicate(timeout=600)
        for line in out.splitlines():
            report = json.loads(line)
            found[report["name"]] = report
        if proc.returncode != 0:
            failures.append(f"probe exited {proc.returncode}\n{err}")
    return found, failures


@pytest.mark.parametrize("name", list(leak_probe.SCENARIOS))
def test_repeated_calls_leave_nothing_behind(reports, name):
    found, failures = reports
    report = found.get(name)
    assert report is not None, "\n".join(failures) or f"no report for {name!r}"
    expected = leak_probe.SCENARIOS[name][2]
    assert _outcome_matches(report["outcome"], expected), report["outcome"]
    assert report["changed"] == [], (
        "reference counts moved (before the first call, after it, after "
        f"{leak_probe.WARM_UP}, after {leak_probe.WARM_UP + leak_probe.ROUNDS} calls): "
        f"{report['changed']}"
    )
    assert report["growth"] < TOLERANCE, (
        f"{report['growth']} blocks left by {leak_probe.ROUNDS} more calls")
