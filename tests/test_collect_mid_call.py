"""The collector runs at every allocation of a call, and a finalizer drops the
last reference to something the call is still using: the module must hold its
own reference (or read the object again), so the outcome is the ordinary one.
Each scenario runs in a fresh interpreter (tests/programs/collect_mid_call.py)
with the debug allocator, which overwrites freed memory, so that a use of
freed memory fails its own row (a freed object left as it was would still
read as itself).

From 3.12 a collection runs only at the evaluation loop's next check, so only
in caller code that the call runs; a scenario that needs one inside the
module's own allocations is skipped there (the program refuses to run one
whose finalizer ran only after the call).
"""

import subprocess
import sys

import pytest

import model
from programs import collect_mid_call

DEFAULT_TEXT = ", ".join(sorted(model.DEFAULT_ALLOWED))


def refused(requested, allowed=DEFAULT_TEXT, name="SafetyError"):
    return f"{name}: " + model.DISALLOWED_TEMPLATE.format(requested, allowed)


EXPECTED = {
    "keyword value of the generic call slot": "('gaussian',)",
    "family entry during the normaliser call": "('gaussian', 't')",
    "family entry during its walk": "('gaussian', 't')",
    # the walk ends where the finalizer emptied the list
    "item of the list walked by _normalize_family_spec": '["[errno  errno] bad text: \'somefile\'"]',
    "item of the list walked as allowed": refused("t", "[errno  errno] bad text: 'somefile'"),
    "model entry of the link dict": '"[errno  errno] bad text: \'somefile\'"',
    # what was looked up before the message was built, though unbound since
    "SafetyError while the message is built": refused("eta, zeta"),
    "__builtins__ while a traceback entry is made": "(50, True)",
    "name of the normalised list": refused("zeta"),
}


def test_every_scenario_has_an_outcome():
    assert sorted(EXPECTED) == sorted(collect_mid_call.SCENARIOS)
    assert collect_mid_call.IN_MODULE_ALLOCATIONS <= set(EXPECTED)


NO_COLLECTION_IN_ALLOCATIONS = pytest.mark.skip(
    reason="from 3.12 the collector runs at the evaluation loop's next check, never inside "
           "an allocation of the module: no finalizer can run where this scenario needs one")


def scenarios():
    for scenario in sorted(EXPECTED):
        needs_it = scenario in collect_mid_call.IN_MODULE_ALLOCATIONS
        skip = needs_it and not collect_mid_call.COLLECTS_IN_ALLOCATIONS
        yield pytest.param(scenario, marks=[NO_COLLECTION_IN_ALLOCATIONS] * skip)


@pytest.mark.subprocess
@pytest.mark.parametrize("scenario", list(scenarios()))
def test_collection_mid_call_leaves_the_outcome_unchanged(scenario):
    # Not isolated: PYTHONMALLOC (malloc under the sanitizer) must reach it;
    # the development mode's debug allocator is used only where it is unset.
    proc = subprocess.run([sys.executable, "-s", "-X", "dev", collect_mid_call.__file__, scenario],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, f"exit status {proc.returncode}\n{proc.stdout}\n{proc.stderr}"
    assert proc.stdout.splitlines() == [EXPECTED[scenario]]
