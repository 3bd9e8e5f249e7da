"""Repeated calls on every success and failure path allocate nothing lasting.

Each scenario runs in a fresh interpreter: a warm-up round, then many more
rounds, comparing the interpreter's count of allocated memory blocks. A
reference leaked per call would grow the count by at least the number of
rounds.
"""

import pytest

ROUNDS = 3000
# Slack for the interpreter's own caches (method cache, free lists, interning).
TOLERANCE = 100

SCENARIOS = {
    # _normalize_family_spec
    "family none": "nfs(None)",
    "family single": "nfs(fresh(' Gaussian '))",
    "family list": "nfs([fresh('A'), None, 7, fresh(' b\\t')])",
    "family set": "nfs({fresh('A'), fresh('b')})",
    "family generator item": "nfs((x for x in fresh('ab')))",
    "family non-ascii": "nfs([fresh('\\u00c9T\\u00c9 '), fresh('\\u0130')])",
    "family str raises": "try_(nfs, [Boom()])",
    "family iter raises": "try_(nfs, BadList())",
    "family stop subclass": "nfs(StopList([fresh('a'), fresh('b'), fresh('c')]))",
    "family by keyword": "nfs(family=[fresh('x')])",
    # _normalize_link_value
    "link str": "nlv(fresh(' NegLog '))",
    "link dict": "nlv({fresh('model'): fresh('NegLog')})",
    "link dict missing": "nlv({fresh('other'): 1})",
    "link get raises": "try_(nlv, BadGet())",
    "link str raises": "try_(nlv, Boom())",
    # enforce_allowed_family
    "enforce ok": "eaf({fresh('family'): fresh(' Gaussian')})",
    "enforce list ok": "eaf({fresh('family'): [fresh('poisson'), fresh('T')]})",
    "enforce custom allowed": "eaf({fresh('family'): fresh('x')}, allowed=[fresh('X'), 7, None])",
    "enforce missing": "try_(eaf, {})",
    "enforce empty": "try_(eaf, {fresh('family'): []})",
    "enforce unsupported": "try_(eaf, {fresh('family'): [fresh('cauchy'), fresh('cauchy'), fresh('gamma')]})",
    "enforce allowed None": "try_(eaf, {fresh('family'): fresh('x')}, allowed=None)",
    "enforce set name": "try_(eaf, {fresh('family'): [Yields({fresh('x')})]}, allowed=[Yields(frozenset({fresh('x')}))])",
    "enforce unhashable name": "try_(eaf, {fresh('family'): [Yields([1])]})",
    "enforce normaliser raises": "try_(eaf, {fresh('family'): [Boom()]})",
    # binding
    "bind none kwargs": "try_(eaf, None)",
    "bind dict subclass": "try_(eaf, D())",
    "bind two positional": "try_(eaf, {}, {})",
    "bind no argument": "try_(eaf)",
    "bind unexpected keyword": "try_(nlv, [1], other=[2])",
    "bind multiple values": "try_(nfs, [1], family=[2])",
    "bind str subclass keyword": "call(nfs, (), {S(fresh('family')): fresh('x')})",
    "bind eq raises": "try_(call, nfs, (), {Raising(fresh('family')): fresh('x')})",
    "generic slot keywords": "call(nlv, (), {fresh('link_val'): fresh('X')})",
    "generic slot non-str key": "try_(call, nlv, (), {object(): [2]})",
    "generic slot positional": "call(nfs, (fresh('x'),), None)",
    # attributes
    "attribute kwdefaults": "set_kwdefaults()",
    "attribute refused": "try_(setattr, nfs, '__name__', 1)",
    "repr and reduce": "(repr(nfs), nfs.__reduce__())",
}

PRELUDE = """
import gc, sys, warnings
from ostrel.safety.family import (
    _normalize_family_spec as nfs,
    _normalize_link_value as nlv,
    enforce_allowed_family as eaf,
)
from ostrel.safety.errors import SafetyError

def call(f, args, kwargs):
    # The type's generic call slot, not the vectorcall entry.
    return type(f).__call__(f, *args, **(kwargs or {}))

def fresh(text):
    # A new str object on every call, so that a leaked reference shows.
    return (text + " ")[:-1]

def try_(f, *args, **kwargs):
    try:
        f(*args, **kwargs)
    except BaseException:
        pass

class Boom:
    def __str__(self):
        raise ValueError("boom")

class BadList(list):
    def __iter__(self):
        raise KeyError("iter")

class StopSubclass(StopIteration):
    pass

class StopList(list):
    def __iter__(self):
        items = iter(list.__iter__(self))
        class It:
            def __iter__(self):
                return self
            def __next__(self):
                value = next(items)
                if value == 'c':
                    raise StopSubclass
                return value
        return It()

class BadGet(dict):
    def get(self, key):
        raise LookupError(key)

class D(dict):
    pass

class S(str):
    pass

class Raising(str):
    __hash__ = str.__hash__
    def __eq__(self, other):
        raise RuntimeError("eq")

def Yields(result):
    class Text(str):
        def strip(self):
            return self
        def lower(self):
            return result
    class Item:
        def __str__(self):
            return Text("item")
    return Item()

def set_kwdefaults():
    saved = eaf.__kwdefaults__
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        eaf.__kwdefaults__ = {"allowed": ("x",)}
        eaf.__kwdefaults__ = saved

def scenario():
    return {expression}

for _ in range(200):
    scenario()
gc.collect()
before = sys.getallocatedblocks()
for _ in range({rounds}):
    scenario()
gc.collect()
print(sys.getallocatedblocks() - before)
"""


@pytest.mark.parametrize("expression", SCENARIOS.values(), ids=SCENARIOS.keys())
def test_repeated_calls_allocate_nothing_lasting(run_python, expression):
    done = run_python(PRELUDE.replace("{expression}", expression).replace("{rounds}", str(ROUNDS)))
    growth = int(done.stdout.strip())
    assert growth < TOLERANCE, f"{growth} blocks left after {ROUNDS} calls"
