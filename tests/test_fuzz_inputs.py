"""The inputs that the fuzzer stored (fuzz/corpus: each one reached some
behaviour of the module that the others did not) are scenarios of the wide
hostile builder; every one of them must still give the same as the model, on
every interpreter and build that the suite runs on."""

import ast

from helpers import TESTS

CORPUS = TESTS.parent / "fuzz" / "corpus"


def test_stored_fuzz_inputs_match_the_model(run_program):
    inputs = list(CORPUS.iterdir())
    done = run_program("fuzz_inputs.py", CORPUS, timeout=600)
    kinds = dict(ast.literal_eval(done.stdout))
    assert sum(kinds.values()) >= len(inputs) > 100
    # The corpus reaches success as well as a spread of failures.
    assert {"ok", "SafetyError", "TypeError", "Boom"} <= set(kinds), kinds
