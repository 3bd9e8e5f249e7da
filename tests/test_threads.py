"""Calls from several threads at once.

The module holds no locks of its own: calls run under the interpreter lock,
and a caller's object that runs Python code lets other threads in halfway
through a call. The switch interval is tiny, so such switches are frequent.

The first test runs in a fresh interpreter (a crash fails it): threads call
on shared lists and dicts that other threads change meanwhile, while another
thread rebinds the module's names, and every result must be one that some
serial order of the same operations could give. The second runs in this
process (so memory checkers see it): each thread's calls must give that
thread's own answers while the normaliser is rebound.
"""

import ast
import sys
import threading
import time

import pytest

import model
from helpers import Yielding
from ostrel.safety import family as family_module
from ostrel.safety.errors import SafetyError


def test_concurrent_calls_give_serial_results(run_program):
    done = run_program("concurrent_calls.py", 2.0)
    problems, seen = (ast.literal_eval(line) for line in done.stdout.splitlines())
    assert problems == []
    # The run reached successes and each kind of refusal, under both classes.
    for kind in ["list ok", "growing ok", "enforce SafetyError", "enforce Other", "enforce growing ok", "link ok"]:
        assert seen.get(kind, 0) > 0, (kind, seen)
    assert seen.get("enforce ok", 0) + seen.get("enforce default ok", 0) > 0, seen


THREADS = 8
ROUNDS = 300

NFS = family_module._normalize_family_spec
NLV = family_module._normalize_link_value
EAF = family_module.enforce_allowed_family


def one_thread(index, start, errors):
    """Calls whose answers name `index`, so an answer from another thread shows."""
    own = f"T{index} "
    start.wait()
    try:
        for _ in range(ROUNDS):
            assert NFS([Yielding(own), None, Yielding(" Gamma")]) == [f"t{index}", "gamma"]
            assert NLV({"model": Yielding(own)}) == f"t{index}"
            request = {"family": [Yielding(own), "gamma"]}
            assert EAF(request, allowed=[Yielding(own), "GAMMA"]) == (f"t{index}", "gamma")
            with pytest.raises(SafetyError) as info:
                EAF({"family": [Yielding(f"x{index}"), "gamma"]}, allowed=[Yielding(own), "gamma"])
            assert str(info.value) == model.disallowed_message([f"x{index}"], {f"t{index}", "gamma"})
    except BaseException as exc:  # noqa: BLE001 - reported by the test
        errors.append(exc)


def rebinding(stop, errors):
    namespace = vars(family_module)
    wrapper = lambda family: NFS(family)  # noqa: E731 - same answers, another object
    try:
        while not stop.is_set():
            namespace["_normalize_family_spec"] = wrapper
            time.sleep(0)
            namespace["_normalize_family_spec"] = NFS
    except BaseException as exc:  # noqa: BLE001 - reported by the test
        errors.append(exc)


@pytest.fixture
def frequent_switches():
    saved = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(saved)
    vars(family_module)["_normalize_family_spec"] = NFS


def test_concurrent_calls_keep_their_own_answers(frequent_switches):
    errors = []
    start = threading.Barrier(THREADS)
    stop = threading.Event()
    workers = [threading.Thread(target=one_thread, args=(i, start, errors)) for i in range(THREADS)]
    rebinder = threading.Thread(target=rebinding, args=(stop, errors))
    rebinder.start()
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    stop.set()
    rebinder.join()
    assert errors == []
