"""Runs call scenarios many times in this interpreter and reports what they leave.

Run by test_leaks.py as ``python -I leak_probe.py NAME...`` in a fresh
interpreter (isolated, so only the installed package is importable). For each
named scenario it prints one JSON line:

- ``outcome``: "ok" or "<ExceptionType>: <message>" of the first call, so the
  test can tell that the scenario takes the path it is named after;
- ``growth``: sys.getallocatedblocks() after WARM_UP + ROUNDS calls minus the
  count after WARM_UP calls;
- ``changed``: the watched objects whose reference count moved, with the count
  before the first call, after it, after WARM_UP and after WARM_UP + ROUNDS
  calls. Watched are the scenario's own objects (and what they contain), the
  default allow-list and its names, the module namespace and every value in it,
  and what the first call handed back (result items, exception type and
  arguments, the code objects of the module's traceback entries). The module
  keeps one reference to what each of its four name caches found (the
  normaliser, and SafetyError at each refusal), so the values of those two
  names may gain or lose up to four on the first call; from then on their
  counts must stay flat like all others.

A scenario is (setup, call, expected): `setup` runs once in a copy of this
module's globals and may rebind names in the module or in builtins (undone
afterwards); `call` is an expression, evaluated WARM_UP + ROUNDS times;
`expected` is "ok" or a prefix of the first call's "<ExceptionType>: <message>";
where the message is the interpreter's own, it is taken from a plain-Python
control that meets the same fault (see as_the_interpreter).
"""

import builtins
import gc
import json
import sys
import types
import warnings
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import ostrel.safety.family as module  # noqa: E402
from call_roads import vectorcall  # noqa: E402, F401 - for the scenarios
from ostrel.safety.family import (  # noqa: E402
    _normalize_family_spec as nfs,
    _normalize_link_value as nlv,
    enforce_allowed_family as eaf,
)
from support import (  # noqa: E402, F401 - for the scenarios
    EqRaises, NotAnException, Other, Raising, Text, fresh, interpreter_text, module_entries,
    yields,
)

WARM_UP = 10_000
ROUNDS = 100_000

NS = vars(module)
ALLOWED = eaf.__kwdefaults__["allowed"]


def as_the_interpreter(exc_type, call, *args):
    """The expected outcome for a fault whose text is the interpreter's: what
    the plain-Python `call(*args)` raises for it, in this interpreter."""
    return f"{exc_type.__name__}: {interpreter_text(exc_type, call, *args)}"


# --- ways of calling ----------------------------------------------------------

def call(f, args, kwargs):
    """Through the type's generic call slot, not the vectorcall entry."""
    return type(f).__call__(f, *args, **kwargs)


# --- hostile objects ------------------------------------------------------------

def boom():
    """What the __str__ of a Raising(boom) item raises."""
    return ValueError("boom")


class BadList(list):
    def __iter__(self):
        raise KeyError("iter")


class StopSubclass(StopIteration):
    pass


class StopsEarly(list):
    """Its iterator ends with a StopIteration subclass at the item "c"."""

    def __iter__(self):
        return _StopsAtC(list.__iter__(self))


class _StopsAtC:
    def __init__(self, items):
        self.items = items

    def __iter__(self):
        return self

    def __next__(self):
        value = next(self.items)
        if value == "c":
            raise StopSubclass
        return value


class NextRaises:
    def __iter__(self):
        return self

    def __next__(self):
        raise LookupError("next")


class BadGet(dict):
    def get(self, key):
        raise LookupError(key)


class GetFive(dict):
    def get(self, key):
        return 5


class D(dict):
    pass


class S(str):
    pass


class Collides:
    """Hashes like `text`; comparing it raises."""

    def __init__(self, text):
        self.text = text

    def __hash__(self):
        return hash(self.text)

    def __eq__(self, other):
        raise RuntimeError("eq")


class StripRaises(str):
    def strip(self):
        raise LookupError("strip")


class LowerRaises(str):
    def strip(self):
        return self

    def lower(self):
        raise LookupError("lower")


class Shrinks:
    """Empties the list that holds it while the list is walked."""

    def __init__(self, owner):
        self.owner = owner

    def __str__(self):
        self.owner.clear()
        return "x"


def shrinking():
    items = [None, " A", "B "]
    items[0] = Shrinks(items)
    return items


