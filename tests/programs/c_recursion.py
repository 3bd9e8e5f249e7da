"""Loops that run from a body of the module through a slot of the caller's
objects (or a rebound module name) back into a body, with no Python frame
in between: only the functions' own recursion levels can end them.

Run as ``python c_recursion.py ROAD [STACK_KIB]``: builds the loop named ROAD,
calls into it (in a thread with a stack of STACK_KIB KiB, when given), and
prints one line ``ROAD <entries> <expected entries>`` when the call ended in
RecursionError carrying the expected traceback entries and the interpreter
stayed usable. Anything else exits non-zero (a crash kills the
process, which the test reports as a failure).
"""

import functools
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from ostrel.safety import family as fm  # noqa: E402
from ostrel.safety.errors import SafetyError  # noqa: E402
from support import descend, entry_name, module_entry_names  # noqa: E402

nfs = fm._normalize_family_spec
nlv = fm._normalize_link_value
eaf = fm.enforce_allowed_family
NS = vars(fm)
SAVED = {name: NS[name] for name in ("_normalize_family_spec", "SafetyError")}
NAMES = {f: entry_name(f.__name__) for f in (nfs, nlv, eaf)}


def identity(self):
    return self


def text_class(**methods):
    """A str subclass whose str() is itself, so that strip and lower are
    looked up on it; `methods` replace strip, lower and so on."""
    return type("Text", (str,), {"__str__": identity, **methods})


def looping(cls, attribute, make_callable, *args):
    """An instance of `cls` whose class attribute `attribute` is the callable
    that `make_callable(instance)` returns."""
    instance = cls(*args)
    setattr(cls, attribute, make_callable(instance))
    return instance


def unbound(callable_):
    """`callable_` as a class attribute that the slot calls without the
    instance. A bare functools.partial was that up to 3.12; 3.13 gives it a
    __get__ that warns (FutureWarning) on every look-up of the slot method,
    and near the C recursion limit that warning itself fails: the comparison
    slot takes a failed look-up for NotImplemented, so the loop through
    __eq__ ended in a plain "family not found" instead of RecursionError."""
    return staticmethod(callable_)


def into_enforce(allowed_of, kwargs=None):
    """A callable that ignores its caller and enters enforce_allowed_family
    with `allowed_of(instance)`, for slots that pass no usable argument."""
    return lambda instance: unbound(functools.partial(
        eaf, {} if kwargs is None else kwargs, allowed=allowed_of(instance)))


def key_of_enforce(kwargs):
    # min() calls its key with kwargs first: one argument, exactly a dict.
    return functools.partial(min, kwargs, key=eaf)


class Colliding:
    """A key of kwargs that collides with "family", so the containment test
    of kwargs compares it."""

    def __hash__(self):
        return hash("family")


def colliding_kwargs():
    kwargs = {}
    key = Colliding()
    kwargs[key] = None
    Colliding.__eq__ = unbound(key_of_enforce(kwargs))
    return kwargs


def rebound(name, value, call):
    """`call`, once the module name `name` is rebound to `value`."""
    NS[name] = value
    return call


def entering_enforce(kwargs):
    """An object whose str() enters enforce_allowed_family(kwargs)."""
    return looping(type("Entering", (), {}), "__str__",
                   lambda _: unbound(functools.partial(eaf, kwargs)))


def enforce_with_family(family_of):
    """A call of enforce_allowed_family whose family is `family_of(kwargs)`."""
    kwargs = {}
    kwargs["family"] = family_of(kwargs)
    return lambda: eaf(kwargs)


def single_item(attribute):
    """An object whose `attribute` slot is a function object, bound as a method."""
    def build(function):
        return looping(type("Item", (), {}), attribute, lambda _: function)
    return build


def own_text(attribute):
    def build(function):
        other = {"strip": identity, "lower": identity}
        other.pop(attribute)
        return text_class(**{attribute: function}, **other)("x")
    return build


def next_of(function):
    cls = type("Iterating", (list,), {"__iter__": identity, "__next__": function})
    return cls()


