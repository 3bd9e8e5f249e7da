"""Fails one allocation at a time inside calls of the three functions.

Run by test_allocation_failures.py as ``python -I failing_allocations.py
NAME...`` in a fresh interpreter, so that a crash cannot take the test run
down. For each named path (see PATHS) and each way of calling it (the
vectorcall entry and the type's generic call slot), it first runs the call
WARM_UP times and records its normal outcome (which must start as the path's
table entry says, so that the path is the one it is named after), then for
n = 0, 1, 2, ... fails only the n-th allocation made
inside the call (``_testcapi.set_nomemory(n, n + 1)``). The loop ends at the
first n where even failing every allocation from the n-th on gives the normal
outcome: the call makes no more than n allocations. Then every n of that range
runs ROUNDS more times, and the watched reference counts and the count of
allocated blocks must not grow.

For every path and way of calling it prints one JSON line: the normal outcome,
the number of allocations, the problems found (a run whose outcome is neither
the normal one nor a MemoryError, or that has a SystemError in its chain, or
a MemoryError in place of the path's own exception once that was made; the
path's own exception may have lost its message, or traceback entries), the
runs that ended in the interpreter's own SystemError for an exception it lost
(see lost_by_the_interpreter), and what the repeated rounds left behind. Before each run it writes the path and n
to stderr, so that a crash names the run it happened in.

The collector is off while the loops run: a collection inside the window
would move the counts from run to run.
"""

import functools
import gc
import json
import re
import sys
from pathlib import Path

import _testcapi

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import ostrel.safety.family as module  # noqa: E402
from ostrel.safety.family import (  # noqa: E402
    _normalize_family_spec as nfs,
    _normalize_link_value as nlv,
    enforce_allowed_family as eaf,
)
from support import (  # noqa: E402
    Boom, EqRaises, NotAnException, Other, Raising, Text, exception_chain, fresh,
    interpreter_text, module_entry_names, traceback_entries,
)

NS = vars(module)
ALLOWED = eaf.__kwdefaults__["allowed"]
SafetyError = NS["SafetyError"]
ROUNDS = 30
WARM_UP = 1100
# Far beyond what any path allocates: a loop that gets here never ends.
LIMIT = 3000
DELETED = object()


# --- the caller's objects --------------------------------------------------------

# What the __str__ of a Raising item raises.
BOOM_STR = functools.partial(Boom, "str")


class Recased(str):
    """str() of an item may give a str subclass: its own strip and lower run."""

    def strip(self):
        return Recased(str.strip(self))

    def lower(self):
        return str.lower(self)


class Kept(str):
    """str() of an item may give a str subclass whose strip and lower keep it
    one: the name's canonical form is then no exact str."""

    def strip(self):
        return Kept(str.strip(self))

    def lower(self):
        return Kept(str.lower(self))


class Walked(list):
    """A list subclass: walked through its iterator."""


class WithGet(dict):
    def get(self, key, default=None):
        return dict.get(self, key, default)


class GetRaises(dict):
    def get(self, key, default=None):
        raise Boom("get")


class D(dict):
    pass


class S(str):
    pass


class EqualOnce:
    """Hashes like "family" and equals it once; comparing it again raises."""

    def __init__(self):
        self.compared = False

    def __hash__(self):
        return hash("family")

    def __eq__(self, other):
        if self.compared:
            raise Boom("eq")
        self.compared = True
        return other == "family"


def returns_instance(message):
    return Other(message)


def returns_class(message):
    return Other


def returns_text(message):
    return "not an exception"


def returns_bad_class(message):
    return NotAnException


def returns_other_class(message):
    return int


def tuple_normalizer(value):
    return (" not canonical", "gaussian")


HELD = ["gaussian", "t"]


def held_list_normalizer(value):
    return HELD


def annotations_of(f):
    return f.__annotations__


def without_annotations():
    """The link function, with its annotations dropped: the next read makes them."""
    nlv.__annotations__ = None
    return (nlv,)