class InitRaises(Exception):
    def __init__(self, *args):
        raise LookupError("init")


def warnings_ignored(action):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        action()


SCENARIOS = {
    # --- _normalize_family_spec -------------------------------------------------
    "family none": ("", "nfs(None)", "ok"),
    "family single unchanged": ("x = fresh('gaussian')", "nfs(x)", "ok"),
    "family single": ("x = fresh(' Gaussian ')", "nfs(x)", "ok"),
    "family single non-ascii": ("x = fresh('\\u00c9T\\u00c9 ')", "nfs(x)", "ok"),
    "family single int": ("x = 12345", "nfs(x)", "ok"),
    "family frozenset item": ("x = frozenset({fresh('a')})", "nfs(x)", "ok"),
    "family generator item": ("", "nfs(x for x in 'ab')", "ok"),
    "family list": ("x = [fresh('A'), None, 7, fresh(' b\\t'), S(' S ')]", "nfs(x)", "ok"),
    "family tuple": ("x = (fresh('A'), fresh('b'))", "nfs(x)", "ok"),
    "family set": ("x = {fresh('A'), fresh('b')}", "nfs(x)", "ok"),
    "family list subclass": ("x = StopsEarly([fresh('a'), fresh('B')])", "nfs(x)", "ok"),
    "family non-ascii": ("x = [fresh('\\u00c9T\\u00c9 '), fresh('\\u0130')]", "nfs(x)", "ok"),
    "family str subclass text": ("x = [yields(fresh('made'))]", "nfs(x)", "ok"),
    "family shrinks while walked": ("", "nfs(shrinking())", "ok"),
    "family str raises": ("x = [Raising(boom)]", "nfs(x)", "ValueError: boom"),
    "family single str raises": ("x = Raising(boom)", "nfs(x)", "ValueError: boom"),
    "family str not text": ("x = [Text(5)]", "nfs(x)", as_the_interpreter(TypeError, str, Text(5))),
    "family strip raises": ("x = [Text(StripRaises('a'))]", "nfs(x)", "LookupError: strip"),
    "family lower raises": ("x = [Text(LowerRaises('a'))]", "nfs(x)", "LookupError: lower"),
    "family iter raises": ("x = BadList([fresh('a')])", "nfs(x)", "KeyError: 'iter'"),
    "family next raises": ("x = type('L', (list,), {'__iter__': lambda s: NextRaises()})()",
                           "nfs(x)", "LookupError: next"),
    "family stop subclass": ("x = StopsEarly([fresh('a'), fresh('b'), 'c', fresh('d')])",
                             "nfs(x)", "ok"),
    "family by keyword": ("x = [fresh('x')]", "nfs(family=x)", "ok"),
    # --- _normalize_link_value --------------------------------------------------
    "link none": ("", "nlv(None)", "ok"),
    "link str unchanged": ("x = fresh('neglog')", "nlv(x)", "ok"),
    "link str": ("x = fresh(' NegLog ')", "nlv(x)", "ok"),
    "link non-ascii": ("x = fresh(' \\u0130')", "nlv(x)", "ok"),
    "link dict": ("x = {fresh('model'): fresh(' NegLog')}", "nlv(x)", "ok"),
    "link dict model none": ("x = {fresh('model'): None}", "nlv(x)", "ok"),
    "link dict missing": ("x = {fresh('other'): 1}", "nlv(x)", "ok"),
    "link dict subclass get": ("x = GetFive()", "nlv(x)", "ok"),
    "link get raises": ("x = BadGet()", "nlv(x)", "LookupError: model"),
    "link model str raises": ("x = {'model': Raising(boom)}", "nlv(x)", "ValueError: boom"),
    "link str raises": ("x = Raising(boom)", "nlv(x)", "ValueError: boom"),
    # --- enforce_allowed_family: accepted ---------------------------------------
    "enforce ok": ("kw = {fresh('family'): fresh(' Gaussian')}", "eaf(kw)", "ok"),
    "enforce list ok": ("kw = {fresh('family'): [fresh('poisson'), fresh('T')]}", "eaf(kw)", "ok"),
    "enforce custom allowed": ("kw = {'family': fresh('x')}; allowed = [fresh('X'), 7, None]",
                               "eaf(kw, allowed=allowed)", "ok"),
    "enforce allowed generator": ("kw = {'family': fresh('x')}",
                                  "eaf(kw, allowed=(a for a in ('y', 'X')))", "ok"),
    "enforce allowed set": ("kw = {'family': fresh('x')}; allowed = {fresh('x'), fresh('y')}",
                            "eaf(kw, allowed=allowed)", "ok"),
    "enforce set name": ("kw = {'family': [yields({fresh('x')})]}; "
                         "allowed = [yields(frozenset({fresh('x')}))]",
                         "eaf(kw, allowed=allowed)", "ok"),
    "enforce normaliser returns tuple": (
        "r = (fresh('gaussian'),); NS['_normalize_family_spec'] = lambda v: r; kw = {'family': 1}",
        "eaf(kw)", "ok"),
    "enforce normaliser returns held list": (
        "r = [fresh('gaussian')]; NS['_normalize_family_spec'] = lambda v: r; kw = {'family': 1}",
        "eaf(kw)", "ok"),
    "enforce normaliser from builtins": (
        "del NS['_normalize_family_spec']; r = [fresh('t')]; n = lambda v: r; "
        "builtins._normalize_family_spec = n; kw = {'family': 1}",
        "eaf(kw)", "ok"),
    "enforce normaliser re-adds family": (
        "kw = {'family': fresh('t')}\n"
        "def readd(value):\n"
        "    del kw['family']\n"
        "    kw['family'] = value\n"
        "    return [value]\n"
        "NS['_normalize_family_spec'] = readd",
        "eaf(kw)", "ok"),
    # --- enforce_allowed_family: refused ----------------------------------------
    "enforce missing": ("kw = {}", "eaf(kw)", "SafetyError: ostrel safety check: please pass"),
    "enforce empty": ("kw = {fresh('family'): []}", "eaf(kw)",
                      "SafetyError: ostrel safety check: 'family' may not be empty"),
    "enforce unsupported": (
        "kw = {fresh('family'): [fresh('cauchy'), fresh('cauchy'), fresh('gamma'), fresh('zeta')]}",
        "eaf(kw)", "SafetyError: ostrel safety check: unsupported family requested: cauchy, zeta."),
    "enforce allowed None": ("kw = {'family': fresh('x')}", "eaf(kw, allowed=None)",
                             as_the_interpreter(TypeError, iter, None)),
    "enforce allowed item raises": ("kw = {'family': fresh('x')}; allowed = [fresh('x'), Raising(boom)]",
                                    "eaf(kw, allowed=allowed)", "ValueError: boom"),
    "enforce allowed iter raises": ("kw = {'family': fresh('x')}; allowed = BadList()",
                                    "eaf(kw, allowed=allowed)", "KeyError: 'iter'"),
    "enforce key eq raises": ("kw = {Collides('family'): 1}", "eaf(kw)", "RuntimeError: eq"),
    # A name is looked up in the allowed set, as `in` does.
    "enforce unhashable name": ("kw = {fresh('family'): [yields([1])]}", "eaf(kw)",
                                as_the_interpreter(TypeError, lambda: [1] in {"x"})),
    "enforce name eq raises": ("kw = {'family': [yields(Collides('gaussian'))]}", "eaf(kw)",
                               "RuntimeError: eq"),
    "enforce normaliser raises": ("kw = {fresh('family'): [Raising(boom)]}", "eaf(kw)",
                                  "ValueError: boom"),
    "enforce normaliser result not iterable": (
        "NS['_normalize_family_spec'] = lambda v: 5; kw = {'family': 1}",
        "eaf(kw)", as_the_interpreter(TypeError, iter, 5)),
    "enforce unsortable names": (
        "r = [1, fresh('mixed')]; NS['_normalize_family_spec'] = lambda v: list(r); "
        "kw = {'family': 1}",
        "eaf(kw)", "TypeError: '<' not supported"),
    "enforce names not text": (
        "NS['_normalize_family_spec'] = lambda v: [12345]; kw = {'family': 1}",
        "eaf(kw)", as_the_interpreter(TypeError, ", ".join, [12345])),
    "enforce allowed not text": ("kw = {'family': fresh('zeta')}; allowed = [yields(12345)]",
                                 "eaf(kw, allowed=allowed)",
                                 as_the_interpreter(TypeError, ", ".join, [12345])),
    "enforce family removed during look-up": (
        "del NS['_normalize_family_spec']; holder = [None]\n"
        "def lookup(name):\n"
        "    if name != '_normalize_family_spec':\n"
        "        raise AttributeError(name)\n"
        "    del holder[0]['family']\n"
        "    return nfs\n"
        "builtins.__getattr__ = lookup\n"
        "def removing():\n"
        "    holder[0] = {'family': 'gaussian'}\n"
        "    return eaf(holder[0])",
        "removing()", "SafetyError: ostrel safety check: 'family' may not be empty"),
    "enforce normaliser missing": ("del NS['_normalize_family_spec']; kw = {'family': 'x'}",
                                   "eaf(kw)",
                                   "NameError: name '_normalize_family_spec' is not defined"),
    "enforce builtins lookup raises": (
        "del NS['_normalize_family_spec']; kw = {'family': 'x'}\n"
        "def lookup(name):\n"
        "    raise LookupError(name)\n"
        "builtins.__getattr__ = lookup",
        "eaf(kw)", "LookupError: _normalize_family_spec"),
    # --- the error factory at each raise site ----------------------------------
    "safety error missing: NameError": ("del NS['SafetyError']; kw = {}", "eaf(kw)",
                                        "NameError: name 'SafetyError' is not defined"),
    "safety error empty: NameError": ("del NS['SafetyError']; kw = {'family': []}", "eaf(kw)",
                                      "NameError: name 'SafetyError' is not defined"),
    "safety error unsupported: NameError": ("del NS['SafetyError']; kw = {'family': 'zeta'}",
                                            "eaf(kw)",
                                            "NameError: name 'SafetyError' is not defined"),
    "safety error from builtins": (
        "del NS['SafetyError']; builtins.SafetyError = Other; kw = {'family': []}",
        "eaf(kw)", "Other: ostrel safety check: "),
    "safety error rebound alternately": (
        "kw = {}; NS['SafetyError'] = KeyError\n"
        "def alternate():\n"
        "    NS['SafetyError'] = Other\n"
        "    try:\n"
        "        eaf(kw)\n"
        "    except Other:\n"
        "        pass\n"
        "    NS['SafetyError'] = KeyError\n"
        "    return eaf(kw)",
        "alternate()", "KeyError: "),
    "safety error returns instance": ("NS['SafetyError'] = lambda m: Other(m); kw = {}",
                                      "eaf(kw)", "Other: ostrel safety check: "),
    "safety error returns class": ("NS['SafetyError'] = lambda m: KeyError; kw = {'family': []}",
                                   "eaf(kw)", "KeyError: "),
    "safety error returns str": ("NS['SafetyError'] = lambda m: fresh('a string'); "
                                 "kw = {'family': 'zeta'}",
                                 "eaf(kw)",
                                 "TypeError: raise: exception class must be a subclass"),
    "safety error class returning int": ("NS['SafetyError'] = NotAnException; kw = {}",
                                         "eaf(kw)",
                                         "TypeError: raise: exception class must be a subclass"),
    "safety error returns class returning int": (
        "NS['SafetyError'] = lambda m: NotAnException; kw = {}",
        "eaf(kw)", "TypeError: calling <class "),
    "safety error returns class whose init raises": (
        "NS['SafetyError'] = lambda m: InitRaises; kw = {}", "eaf(kw)", "LookupError: init"),
    "safety error not callable": ("NS['SafetyError'] = fresh('text'); kw = {}", "eaf(kw)",
                                  as_the_interpreter(TypeError, fresh("text"))),
    "safety error raises": (
        "def factory(message):\n"
        "    raise Other(message)\n"
        "NS['SafetyError'] = factory; kw = {'family': 'zeta'}",
        "eaf(kw)", "Other: ostrel safety check: unsupported"),
    # --- binding through the vectorcall entry -----------------------------------
    "bind no argument": ("", "nfs()", "TypeError: _normalize_family_spec() takes exactly 1"),
    "bind two positional": ("a = [1]; b = [2]", "nfs(a, b)", "TypeError: _normalize_family_spec() takes"),
    "bind two positional and keyword": ("kw = {}; a = []", "eaf(kw, kw, allowed=a)",
                                        "TypeError: enforce_allowed_family() takes exactly 1"),
    "bind allowed only": ("a = []", "eaf(allowed=a)",
                          "TypeError: enforce_allowed_family() takes exactly 1 positional argument (0 given)"),
    "bind none kwargs": ("", "eaf(None)", "TypeError: Argument 'kwargs' has incorrect type"),
    "bind list kwargs": ("kw = [fresh('family')]", "eaf(kw)", "TypeError: Argument 'kwargs'"),
    "bind dict subclass": ("kw = D(family='t')", "eaf(kw)", "TypeError: Argument 'kwargs'"),
    "bind kwargs keyword": ("kw = {'family': 't'}; a = ['T']", "eaf(kwargs=kw, allowed=a)", "ok"),
    "bind runtime keyword names": ("kw = {fresh('family'): 't'}; named = {fresh('kwargs'): kw}",
                                   "eaf(**named)", "ok"),
    "bind unexpected keyword": ("a = [1]; b = [2]", "nlv(a, other=b)",
                                "TypeError: _normalize_link_value() got an unexpected keyword"),
    "bind multiple values": ("a = [1]; b = [2]", "nfs(a, family=b)",
                             "TypeError: _normalize_family_spec() got multiple values"),
    "bind multiple values kwargs": ("kw = {}", "eaf(kw, kwargs=kw)",
                                    "TypeError: enforce_allowed_family() got multiple values"),
    "bind str subclass keyword": ("named = {S('family'): fresh('x')}", "nfs(**named)", "ok"),
    "bind str subclass multiple values": ("a = [1]; named = {S('family'): [2]}", "nfs(a, **named)",
                                          "TypeError: _normalize_family_spec() got multiple values"),
    "bind str subclass unexpected": ("named = {S('other'): [2]}", "nfs(**named)",
                                     "TypeError: _normalize_family_spec() got an unexpected"),
    "bind eq raises": ("named = {EqRaises(fresh('family')): fresh('x')}", "nfs(**named)",
                       "Boom: eq"),
    "bind keyword not text": ("names = (12345,); values = [[1]]",
                              "vectorcall(nfs, (), names, values)",
                              "TypeError: _normalize_family_spec() keywords must be strings"),
    "bind same keyword twice": ("names = ('family', 'family'); values = [[fresh('A')], [fresh('B')]]",
                                "vectorcall(nfs, (), names, values)", "ok"),
    # --- binding through the generic call slot ----------------------------------
    "generic slot positional": ("a = (fresh('x'),); named = {}", "call(nfs, a, named)", "ok"),
    "generic slot keywords": ("named = {fresh('link_val'): fresh('X')}", "call(nlv, (), named)", "ok"),
    "generic slot no argument": ("named = {}", "call(eaf, (), named)",
                                 "TypeError: enforce_allowed_family() takes exactly 1"),
    "generic slot unexpected keyword": ("a = ([1],); named = {fresh('other'): [2]}",
                                        "call(nfs, a, named)",
                                        "TypeError: _normalize_family_spec() got an unexpected"),
    "generic slot kwargs type": ("a = ([1],); named = {fresh('allowed'): ()}",
                                 "call(eaf, a, named)", "TypeError: Argument 'kwargs'"),
    "generic slot str subclass keyword": ("named = {S(fresh('family')): fresh('x')}",
                                          "call(nfs, (), named)", "ok"),
    "generic slot eq raises": ("named = {EqRaises(fresh('family')): fresh('x')}",
                               "call(nfs, (), named)", "Boom: eq"),
    "generic slot non-str key": ("named = {object(): [2]}", "call(nlv, (), named)",
                                 "TypeError: keywords must be strings"),
    # --- attributes -------------------------------------------------------------
    "attribute kwdefaults": (
        "saved = eaf.__kwdefaults__; other = {'allowed': ('x',)}\n"
        "def swap():\n"
        "    eaf.__kwdefaults__ = other\n"
        "    eaf.__kwdefaults__ = saved",
        "warnings_ignored(swap)", "ok"),
    "attribute refused": ("", "setattr(nfs, '__name__', 1)",
                          "TypeError: __name__ must be set to a string object"),
    "repr and reduce": ("", "(repr(nfs), nfs.__reduce__())", "ok"),
}


