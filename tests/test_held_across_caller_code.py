"""What a call uses after caller code has run is held by the call, and the
stack check of each thread is that thread's own. Each case runs in a fresh
interpreter with the debug allocator, which overwrites freed memory, so that
a use of a freed object fails (or crashes) its own row."""

import sys
import textwrap

import pytest

from helpers import SANITIZED

pytestmark = pytest.mark.subprocess

# Under AddressSanitizer the module keeps a reserve eight times larger below
# the deepest entry (its frames are that much larger): the stacks are too.
SCALE = 8 if SANITIZED else 1


def run(run_python, code):
    out = run_python(textwrap.dedent(code), "-X", "dev", check=False)
    assert out.returncode == 0, (out.returncode, out.stdout, out.stderr)
    return out.stdout.splitlines()


def test_normaliser_rebound_by_a_kwargs_key_during_the_look_up(run_python):
    # A key that is not a str stops the walk of kwargs, so "family" is looked
    # up in the dict, whose search runs this key's __eq__ (equal hashes). The
    # last of its runs in a call, the read of the value, rebinds the
    # normaliser and makes a nested call, which drops the module's own
    # function everywhere but in the outer call.
    lines = run(run_python, """
        import gc
        import ostrel.safety.family as fm

        class Colliding:
            calls = 0
            trigger_at = None
            def __hash__(self):
                return hash("family")
            def __eq__(self, other):
                Colliding.calls += 1
                if Colliding.calls == Colliding.trigger_at:
                    fm._normalize_family_spec = lambda value: ["poisson"]
                    fm.enforce_allowed_family({"family": "t"})
                    gc.collect()
                return False

        kwargs = {Colliding(): 1, "family": " Gaussian"}
        fm.enforce_allowed_family(kwargs)  # the name cache is filled
        Colliding.calls = 0
        print(fm.enforce_allowed_family(kwargs))  # counts the comparisons of a call
        Colliding.trigger_at, Colliding.calls = Colliding.calls, 0
        print(Colliding.trigger_at >= 2)
        print(fm.enforce_allowed_family(kwargs))
        print(fm.enforce_allowed_family({"family": "x"}))
        """)
    # The normaliser found before the value was read is the one called.
    assert lines == ["('gaussian',)", "True", "('gaussian',)", "('poisson',)"]


def test_kwargs_dropped_by_the_caller_mid_call(run_python):
    # functools.partial passes its stored positional arguments borrowed; an
    # allowed item's __str__ replaces them (and collects), so that only the
    # call still holds the kwargs dict.
    lines = run(run_python, """
        import functools, gc
        import ostrel.safety.family as fm

        class Dropping:
            def __str__(self):
                if bound.args:
                    bound.__setstate__((fm.enforce_allowed_family, (), {}, None))
                    gc.collect()
                return "T"

        # No stored keywords: the partial's vectorcall passes its tuple's items.
        bound = functools.partial(fm.enforce_allowed_family, {"family": ["t", "Gaussian"]})
        print(bound(allowed=[Dropping(), "gaussian", "poisson"]))
        """)
    assert lines == ["('t', 'gaussian')"]


def test_kwargs_dropped_by_a_key_with_the_default_allow_list(run_python):
    # The same partial, called with the default allow-list: a key of kwargs
    # that is no str, with the hash of "family", runs its __eq__ in the
    # call's look-up of "family", where it drops the kwargs and makes a dict
    # of its own, which may take the freed one's memory. Past five entries
    # the freed dict's keys are not kept for reuse.
    lines = run(run_python, """
        import functools, gc
        import ostrel.safety.family as fm

        bound = None
        made = []

        class Dropping:
            def __hash__(self):
                return hash("family")

            def __eq__(self, other):
                if bound is not None and bound.args:
                    bound.__setstate__((fm.enforce_allowed_family, (), {}, None))
                    gc.collect()
                    made.append({"family": "zeta", "k": 0})
                return False

        kwargs = {Dropping(): 1, "family": "T", **{f"k{i}": i for i in range(6)}}
        bound = functools.partial(fm.enforce_allowed_family, kwargs)
        del kwargs
        print(bound())
        """)
    assert lines == ["('t',)"]


LOOP = """
    import threading
    import ostrel.safety.family as fm

    class Looping:
        __str__ = fm._normalize_family_spec

    def in_thread(kib, work):
        threading.stack_size(kib * 1024)
        outcome = []
        def body():
            try:
                outcome.append(work())
            except RecursionError:
                outcome.append("RecursionError")
        thread = threading.Thread(target=body)
        thread.start()
        thread.join()
        threading.stack_size(0)
        return outcome[0]

    def loop():
        return fm._normalize_family_spec([Looping()])
    """


@pytest.mark.skipif(sys.version_info >= (3, 14), reason="from 3.14 the interpreter bounds each thread's stack")
def test_a_small_stack_leaves_the_check_on_for_other_threads(run_python):
    # A thread whose whole stack is no larger than the reserve can only count
    # levels; a later thread with a larger stack is still checked against its
    # own.
    lines = run(run_python, LOOP + f"""
    print(in_thread({128 * SCALE}, lambda: fm.enforce_allowed_family({{"family": "t"}})))
    print(in_thread({256 * SCALE}, loop))
    print(in_thread({512 * SCALE}, loop))
    """)
    assert lines == ["('t',)", "RecursionError", "RecursionError"]


def test_each_thread_is_checked_against_its_own_stack(run_python):
    # Threads of large and small stacks in turn, each started after the last
    # one ended: a small stack may be mapped where a large one was.
    lines = run(run_python, LOOP + f"""
    for kib in (65536, 256, 32768, 384, 16384, 256):
        kib *= {SCALE}
        print(kib, in_thread(kib, lambda: fm.enforce_allowed_family({{"family": "t"}})),
              in_thread(kib, loop))
    """)
    assert [line.split(" ", 1)[1] for line in lines] == ["('t',) RecursionError"] * 6
