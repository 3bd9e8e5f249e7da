"""Rebinds NAME in the module's namespace while a second watcher of that dict,
one whose callback fails, is registered; the interpreter reports the failure
through sys.unraisablehook, which here calls the module, so that the module
looks NAME up after its own watcher has seen the change coming and before the
change is made. Prints what the next call gives: the new binding must count.

    watcher_looks_up.py NAME
"""

import sys
from pathlib import Path

import _testcapi

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from ostrel.safety import family  # noqa: E402
from support import Other  # noqa: E402

name = sys.argv[1]


def other_normalizer(value):
    return ["other"]


def call():
    try:
        return repr(family.enforce_allowed_family({} if name == "SafetyError" else {"family": "t"}))
    except Exception as exc:  # noqa: BLE001 - the outcome is what is printed
        return type(exc).__name__


call()
sys.unraisablehook = lambda unraisable: call()
_testcapi.watch_dict(_testcapi.add_dict_watcher(1), vars(family))
kept = vars(family)[name]  # alive, so that a stale pointer reads no freed memory
vars(family)[name] = {"SafetyError": Other, "_normalize_family_spec": other_normalizer}[name]
print(call())