# Allow-lists searched without a set, texts scanned a word at a time, and
# refusals joined from pieces.
SCENARIOS.update({
    "enforce exact allowed ok": ("kw = {'family': [fresh(' Poisson'), fresh('t')]}; "
                                 "allowed = [fresh('poisson'), fresh('T '), fresh('gamma')]",
                                 "eaf(kw, allowed=allowed)", "ok"),
    "enforce exact allowed tuple refused": (
        "kw = {'family': [fresh('zeta'), fresh('cauchy')]}; allowed = (fresh('B'), fresh('a '))",
        "eaf(kw, allowed=allowed)", "SafetyError: ostrel safety check: unsupported family requested: cauchy, zeta. Only a, b"),
    "enforce exact allowed then subclass": ("kw = {'family': fresh('x')}; allowed = [fresh('y'), S(' X')]",
                                            "eaf(kw, allowed=allowed)", "ok"),
    "enforce exact allowed beyond capacity": (
        "kw = {'family': fresh('n39')}; allowed = [fresh('N%d' % i) for i in range(40)]",
        "eaf(kw, allowed=allowed)", "ok"),
    "enforce exact allowed str subclass name": (
        "kw = {'family': [yields(S('x'))]}; allowed = [fresh('x')]", "eaf(kw, allowed=allowed)", "ok"),
    "enforce exact allowed unhashable name": (
        "kw = {'family': [yields([1])]}; allowed = [fresh('x')]", "eaf(kw, allowed=allowed)",
        as_the_interpreter(TypeError, lambda: [1] in {"x"})),
    "enforce exact allowed item raises": ("kw = {'family': fresh('x')}; allowed = [fresh('x'), Raising(boom)]",
                                          "eaf(kw, allowed=allowed)", "ValueError: boom"),
    "enforce refused non-ascii": ("kw = {'family': fresh('\\u03a3\\U0001f600')}", "eaf(kw)",
                                  "SafetyError: ostrel safety check: unsupported family requested: \u03c3\U0001f600."),
    "family long ascii": ("x = fresh(' ' * 9 + 'Ab' * 50000 + '\\t' * 17)", "nfs(x)", "ok"),
    "link long ascii canonical": ("x = fresh('ab' * 50000)", "nlv(x)", "ok"),
    "link long ascii blanks": ("x = fresh('\\x1c' * 100001)", "nlv(x)", "ok"),
})


