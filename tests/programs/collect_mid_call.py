"""A call during which the collector runs at every allocation, and each
collection runs a finalizer (``__del__`` of an object in a reference cycle)
that drops the last reference to an object the call is using: a keyword
value, a kwargs entry, an item of the walked collection, a module name.

Run as ``python collect_mid_call.py SCENARIO``; prints the call's outcome.
A use of freed memory shows as a crash, a sanitizer report or a wrong outcome.
"""

import ctypes
import functools
import gc
import sys
import weakref
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from ostrel.safety import family as fm  # noqa: E402
from support import module_entries  # noqa: E402

nfs = fm._normalize_family_spec
eaf = fm.enforce_allowed_family
NS = vars(fm)

action = None
ran_in = []  # the code of the frame in which each armed action ran

# Up to 3.11 an allocation that passes the threshold runs the collector right
# there, so also inside the module's own allocations. From 3.12 it only
# schedules a collection, which runs at the evaluation loop's next check: in
# caller code that the call runs, or once the call has returned.
COLLECTS_IN_ALLOCATIONS = sys.version_info < (3, 12)


class Point:
    """Instances of a class take no free list: making one counts as an
    allocation for the collector."""


# Kept for good: a collection resets the allocation count, and freeing the
# garbage counts down again, so each finalizer leaves live objects behind to
# make the very next allocation collect.
BALLAST = []


class Reaper:
    """Garbage with a finalizer; each one leaves the next for the next
    collection."""

    def __init__(self):
        self.cycle = self

    def __del__(self):
        Reaper()
        BALLAST.extend((Point(), Point(), Point()))
        if action is not None:
            action()


def during(call):
    """Runs `call()` with the collector running at every allocation, and
    returns what it returned or the name and text of what it raised. Exits
    if no armed action ran, or if one ran in `call`'s own frame where only an
    allocation of the module could have run it, which is after the call from
    3.12: the scenario would then test nothing."""
    global action
    Reaper()
    gc.set_threshold(1)
    gc.collect()  # from now on every allocation collects
    del ran_in[:]
    try:
        outcome = repr(call())
    except Exception as error:  # the outcome is printed and compared
        outcome = f"{type(error).__name__}: {error}"
    finally:
        action = None
        gc.set_threshold(700, 10, 10)
    if not ran_in:
        raise SystemExit("no armed action ran")
    if not COLLECTS_IN_ALLOCATIONS and call.__code__ in ran_in:
        raise SystemExit("an action ran in the calling frame, after the call")
    return outcome


def arm(act):
    """From now on the next collection runs `act`, once. Called from the
    caller's own code at the moment the call reaches the risky place."""
    global action

    def run():
        global action
        action = None
        # Called by Reaper.__del__, in the frame that the collector ran in.
        ran_in.append(sys._getframe(2).f_code)
        act()

    action = run


