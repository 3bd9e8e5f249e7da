"""Faults that the fuzzer (fuzz/fuzz_family.py) found, each as a test."""

import sys

import pytest


@pytest.mark.skipif(sys.version_info < (3, 12), reason="dict watchers exist from 3.12")
@pytest.mark.parametrize(
    "name, after",
    [("SafetyError", "Other"), ("_normalize_family_spec", "SafetyError")],
    ids=["SafetyError rebound", "normalizer rebound"],
)
def test_rebinding_counts_when_another_watcher_calls_in_first(run_program, name, after):
    # A name cache filled from inside another watcher's callback must not
    # keep the binding that the change is about to replace (nor, were it
    # borrowed, a pointer to it once the namespace has let it go).
    pytest.importorskip("_testcapi")
    done = run_program("watcher_looks_up.py", name)
    assert done.stdout.split() == [after]
