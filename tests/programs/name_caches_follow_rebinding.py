"""Rebinds, deletes and rebinds again the two names that
enforce_allowed_family looks up at call time (the normaliser and
SafetyError), printing the outcome of a call after each step; a deleted value
is freed before the next call. The mode (first argument) sets up other dict
watchers (from 3.12) that the module must not depend on:

- "plain": none;
- "exhausted": every free watcher slot of the interpreter is taken before the
  import;
- "shared": a watcher of this program watches the namespace too;
- "cleared", "unwatched": every watcher that the interpreter does not hold
  itself (3.15 holds some) is cleared, or stops watching the namespace,
  after the import;
- "reused": those watchers are cleared after the import, and the freed ids
  are taken again by new watchers that watch the namespace;
- "during-change": a watcher that turns each new value into text, whose text
  calls the module while the namespace is about to change;
- "unraisable": a watcher that fails, so that sys.unraisablehook, which calls
  the module, runs while the namespace is about to change.
"""

import builtins
import gc
import sys

mode = sys.argv[1]
WATCHER_IDS = range(8)
if mode != "plain":
    import _testcapi

    def taken_ids():
        """Takes every free watcher id; returns them."""
        taken = []
        try:
            while True:
                taken.append(_testcapi.add_dict_watcher(0))
        except RuntimeError:
            pass
        return taken

    free_before_import = taken_ids()
    if mode != "exhausted":
        for watcher in free_before_import:
            _testcapi.clear_dict_watcher(watcher)
        # The ids that the interpreter holds itself are left alone.
        WATCHER_IDS = free_before_import

import ostrel.safety.family as family

ns = vars(family)


def each_watcher(action):
    for watcher in WATCHER_IDS:
        try:
            action(watcher)
        except (ValueError, RuntimeError):
            pass


def normalised():
    try:
        return family.enforce_allowed_family({"family": "gaussian"})
    except NameError as e:
        return str(e)


def refused():
    try:
        family.enforce_allowed_family({})
    except NameError as e:
        return str(e)
    except Exception as e:  # noqa: BLE001 - the class raised is the outcome
        return type(e).__name__
    return "not refused"


def poke():
    """Both look-ups, as a watcher's hook would make them mid-change."""
    normalised()
    refused()


class Poking:
    def __str__(self):
        poke()
        return "poking"


class Normalizer(Poking):
    def __init__(self, names):
        self.names = names

    def __call__(self, value):
        return list(self.names)


class PokingClass(type):
    def __str__(cls):
        poke()
        return cls.__name__


if mode in ("shared", "during-change", "unraisable"):
    kind = {"shared": 0, "during-change": 0, "unraisable": 1}[mode]  # 1 fails
    if mode == "unraisable":
        sys.unraisablehook = lambda unraisable: poke()
    _testcapi.watch_dict(_testcapi.add_dict_watcher(kind), ns)
elif mode in ("cleared", "reused"):
    each_watcher(_testcapi.clear_dict_watcher)
    if mode == "reused":
        for _ in WATCHER_IDS:
            try:
                _testcapi.watch_dict(_testcapi.add_dict_watcher(0), ns)
            except RuntimeError:
                break
elif mode == "unwatched":
    each_watcher(lambda watcher: _testcapi.unwatch_dict(watcher, ns))


original_normalizer = ns["_normalize_family_spec"]
original_error = ns["SafetyError"]
steps = [
    (normalised, lambda: None),
    (normalised, lambda: ns.__setitem__("_normalize_family_spec", Normalizer(["t"]))),
    (normalised, lambda: ns.__delitem__("_normalize_family_spec")),
    (normalised, lambda: setattr(builtins, "_normalize_family_spec", Normalizer(["beta"]))),
    (normalised, lambda: ns.update(_normalize_family_spec=Normalizer(["sn"]))),
    (normalised, lambda: ns.__setitem__("_normalize_family_spec", original_normalizer)),
    (refused, lambda: None),
    (refused, lambda: ns.__setitem__("SafetyError", PokingClass("Rebound", (Exception,), {}))),
    (refused, lambda: ns.__delitem__("SafetyError")),
    (refused, lambda: ns.__setitem__("SafetyError", PokingClass("Again", (LookupError,), {}))),
    (refused, lambda: ns.__setitem__("SafetyError", original_error)),
]
for call, change in steps:
    change()
    gc.collect()  # a value the namespace dropped is freed now
    print(call())