class Name(str):
    """A keyword name that is no interned parameter name: binding compares it
    with __eq__, which arms the action and then allocates."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        arm(self.act)
        Point()
        return str.__eq__(self, other)


class Item:
    """Whose repr (and so str) arms the action, then allocates."""

    def __init__(self, text, act=None):
        self.text, self.act = text, act

    def __repr__(self):
        if self.act is not None:
            arm(self.act)
            Point()
        return self.text


class Canonical(str):
    """A canonical name whose hash arms the action on its `at`-th call."""

    def __new__(cls, text, act, at):
        made = super().__new__(cls, text)
        made.act, made.at = act, at
        return made

    def __hash__(self):
        self.at -= 1
        if self.at == 0:
            arm(self.act)
            Point()
        return str.__hash__(self)


def canonical_text(act, at):
    """A str subclass whose canonical form is a Canonical name."""

    class Text(str):
        def __str__(self):
            return self

        def strip(self):
            return self

        def lower(self):
            return Canonical(str.lower(self), act, at)

    return Text


def keyword_value_of_generic_call():
    # PyObject_Call on the slot's wrapper hands the slot the caller's own
    # dict (a call with ** would pass a copy); the value lives only there.
    call = ctypes.pythonapi.PyObject_Call
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object] * 3
    kwargs = {}
    kwargs[Name("kwargs")] = {"family": [" Gaussian"]}
    next(iter(kwargs)).act = kwargs.clear
    return during(lambda: call(type(eaf).__call__, (eaf,), kwargs))


def family_entry_during_the_normaliser_call():
    # A rebound normaliser that allocates before it reads its argument; the
    # last item of allowed arms the action when its str() returns. allowed is
    # walked through an iterator, so its set exists before the walk and
    # nothing else allocates between the arming and the normaliser.
    kwargs = {"family": ["gaussian", "t"]}

    class Last:
        def __str__(self):
            arm(lambda: kwargs.pop("family"))
            return "t"

    NS["_normalize_family_spec"] = list
    try:
        return during(lambda: eaf(kwargs, allowed=iter(["gaussian", Last()])))
    finally:
        NS["_normalize_family_spec"] = nfs


def family_entry_during_its_walk():
    kwargs = {}
    kwargs["family"] = [Item(" Gaussian", lambda: kwargs.pop("family")), "T"]
    return during(lambda: eaf(kwargs))


def item_of_the_walked_list(call):
    def scenario():
        # The walked item's str() formats its fields one after the other,
        # without a reference of its own: the errno's str() runs first and
        # empties the list, so only the walk's reference keeps the rest.
        walked = []
        errno = Item(" Errno", walked.clear)
        walked += [OSError(errno, "".join(("Bad ", "Text")), "".join(("Some", "File"))), "T"]
        del errno
        return during(lambda: call(walked))
    return scenario


def model_entry_of_the_link_dict():
    # The same kind of value under "model", which the dict alone holds.
    link = {}
    errno = Item(" Errno", link.clear)
    link["model"] = OSError(errno, "".join(("Bad ", "Text")), "".join(("Some", "File")))
    del errno
    return during(lambda: fm._normalize_link_value(link))


def safety_error_while_the_message_is_built():
    # A stand-in that the namespace alone holds, freed as soon as it is
    # rebound. The second hash of a name is the one that builds the
    # message's set, after the look-up.
    NS["SafetyError"] = functools.partial(SAFETY_ERROR)

    def rebind():
        NS["SafetyError"] = functools.partial(LookupError)

    text = canonical_text(rebind, 2)
    try:
        return during(lambda: eaf({"family": [text("Zeta"), "eta"]}))
    finally:
        NS["SafetyError"] = SAFETY_ERROR


def builtins_while_the_entry_is_made():
    # Every failing call adds an entry, a frame whose builtins are read from
    # the namespace's __builtins__; each collection replaces that dict.
    def rebind():
        NS["__builtins__"] = dict(vars(BUILTINS))
        arm(rebind)

    kept = []

    def fail_often():
        arm(rebind)
        for _ in range(50):
            try:
                nfs(Item(1))  # __repr__ returns no str
            except TypeError as error:
                kept.append(error)  # its frame stays, so each entry makes a new one
        frames = [tb.tb_frame for error in kept for tb in module_entries(error)]
        return len(frames), all(frame.f_builtins["len"] is len for frame in frames)

    NS["__builtins__"] = dict(vars(BUILTINS))
    try:
        return during(fail_often)
    finally:
        NS["__builtins__"] = BUILTINS


def name_of_the_normalised_list():
    # The first name's hash, in the membership test, empties the list that
    # holds it, found through the collector's referrers.
    names = []

    def empty_lists_holding_the_name():
        name = names[0]()
        for referrer in gc.get_referrers(name):
            if type(referrer) is list:
                referrer.clear()

    text = canonical_text(empty_lists_holding_the_name, 1)

    class Recording(text):
        def lower(self):
            made = text.lower(self)
            names.append(weakref.ref(made))
            return made

    # Two names, so the list is walked rather than one name checked alone.
    return during(lambda: eaf({"family": [Recording("Zeta"), "eta"]}))


from ostrel.safety.errors import SafetyError as SAFETY_ERROR  # noqa: E402

BUILTINS = NS["__builtins__"]

# The scenarios whose action must run inside one of the module's own
# allocations (between a read and a strong reference, or in the allocation a
# rebound normaliser makes before it reads its argument): from 3.12 no
# collection runs there, and no caller code either.
IN_MODULE_ALLOCATIONS = {
    "family entry during the normaliser call",
    "__builtins__ while a traceback entry is made",
}

SCENARIOS = {
    "keyword value of the generic call slot": keyword_value_of_generic_call,
    "family entry during the normaliser call": family_entry_during_the_normaliser_call,
    "family entry during its walk": family_entry_during_its_walk,
    "item of the list walked by _normalize_family_spec": item_of_the_walked_list(nfs),
    "item of the list walked as allowed": item_of_the_walked_list(
        lambda walked: eaf({"family": "T"}, allowed=walked)),
    "model entry of the link dict": model_entry_of_the_link_dict,
    "SafetyError while the message is built": safety_error_while_the_message_is_built,
    "__builtins__ while a traceback entry is made": builtins_while_the_entry_is_made,
    "name of the normalised list": name_of_the_normalised_list,
}


if __name__ == "__main__":
    print(SCENARIOS[sys.argv[1]]())