def forms_forgotten(args):
    """Makes `args` after 200 other short texts have been canonicalised: the
    module keeps the forms of the texts it met last, and these push out the
    path's own, so that every run makes its name's form anew."""
    def make():
        for i in range(200):
            nlv(f"Forget{i}")
        return args
    return make


# --- the paths -------------------------------------------------------------------
# name -> (function, args, kwargs, names to rebind in the module namespace
# (DELETED deletes), expected start of the normal outcome). `args` may be a
# function that makes them afresh for every call.

PATHS = {
    # _normalize_family_spec: each kind of family
    "family none": (nfs, (None,), {}, {}, "ok"),
    "family text": (nfs, (fresh(" Gaussian "),), {}, {}, "ok"),
    "family new text": (nfs, forms_forgotten((fresh(" Zeta "),)), {}, {}, "ok"),
    "family non-ascii": (nfs, (fresh("\u00c9T\u00c9 "),), {}, {}, "ok"),
    "family int": (nfs, (12345,), {}, {}, "ok"),
    "family str subclass text": (nfs, (Text(Recased(" Beta ")),), {}, {}, "ok"),
    "family list": (nfs, ([fresh("A "), None, 7, "\u0130x", fresh("b")],), {}, {}, "ok"),
    "family tuple": (nfs, ((fresh("A"), fresh("b")),), {}, {}, "ok"),
    "family set": (nfs, ({fresh("A"), fresh("b")},), {}, {}, "ok"),
    "family walked": (nfs, (Walked([fresh("A"), None, fresh("b")]),), {}, {}, "ok"),
    "family str raises": (nfs, ([fresh("a"), Raising(BOOM_STR)],), {}, {}, "Boom: str"),
    "family by keyword": (nfs, (), {"family": [fresh("A")]}, {}, "ok"),
    "family many names": (nfs, ([fresh(f"N{i} ") for i in range(20)],), {}, {}, "ok"),
    "family many names in a set": (nfs, ({fresh(f"N{i} ") for i in range(20)},), {}, {}, "ok"),
    # _normalize_link_value
    "link none": (nlv, (None,), {}, {}, "ok"),
    "link text": (nlv, forms_forgotten((fresh(" NegLog "),)), {}, {}, "ok"),
    "link dict": (nlv, ({"model": fresh("NegLog ")},), {}, {}, "ok"),
    "link dict missing": (nlv, ({"other": 1},), {}, {}, "ok"),
    "link dict subclass": (nlv, (WithGet(model=fresh(" \u00c5B")),), {}, {}, "ok"),
    "link get raises": (nlv, (GetRaises(),), {}, {}, "Boom: get"),
    "link str raises": (nlv, (Raising(BOOM_STR),), {}, {}, "Boom: str"),
    # enforce_allowed_family: accepted
    "enforce one name": (eaf, ({"family": fresh(" Gaussian")},), {}, {}, "ok"),
    "enforce names": (eaf, ({"family": [fresh("poisson"), fresh("T ")]},), {}, {}, "ok"),
    # A set's short texts read from its table: the names' block past the
    # inline room, forms made anew; then a member that is none.
    "enforce set": (eaf, ({"family": {fresh("Gamma"), fresh(" poisson"), None}},), {}, {}, "ok"),
    "enforce set of many names": (eaf, forms_forgotten(({"family": {fresh(f"N{i} ") for i in range(20)}},)),
                                  {"allowed": [f"n{i}" for i in range(20)]}, {}, "ok"),
    "enforce set with another member": (eaf, ({"family": {fresh("Gamma"), 7, fresh("T")}},),
                                        {"allowed": ["gamma", "7", "t"]}, {}, "ok"),
    # Names keyed as short texts off their road: a str subclass alone (its
    # own strip and lower never run), a text of 16 with a blank at an end.
    "enforce str subclass": (eaf, forms_forgotten(({"family": Recased(" Zeta9")},)),
                             {"allowed": ["zeta9"]}, {}, "ok"),
    "enforce text of 16": (eaf, forms_forgotten(({"family": fresh(" LogLogisticSurX")},)),
                           {"allowed": ["loglogisticsurx"]}, {}, "ok"),
    "enforce allowed list": (eaf, ({"family": fresh("X")},), {"allowed": [fresh("x "), 7]}, {},
                             "ok"),
    "enforce allowed plain names": (eaf, forms_forgotten(({"family": fresh(" Zeta9 ")},)),
                                    {"allowed": (fresh("T"), fresh("ZETA9"))}, {}, "ok"),
    "enforce allowed long names": (eaf, ({"family": fresh("lognormal survival extended")},),
                                   {"allowed": [fresh("  Lognormal Survival Extended "),
                                                fresh("ZETA")]}, {}, "ok"),
    "enforce allowed names, name of a subclass": (
        eaf, forms_forgotten(({"family": Text(Kept(" Zeta "))},)),
        {"allowed": [fresh("Zeta"), fresh("T ")]}, {}, "ok"),
    "enforce allowed generator": (eaf, ({"family": [fresh("x")]},),
                                  {"allowed": "generator"}, {}, "ok"),
    # Past the inline keys: their block, the index (a third name), a set's
    # items gathered, the forms kept as str growing their block.
    "enforce allowed many names": (eaf, ({"family": [fresh("N0"), fresh(" n39"), fresh("N7"), fresh("x")]},),
                                   {"allowed": [fresh(f"N{i} ") for i in range(40)] + [fresh("X")]}, {}, "ok"),
    "enforce allowed large set": (eaf, ({"family": [fresh("N0"), fresh(" n39"), fresh("N7")]},),
                                  {"allowed": {fresh(f"N{i} ") for i in range(40)}}, {}, "ok"),
    "enforce allowed many long names": (
        eaf, ({"family": [fresh("long name number 3"), fresh("N1")]},),
        {"allowed": [fresh(f" Long Name Number {i}") for i in range(20)] + [fresh("n1")]}, {}, "ok"),
    "enforce normaliser returns tuple": (eaf, ({"family": 1},), {},
                                         {"_normalize_family_spec": tuple_normalizer},
                                         "SafetyError: ostrel safety check: unsupported"),
    "enforce normaliser returns held list": (eaf, ({"family": 1},), {},
                                             {"_normalize_family_spec": held_list_normalizer},
                                             "ok"),
    # enforce_allowed_family: each SafetyError
    "enforce missing": (eaf, ({},), {}, {}, "SafetyError: ostrel safety check: please pass"),
    "enforce empty": (eaf, ({"family": [None]},), {}, {},
                      "SafetyError: ostrel safety check: 'family' may not be empty"),
    "enforce unsupported one": (eaf, ({"family": fresh("Cauchy")},), {}, {},
                                "SafetyError: ostrel safety check: unsupported family "
                                "requested: cauchy. Only beta,"),
    "enforce unsupported names": (eaf, ({"family": [fresh("zeta"), fresh("gamma"), fresh("Eta")]},),
                                  {"allowed": ["Gamma", "t"]}, {},
                                  "SafetyError: ostrel safety check: unsupported family "
                                  "requested: eta, zeta. Only gamma, t allowed."),
    "enforce unsupported many names": (eaf, ({"family": [fresh(f"Zeta{i} ") for i in range(70)]},),
                                       {"allowed": {fresh(f"n{i}") for i in range(70)}}, {},
                                       "SafetyError: ostrel safety check: unsupported family "
                                       "requested: zeta0, zeta1, zeta10, zeta11,"),
    "enforce unsupported among many": (eaf, ({"family": fresh("zeta")},),
                                       {"allowed": tuple(fresh(f"N{i} ") for i in range(40))}, {},
                                       "SafetyError: ostrel safety check: unsupported family "
                                       "requested: zeta. Only n0, n1, n10,"),
    # names the module looks up
    "enforce normaliser missing": (eaf, ({"family": "t"},), {},
                                   {"_normalize_family_spec": DELETED},
                                   "NameError: name '_normalize_family_spec' is not defined"),
    "enforce safety error missing": (eaf, ({},), {}, {"SafetyError": DELETED},
                                     "NameError: name 'SafetyError' is not defined"),
    # errors from the caller's objects
    "enforce key equal once": (eaf, lambda: ({EqualOnce(): 1},), {}, {}, "Boom: eq"),
    "enforce allowed not iterable": (eaf, ({"family": "t"},), {"allowed": None}, {},
                                     f"TypeError: {interpreter_text(TypeError, iter, None)}"),
    "enforce family str raises": (eaf, ({"family": Raising(BOOM_STR)},), {}, {}, "Boom: str"),
    "enforce allowed str raises": (eaf, ({"family": "t"},), {"allowed": [Raising(BOOM_STR)]}, {},
                                   "Boom: str"),
    # the raise procedure
    "raise returned instance": (eaf, ({},), {}, {"SafetyError": returns_instance},
                                "Other: ostrel safety check: please pass"),
    "raise returned class": (eaf, ({"family": []},), {}, {"SafetyError": returns_class},
                             "Other: "),
    "raise returned text": (eaf, ({"family": "zeta"},), {}, {"SafetyError": returns_text},
                            "TypeError: raise: exception class must be a subclass"),
    "raise class returning int": (eaf, ({},), {}, {"SafetyError": returns_bad_class},
                                  "TypeError: calling <class "),
    "raise returned other class": (eaf, ({},), {}, {"SafetyError": returns_other_class},
                                   "TypeError: raise: exception class must be a subclass"),
    # a function's attribute made on read
    "annotations made again": (annotations_of, without_annotations, {}, {}, "ok dict {}"),
    # binding
    "bind no argument": (nfs, (), {}, {}, "TypeError: _normalize_family_spec() takes exactly 1"),
    "bind two positional": (nlv, (1, 2), {}, {},
                            "TypeError: _normalize_link_value() takes exactly 1"),
    "bind allowed only": (eaf, (), {"allowed": ()}, {},
                          "TypeError: enforce_allowed_family() takes exactly 1 positional "
                          "argument (0 given)"),
    "bind kwargs type": (eaf, (None,), {}, {}, "TypeError: Argument 'kwargs' has incorrect type"),
    "bind dict subclass": (eaf, (D(family="t"),), {}, {},
                           "TypeError: Argument 'kwargs' has incorrect type (expected dict, "
                           "got D). Subclasses"),
    "bind unexpected keyword": (nlv, (1,), {"model": 2}, {},
                                "TypeError: _normalize_link_value() got an unexpected keyword"),
    "bind multiple values": (nfs, (1,), {"family": 2}, {},
                             "TypeError: _normalize_family_spec() got multiple values"),
    "bind kwargs by keyword": (eaf, (), {"kwargs": {"family": "T"}, "allowed": ["t"]}, {}, "ok"),
    "bind str subclass keyword": (nfs, (), {S("family"): "x"}, {}, "ok"),
    "bind str subclass unexpected": (nfs, (), {S("other"): "x"}, {},
                                     "TypeError: _normalize_family_spec() got an unexpected"),
    "bind str subclass multiple": (nfs, (1,), {S("family"): "x"}, {},
                                   "TypeError: _normalize_family_spec() got multiple values"),
    "bind str subclass unexpected after positional": (
        nfs, (1,), {S("other"): "x"}, {}, "TypeError: _normalize_family_spec() got an unexpected"),
    "bind keywords not text": (nlv, (), {1: 1, 2: 2}, {}, "TypeError: keywords must be strings"),
    "bind keyword eq raises": (nfs, (), {EqRaises("family"): "x"}, {}, "Boom: eq"),
}