# --- measuring ------------------------------------------------------------------

def shared(obj):
    """Objects that the rest of the interpreter uses too, so their counts move."""
    kind = type(obj)
    if obj is None or kind in (bool, int, float, types.ModuleType):
        return True
    return (kind is str and len(obj) <= 1) or (kind is tuple and len(obj) == 0)


def contents(obj, keys):
    """What `obj` refers to; with `keys`, a dict's str keys too, which its
    traversal skips."""
    referents = gc.get_referents(obj)
    if keys and isinstance(obj, dict):
        referents += dict.keys(obj)
    return referents


def watched_objects(roots, keys=True, depth=3, seen=None):
    """`roots` and what they contain, a few levels down, added to `seen`;
    classes and functions are watched but not entered."""
    seen = {} if seen is None else seen
    stack = [(obj, 0) for obj in roots]
    while stack:
        obj, level = stack.pop()
        if id(obj) in seen or shared(obj):
            continue
        seen[id(obj)] = obj
        if level < depth and not isinstance(obj, (type, types.FunctionType, types.CodeType)):
            stack.extend((r, level + 1) for r in contents(obj, keys))
    return seen


def counts(objects):
    return [sys.getrefcount(obj) for obj in objects]


def describe(obj):
    kind = type(obj)
    if kind in (str, list, tuple, dict, set, frozenset):
        text = repr(obj)
        return text if len(text) < 80 else text[:77] + "..."
    if kind is type or isinstance(obj, type):
        return f"<class {obj.__module__}.{obj.__qualname__}>"
    if kind is types.FunctionType:
        return f"<function {obj.__qualname__}>"
    return f"<{kind.__module__}.{kind.__qualname__} object>"


