"""Rebinds, deletes and rebinds again the normalizer that
enforce_allowed_family looks up by name, printing the result of a call after
each step. The mode (first argument) sets up other dict watchers first (from
3.12): "exhausted" takes every free watcher slot of the interpreter before the
import, "shared" makes a watcher of its own watch the module namespace;
"plain" does neither."""

import builtins
import sys

mode = sys.argv[1]
if mode == "exhausted":
    import _testcapi

    try:
        while True:
            _testcapi.add_dict_watcher(0)
    except RuntimeError:
        pass

import ostrel.safety.family as family

ns = vars(family)
if mode == "shared":
    import _testcapi

    _testcapi.watch_dict(_testcapi.add_dict_watcher(0), ns)


def call():
    try:
        return family.enforce_allowed_family({"family": "gaussian"})
    except NameError as e:
        return str(e)


original = ns["_normalize_family_spec"]
print(call())
ns["_normalize_family_spec"] = lambda value: ["t"]
print(call())
del ns["_normalize_family_spec"]
print(call())
builtins._normalize_family_spec = lambda value: ["beta"]
print(call())
ns.update(_normalize_family_spec=lambda value: ["sn"])
print(call())
ns["_normalize_family_spec"] = original
print(call())