def build_roads():
    """Road name -> a function that builds the loop and returns the call that
    enters it and the function whose entries the RecursionError must carry."""
    roads = {
        # --- the function object itself as a slot method -------------------------
        "nfs __iter__ of a list subclass": lambda: (
            lambda: nfs(type("L", (list,), {"__iter__": nfs})()), nfs),
        "nfs __iter__ of a set subclass": lambda: (
            lambda: nfs(type("S", (set,), {"__iter__": nfs})()), nfs),
        "nfs __next__": lambda: (lambda: nfs(next_of(nfs)), nfs),
        "nfs __str__": lambda: (lambda: nfs(single_item("__str__")(nfs)), nfs),
        "nfs __str__ of an item": lambda: (lambda: nfs([single_item("__str__")(nfs)]), nfs),
        "nfs strip": lambda: (lambda: nfs(own_text("strip")(nfs)), nfs),
        "nfs lower": lambda: (lambda: nfs(own_text("lower")(nfs)), nfs),
        "nlv __str__": lambda: (lambda: nlv(single_item("__str__")(nlv)), nlv),
        "nlv strip": lambda: (lambda: nlv(own_text("strip")(nlv)), nlv),
        "nlv lower": lambda: (lambda: nlv(own_text("lower")(nlv)), nlv),
        # get is called with "model" as well: a property passes the dict alone
        "nlv get": lambda: (lambda: nlv(type("D", (dict,), {"get": property(nlv)})()), nlv),
        "nlv __str__ of the model entry": lambda: (
            lambda: nlv({"model": single_item("__str__")(nlv)}), nlv),
        # --- enforce_allowed_family, entered with a dict of its own --------------
        "eaf __iter__ of allowed": lambda: (
            lambda: eaf({}, allowed=looping(type("L", (list,), {}), "__iter__",
                                            into_enforce(lambda i: i))), eaf),
        "eaf __next__ of allowed": lambda: (
            lambda: eaf({}, allowed=looping(type("I", (list,), {"__iter__": identity}),
                                            "__next__", into_enforce(lambda i: i))), eaf),
        "eaf __str__ of an allowed item": lambda: (
            lambda: eaf({}, allowed=[looping(type("A", (), {}), "__str__",
                                             into_enforce(lambda i: [i]))]), eaf),
        "eaf strip of an allowed item": lambda: (
            lambda: eaf({}, allowed=[looping(text_class(lower=identity), "strip",
                                             into_enforce(lambda i: [i]), "x")]), eaf),
        "eaf lower of an allowed item": lambda: (
            lambda: eaf({}, allowed=[looping(text_class(strip=identity), "lower",
                                             into_enforce(lambda i: [i]), "x")]), eaf),
        "eaf __hash__ of an allowed name": lambda: (
            lambda: eaf({}, allowed=[looping(text_class(strip=identity, lower=identity),
                                             "__hash__", into_enforce(lambda i: [i]), "x")]),
            eaf),
        "eaf __eq__ of a key of kwargs": lambda: (lambda: eaf(colliding_kwargs()), eaf),
        "eaf __str__ of the family (one name)": lambda: (
            enforce_with_family(entering_enforce), eaf),
        "eaf __str__ of the family (in a list)": lambda: (
            enforce_with_family(lambda kwargs: [entering_enforce(kwargs)]), eaf),
        # --- the generic call slot ----------------------------------------------
        "nfs __str__ through the generic call slot": lambda: (
            lambda: nfs(single_item("__str__")(property(nfs.__call__))), nfs),
        "nlv get through the generic call slot": lambda: (
            lambda: nlv(type("D", (dict,), {"get": property(nlv.__call__)})()), nlv),
        "eaf __str__ through the generic call slot, with keywords": lambda: (
            lambda: eaf({}, allowed=[looping(
                type("A", (), {}), "__str__",
                lambda i: unbound(functools.partial(eaf.__call__, {}, allowed=[i])))]), eaf),
        # --- rebound module names -----------------------------------------------
        "_normalize_family_spec rebound to eaf": lambda: (
            rebound("_normalize_family_spec", eaf, enforce_with_family(lambda kwargs: kwargs)), eaf),
        "_normalize_family_spec rebound to nlv": lambda: (
            rebound("_normalize_family_spec", nlv,
                    enforce_with_family(lambda kwargs: {"model": entering_enforce(kwargs)})), nlv),
        "_normalize_family_spec rebound to a wrapper of nfs": lambda: (
            rebound("_normalize_family_spec", functools.partial(nfs),
                    enforce_with_family(entering_enforce)), nfs),
        "SafetyError rebound into eaf": lambda: (
            rebound("SafetyError", key_of_enforce({}), lambda: eaf({})), eaf),
        "SafetyError rebound into nfs": lambda: (
            rebound("SafetyError", functools.partial(min, entering_enforce({}), key=nfs),
                    lambda: eaf({})), nfs),
        "SafetyError rebound into nlv": lambda: (
            rebound("SafetyError", functools.partial(min, entering_enforce({}), key=nlv),
                    lambda: eaf({})), nlv),
    }
    return roads


ROADS = tuple(build_roads())


def main(road):
    call, expected = build_roads()[road]()
    try:
        call()
    except RecursionError as exc:
        entries = module_entry_names(exc)
    else:
        raise SystemExit(f"{road}: no RecursionError")
    finally:
        NS.update(SAVED)
    # The interpreter's depth came back down and the module works as before.
    descend(sys.getrecursionlimit() - 50)
    assert nfs([" Gaussian ", None]) == ["gaussian"]
    assert nlv({"model": " NegLog"}) == "neglog"
    assert eaf({"family": " T"}) == ("t",)
    try:
        eaf({})
    except SafetyError:
        pass
    else:
        raise SystemExit("SafetyError not raised")
    print(road, entries.count(NAMES[expected]), len(entries))


def in_thread(stack_kib, run):
    """Runs `run` in a thread with a stack of `stack_kib` KiB; what it raises
    ends the program as it would in the main thread."""
    import threading

    failure = []

    def target():
        try:
            run()
        except BaseException as exc:  # noqa: BLE001 - handed to the main thread
            failure.append(exc)

    threading.stack_size(stack_kib * 1024)
    thread = threading.Thread(target=target)
    thread.start()
    thread.join()
    if failure:
        raise failure[0]


if __name__ == "__main__":
    if len(sys.argv) > 2:
        in_thread(int(sys.argv[2]), lambda: main(sys.argv[1]))
    else:
        main(sys.argv[1])