def generator_of(values):
    return (v for v in values)


def open_window(window):
    """Makes the allocations `window` (start, stop) names fail; None leaves
    every allocation alone."""
    if window is not None:
        _testcapi.set_nomemory(*window)


def call_vector(f, args, kwargs, window=None):
    open_window(window)
    try:
        return f(*args, **kwargs)
    finally:
        _testcapi.remove_mem_hooks()


def call_generic(f, args, kwargs, window=None):
    open_window(window)
    try:
        return type(f).__call__(f, *args, **kwargs)
    finally:
        _testcapi.remove_mem_hooks()


WAYS = {"vectorcall": call_vector, "generic slot": call_generic}


# --- outcomes --------------------------------------------------------------------

def describe(outcome):
    kind, value = outcome
    if kind == "ok":
        return f"ok {type(value).__name__} {value!r}"
    return f"{type(value).__name__}: {value} {module_entry_names(value)}"


# From 3.11 the interpreter makes a Python frame's frame object only when
# something needs it, as a traceback does when the frame ends with an
# exception. If that allocation fails, the interpreter drops the pending
# exception and the MemoryError alike, and the call of that Python function
# (a __str__ of the caller's that raises, say) returns NULL with no exception
# set: the interpreter then raises this SystemError in the module's call,
# naming the caller's function, whose frame the traceback no longer has.
LOST_EXCEPTION = re.compile(r"<function (\S+) at 0x[0-9a-f]+> returned NULL without setting an exception")
MODULE_FUNCTIONS = {nfs.__name__, nlv.__name__, eaf.__name__}


