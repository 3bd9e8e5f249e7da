"""Runs the generated hostile scenarios of hostile.py with seeds 0 to
COUNT - 1 against the module, ROUNDS times over, and fails if reference counts
or the interpreter's allocated blocks grow.

    hostile_leaks.py COUNT ROUNDS
"""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import hostile as t  # noqa: E402
from ostrel.safety import family  # noqa: E402
from support import assert_no_leak  # noqa: E402

count, rounds = map(int, sys.argv[1:])
shared = [t.Other, t.not_an_exception, t.alt_normalizer, t.SafetyError, vars(family)]
shared += [family._normalize_family_spec, family._normalize_link_value, family.enforce_allowed_family]
shared += [family.enforce_allowed_family.__kwdefaults__["allowed"]]


def once():
    for seed in range(count):
        t.run_one(seed, True)


assert_no_leak(once, list(t.POOL_TEXTS) + list(t.OWN_SCALARS) + shared, rounds=rounds)
