"""Runs every input in the given directories (the fuzzer's stored corpus)
through the comparison of the fuzz harness, module against model, and prints
the sorted (outcome kind, count) pairs of their calls.

    fuzz_inputs.py DIRECTORY...
"""

import gc
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import hostile  # noqa: E402

hostile.watch_namespace_too()

kinds = {}
for directory in sys.argv[1:]:
    for path in sorted(Path(directory).iterdir()):
        # What an earlier input left for the collector (a list of names in a
        # cycle, say) would be found by this one's hooks on one side only.
        gc.collect()
        outcomes = hostile.compare_input(path.read_bytes())
        for got in [("unspecified",)] if outcomes is None else outcomes:
            kind = got[0] if got[0] != "raised" else got[1].__name__
            kinds[kind] = kinds.get(kind, 0) + 1
print(sorted(kinds.items()))