def lost_by_the_interpreter(exc):
    """Whether `exc` is that SystemError of the interpreter's own (a fault of
    the module names one of its own functions, or keeps the frames)."""
    found = LOST_EXCEPTION.fullmatch(str(exc)) if type(exc) is SystemError else None
    if found is None or found[1] in MODULE_FUNCTIONS:
        return False
    codes = [tb.tb_frame.f_code for tb in traceback_entries(exc)]
    return found[1] not in [getattr(code, "co_qualname", code.co_name) for code in codes]


def is_subsequence(part, whole):
    rest = iter(whole)
    return all(any(x == y for y in rest) for x in part)


def in_place_of_the_exception(error, normal):
    """Whether the MemoryError `error` stands in place of the path's own
    exception, made in full but for the module's traceback entries (its
    context then): adding an entry that cannot be made must leave that
    exception pending. The interpreter's own entries do replace it, but
    then the path's exception carries the module's entries already (a
    caller's frame failed after the call), or the MemoryError gets them
    (a frame of the caller's code failed during the call)."""
    context = error.__context__
    return (normal[0] == "raised" and not module_entry_names(error)
            and type(context) is type(normal[1]) and str(context) == str(normal[1])
            and module_entry_names(context) != module_entry_names(normal[1]))


def problem(outcome, normal):
    """Why `outcome` of a failing run is wrong, or None."""
    kind, value = outcome
    if kind == "ok":
        if normal[0] != "ok":
            return "a result where the normal call raises"
        if type(value) is not type(normal[1]) or value != normal[1]:
            return "a result that differs from the normal one"
        if type(value) in (list, tuple) and [type(x) for x in value] != [type(x) for x in normal[1]]:
            return "a result whose items differ in type"
        return None
    if any(isinstance(e, SystemError) and not lost_by_the_interpreter(e) for e in exception_chain(value)):
        return "a SystemError"
    if lost_by_the_interpreter(value):
        return None
    if type(value) is MemoryError:
        if in_place_of_the_exception(value, normal):
            return "a MemoryError in place of the path's exception"
        return None
    if normal[0] != "raised" or type(value) is not type(normal[1]):
        return "an exception of another type"
    # Raising with a formatted message, the interpreter raises the type
    # without its message when the text cannot be made.
    if str(value) != str(normal[1]) and value.args != ():
        return "the path's exception with another message"
    if not is_subsequence(module_entry_names(value), module_entry_names(normal[1])):
        return "traceback entries that the normal call does not have"
    return None