def first_outcome(thunk, watched_ids):
    """The first call's outcome text and the new objects it handed back."""
    try:
        result = thunk()
    except BaseException as exc:  # noqa: BLE001 - every outcome is recorded
        handed = [type(exc), *exc.args]
        handed += [tb.tb_frame.f_code for tb in module_entries(exc)]
        outcome = f"{type(exc).__name__}: {exc}"
        del exc
    else:
        handed = list(result) if type(result) in (list, tuple) else [result]
        outcome = "ok"
        del result
    return outcome, [obj for obj in handed if id(obj) not in watched_ids and not shared(obj)]


def repeat(thunk, rounds):
    for _ in range(rounds):
        try:
            thunk()
        except BaseException:  # noqa: BLE001 - error paths are what is repeated
            pass


def snapshot(mapping):
    """A copy of `mapping` and a function that puts `mapping` back to it."""
    saved = dict(mapping)

    def restore():
        for key in set(mapping) - set(saved):
            del mapping[key]
        for key, value in saved.items():
            if mapping.get(key, restore) is not value:
                mapping[key] = value

    return saved, restore


# What the module looks up by name at call time, each through caches that
# keep the value they found: four in all.
LOOKED_UP = ("_normalize_family_spec", "SafetyError")
NAME_CACHES = 4


