"""Callbacks that go back into the module until the recursion limit: each case
must end in RecursionError, leak nothing, and leave the depth count where it
was. Prints each case's name and the number of traceback entries the module
added.
"""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from ostrel.safety.family import (  # noqa: E402
    _normalize_family_spec as nfs,
    _normalize_link_value as nlv,
    enforce_allowed_family as eaf,
)
from support import assert_no_leak, descend, module_entry_names  # noqa: E402


class Again:
    # __str__ goes back into the module with this very object.
    def __init__(self, back):
        self.back = back

    def __str__(self):
        self.back(self)
        return "never"


class Lowers(str):
    def strip(self):
        return self

    def lower(self):
        return eaf({"family": self.item})


class ViaLower:
    def __str__(self):
        text = Lowers("x")
        text.item = self
        return text


class Loops(list):
    def __iter__(self):
        nfs(self)


class Gets(dict):
    def get(self, key):
        return nlv(self)


class Itself:
    def __str__(self):
        return str(self)


CASES = {
    "__str__ into _normalize_family_spec": lambda: nfs([Again(lambda o: nfs([o]))]),
    "__str__ of a single item": lambda: nfs(Again(nfs)),
    "__str__ of an allowed item": lambda: eaf({}, allowed=[Again(lambda o: eaf({}, allowed=[o]))]),
    "lower into enforce_allowed_family": lambda: eaf({"family": ViaLower()}),
    "__iter__ into _normalize_family_spec": lambda: nfs(Loops()),
    "get into _normalize_link_value": lambda: nlv(Gets()),
    "__str__ into itself": lambda: nlv(Itself()),
}


for name, case in CASES.items():
    def once():
        try:
            case()
        except RecursionError as exc:
            once.entries = len(module_entry_names(exc))
        else:
            raise AssertionError(name + ": no RecursionError")
    assert_no_leak(once, [case], rounds=120)
    descend(sys.getrecursionlimit() - 60)  # the interpreter's depth count came back down
    assert nfs(" Gaussian ") == ["gaussian"]
    print(name, once.entries)