def same(outcome, normal):
    if outcome[0] != normal[0]:
        return False
    if outcome[0] == "ok":
        return problem(outcome, normal) is None
    return describe(outcome) == describe(normal)


# --- running ---------------------------------------------------------------------

def runner(way, f, args, kwargs):
    """A call of the path, with fresh per-call arguments made outside the window."""
    call = WAYS[way]

    def make():
        made = args() if callable(args) else args
        if kwargs.get("allowed") == "generator":
            return made, dict(kwargs, allowed=generator_of(("y", "X")))
        return made, kwargs

    def run(start, stop):
        # The exception is returned without a name in this frame keeping it:
        # its traceback refers to this frame, so a local would make a cycle,
        # and with the collector off, the failing runs' MemoryErrors would
        # stay alive. From 3.12 the interpreter keeps 16 MemoryErrors for
        # reuse and, once they are all in use, raises one shared instance
        # that keeps every traceback it has been raised with.
        a, kw = make()
        try:
            return ("ok", call(f, a, kw, (start, stop)))
        except BaseException as exc:  # noqa: BLE001 - every outcome is examined
            return ("raised", exc)

    def normal():
        a, kw = make()
        try:
            return ("ok", call(f, a, kw))
        except BaseException as exc:  # noqa: BLE001
            return ("raised", exc)

    return run, normal