def cacheable_ids():
    """The objects that the module's name caches may hold now."""
    return {id(place[name]) for place in (NS, vars(builtins)) for name in LOOKED_UP
            if name in place}


def moved(obj, history, cacheable=()):
    """Whether a reference count moved between the snapshots in `history`."""
    known = [count for count in history if count is not None]
    if id(obj) in cacheable and history[0] is not None:
        # Taken or given up by a name cache on the first call only.
        if abs(history[1] - history[0]) > NAME_CACHES:
            return True
        known = known[1:]
    if type(obj) is str:
        # Texts may be identifiers that the whole interpreter shares; its own
        # objects (a finished exception's frame, say) may let go of one once.
        # A reference kept or dropped by every call moves it by thousands.
        return history[2] != history[3] or max(known) - min(known) > 2
    return len(set(known)) > 1


def settle_name_caches():
    """Makes each name cache find the namespace's current value, so that none
    keeps what an earlier scenario bound."""
    for kwargs in ({}, {"family": None}, {"family": "not allowed"}, {"family": "t"}):
        try:
            eaf(kwargs)
        except Exception:  # noqa: BLE001 - only the look-ups matter
            pass


def measure(setup, expression):
    settle_name_caches()
    base = dict(globals())
    _, restore_module = snapshot(NS)
    builtins_before, restore_builtins = snapshot(vars(builtins))
    cacheable = cacheable_ids()
    env = dict(base)
    exec(setup, env)
    cacheable |= cacheable_ids()
    thunk = eval("lambda: " + expression, env)

    own = [value for key, value in env.items() if key not in base]
    own += [value for key, value in vars(builtins).items()
            if builtins_before.get(key, snapshot) is not value]
    watched = watched_objects(own)
    # The namespace's keys are identifiers that the whole interpreter shares.
    watched = list(watched_objects([ALLOWED, NS, *NS.values()], keys=False, seen=watched).values())
    del own, builtins_before

    gc.collect()
    initial = counts(watched)
    outcome, handed = first_outcome(thunk, {id(obj) for obj in watched})
    # Keyword names written in the call are constants of its code; being
    # interned they may be shared, so they are watched from here on only.
    known = {id(obj) for obj in watched + handed}
    watched += handed
    watched += [obj for obj in watched_objects(thunk.__code__.co_consts).values()
                if id(obj) not in known]
    gc.collect()
    after_first = counts(watched)
    repeat(thunk, WARM_UP - 1)
    gc.collect()
    blocks = sys.getallocatedblocks()
    after_warm_up = counts(watched)
    repeat(thunk, ROUNDS)
    gc.collect()
    growth = sys.getallocatedblocks() - blocks
    after_all = counts(watched)

    changed = []
    for index, obj in enumerate(watched):
        history = [initial[index] if index < len(initial) else None,
                   after_first[index], after_warm_up[index], after_all[index]]
        if moved(obj, history, cacheable):
            changed.append([describe(obj), history])
    del watched, handed
    restore_module()
    restore_builtins()
    return {"outcome": outcome, "growth": growth, "changed": changed}


def main(names):
    for name in names:
        setup, expression, _ = SCENARIOS[name]
        report = measure(setup, expression)
        gc.collect()
        print(json.dumps({"name": name, **report}), flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
