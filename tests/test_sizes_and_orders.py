"""Inputs past the sizes that the module's buffers hold inline, and orders
that packed texts must keep: many requested names, many short allowed texts,
names that share their first eight bytes. Each is compared with the model."""

import subprocess
import sys
import textwrap

import pytest

import helpers
import model
from ostrel.safety import family
from ostrel.safety.errors import SafetyError
from support import outcome

enforce = family.enforce_allowed_family

DEFAULTS = list(model.DEFAULT_ALLOWED)


def agree(kwargs, **options):
    got = outcome(enforce, kwargs, **options)
    assert got == outcome(model.enforce_allowed_family, kwargs, error=SafetyError, **options)
    return got


SHORT = ["t", "sn", "Gamma", "beta", "T", "poisson"]  # short texts, each its own road
LONG = [f" {name.upper()}" for name in DEFAULTS]


@pytest.mark.parametrize("count", [31, 32, 33, 64, 65, 200, 1000])
@pytest.mark.parametrize("shape", [list, tuple])
@pytest.mark.parametrize("kind", [SHORT, LONG], ids=["short", "long"])
def test_many_requested_names(count, shape, kind):
    names = [kind[i % len(kind)] for i in range(count)]
    assert agree({"family": shape(names)})[0] == "ok"
    assert agree({"family": shape(names)}, allowed=DEFAULTS)[0] == "ok"
    refused = shape(names + ["zeta"] * count)
    assert agree({"family": refused})[0] == "raised"
    assert agree({"family": refused}, allowed=tuple(DEFAULTS))[0] == "raised"


@pytest.mark.parametrize("count", [32, 33, 34, 100, 1000])
def test_many_short_allowed_texts(count):
    allowed = [f"n{i}" for i in range(count)]
    assert agree({"family": [f"N{count - 1} ", "n0"]}, allowed=allowed) == ("ok", (f"n{count - 1}", "n0"))
    assert agree({"family": "n"}, allowed=allowed)[0] == "raised"


# Allowed texts whose canonical forms are too long to pack, or need stripping
# and lowering first, and one item that is no exact str after them all: the
# names kept as keys and texts are made a set there.
LONG_ALLOWED = [
    lambda i: f"{DEFAULTS[i % len(DEFAULTS)]}-variant-{i:05d}",
    lambda i: f" {DEFAULTS[i % len(DEFAULTS)].upper()}{i}\t",
]


@pytest.mark.parametrize("count", [32, 33, 1000])
@pytest.mark.parametrize("make", LONG_ALLOWED, ids=["unpacked", "stripped"])
@pytest.mark.parametrize("last", [None, helpers.Text("Gaussian")], ids=["all str", "an item last"])
def test_many_long_allowed_texts(count, make, last):
    allowed = [make(i) for i in range(count)] + ([] if last is None else [last])
    first, final = (make(0).strip().lower(), make(count - 1).strip().lower())
    for shape in (list, tuple):
        assert agree({"family": [final.upper(), first]}, allowed=shape(allowed)) == ("ok", (final, first))
        refused = agree({"family": [first, "zeta", "zeta-variant-00000"]}, allowed=shape(allowed))
        assert refused[:2] == ("raised", SafetyError) and "requested: zeta, zeta-variant-00000." in refused[2]


# Names equal in their first eight bytes (one packed word), ordered by what
# follows (of one length, or of lengths that differ, where the bytes come
# before the length), and names whose first differing byte is in the high
# half of a word.
SHARED_PREFIXES = [
    ["abcdefgh", "abcdefghi", "abcdefgha", "abcdefgh0", "abcdefghz"],
    ["abcdefghba", "abcdefghab", "abcdefghz", "abcdefgh0aaaaaa", "abcdefghabc", "abcdefgh"],
    ["aaaaaaab", "aaaaaaba", "aaaaabaa", "baaaaaaa", "aaaaaaaa"],
    ["zz", "za", "az", "a", "z", "aa"],
    ["sn", "t", "s", "tt", "snn"],
]


@pytest.mark.parametrize("names", SHARED_PREFIXES, ids=lambda n: n[0])
def test_refusal_orders_names_that_share_packed_words(names):
    got = agree({"family": ["unknown"]}, allowed=names)
    assert got[0] == "raised" and ", ".join(sorted(names)) in got[2]
    got = agree({"family": list(reversed(names)) + ["unknown"]}, allowed=["unknown"])
    assert got[0] == "raised" and ", ".join(sorted(set(names))) in got[2]


@pytest.mark.subprocess
@pytest.mark.skipif(sys.version_info >= (3, 14), reason="from 3.14 the interpreter bounds the stack itself")
def test_c_only_loop_with_a_raised_recursion_limit():
    # The count of levels allows far more than the stack holds: the module's
    # own stack check must end the loop.
    code = textwrap.dedent("""
        import sys
        import ostrel.safety.family as fm
        sys.setrecursionlimit(10 ** 6)
        class Looping:
            __str__ = fm._normalize_family_spec
        try:
            fm._normalize_family_spec([Looping()])
        except RecursionError:
            print("RecursionError")
        """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert (proc.returncode, proc.stdout) == (0, "RecursionError\n"), proc.stderr
