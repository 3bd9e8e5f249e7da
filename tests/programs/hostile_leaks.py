"""Runs the generated hostile scenarios of hostile.py with seeds 0 to
COUNT - 1 against the module, ROUNDS times over, and fails if reference counts
or the interpreter's allocated blocks grow.

    hostile_leaks.py COUNT ROUNDS
"""

import gc
import sys
import threading
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import hostile as t  # noqa: E402
from ostrel.safety import family  # noqa: E402
from support import assert_no_leak  # noqa: E402

count, rounds = map(int, sys.argv[1:])


def interpreter_keeps_blocks_per_thread():
    """Whether the interpreter itself keeps allocated blocks for each thread it
    has run and ended on a stack of a size set for it (3.14's debug builds
    do): a plain-Python control."""
    def run_threads():
        for _ in range(20):
            for kib in (128, 256, 512, 1024, 2048):
                threading.stack_size(kib * 1024)
                thread = threading.Thread(target=lambda: [str(i) for i in range(10)])
                thread.start()
                thread.join()
        threading.stack_size(0)
    run_threads()
    gc.collect()
    blocks = sys.getallocatedblocks()
    run_threads()
    gc.collect()
    return sys.getallocatedblocks() - blocks > 50


# Where the interpreter keeps blocks for every thread, the scenarios on
# threads would grow the count by the interpreter's own: they are left out
# here (their results are compared with the model in test_hostile.py).
if interpreter_keeps_blocks_per_thread():
    t.Builder.threads_in_mix = False
shared = [t.Other, t.not_an_exception, t.alt_normalizer, t.SafetyError, vars(family)]
shared += [family._normalize_family_spec, family._normalize_link_value, family.enforce_allowed_family]
shared += [family.enforce_allowed_family.__kwdefaults__["allowed"]]


def once():
    for seed in range(count):
        t.run_one(seed, True)


assert_no_leak(once, list(t.POOL_TEXTS) + list(t.OWN_SCALARS) + shared, rounds=rounds)
