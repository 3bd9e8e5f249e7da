"""Runs the generated hostile scenarios of hostile.py with seeds FIRST to
FIRST + COUNT - 1 against the module and the model, all of SHAPE if given
(one of hostile.SHAPES), and prints the sorted (outcome kind, count) pairs.

    hostile_mix.py FIRST COUNT [SHAPE]
"""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import hostile  # noqa: E402

first, count = map(int, sys.argv[1:3])
shape = sys.argv[3] if len(sys.argv) > 3 else None
assert shape in (None, *hostile.SHAPES), shape
kinds = hostile.run_mix(range(first, first + count), shape)
print(sorted(kinds.items()))