def rebind(names):
    saved = {}
    for key, value in names.items():
        saved[key] = NS.get(key, DELETED)
        if value is DELETED:
            NS.pop(key, None)
        else:
            NS[key] = value
    return saved


def watched_objects(f, args, kwargs, normal):
    if callable(args):
        args = ()
    objects = [f, ALLOWED, *ALLOWED, *NS.values(), *args, *kwargs.values()]
    for arg in [*args, *kwargs.values()]:
        if type(arg) in (list, tuple, set, Walked):
            objects += list(arg)
        if isinstance(arg, dict):
            objects += [*arg.keys(), *arg.values()]
    if normal[0] == "ok" and type(normal[1]) in (list, tuple):
        objects += list(normal[1])
    shared = (type(None), bool, int, type(Ellipsis))
    return [o for o in objects if type(o) not in shared]


def examine(name, way):
    f, args, kwargs, names, expected = PATHS[name]
    saved = rebind(names)
    try:
        run, normal_call = runner(way, f, args, kwargs)
        # The interpreter gives a code object its inline caches on its
        # 1024th run, and a failure of that allocation ends the frame with
        # no exception set (a SystemError of the interpreter's own, from any
        # Python function). Every function that runs in the window is past
        # that run first.
        for _ in range(WARM_UP):
            normal_call()
        normal = normal_call()
        report = {"name": name, "way": way, "normal": describe(normal), "problems": [],
                  "lost by the interpreter": []}
        if not describe(normal).startswith(expected):
            report["problems"].append(f"normal outcome is not {expected!r}")
            return report
        gc.disable()
        count = None
        for n in range(LIMIT):
            print(f"{name} / {way}: n = {n}", file=sys.stderr, flush=True)
            outcome = run(n, n + 1)
            why = problem(outcome, normal)
            if why is not None:
                report["problems"].append(f"n = {n}: {why}: {describe(outcome)}")
            elif outcome[0] == "raised" and lost_by_the_interpreter(outcome[1]):
                report["lost by the interpreter"].append(n)
            if same(outcome, normal) and same(run(n, 0), normal):
                count = n
                break
            del outcome
        report["allocations"] = count
        if count is None:
            report["problems"].append(f"still allocating after {LIMIT} allocations")
            return report

        # The same runs again: nothing they leave may add up.
        for n in range(count + 1):
            run(n, n + 1)
        watched = watched_objects(f, args, kwargs, normal)
        gc.collect()
        before = [sys.getrefcount(o) for o in watched]
        blocks = sys.getallocatedblocks()
        for _ in range(ROUNDS):
            for n in range(count + 1):
                run(n, n + 1)
        gc.collect()
        report["growth"] = sys.getallocatedblocks() - blocks
        after = [sys.getrefcount(o) for o in watched]
        report["moved"] = [
            [repr(o)[:60], b, a] for o, b, a in zip(watched, before, after) if a != b]
        return report
    finally:
        gc.enable()
        for key, value in saved.items():
            if value is DELETED:
                NS.pop(key, None)
            else:
                NS[key] = value


def main(names):
    for name in names:
        for way in WAYS:
            print(json.dumps(examine(name, way)), flush=True)


if __name__ == "__main__":
    main(sys.argv[1:] or list(PATHS))
