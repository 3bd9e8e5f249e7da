"""Imports ostrel.safety.family while ostrel.safety.errors is a stand-in
without SafetyError, then again with the real module back.

    errors_without_safety_error.py plain-module|package-with-finder

The package stand-in makes the import system try the missing name as a
submodule: a recording finder shows that the relative import was made with
SafetyError in its from-list.
"""

import importlib
import sys
import types
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import ostrel.safety  # noqa: E402, F401
from support import INIT_ENTRY, MODULE_NAME, assert_one_entry, raises  # noqa: E402

(kind,) = sys.argv[1:]
asked = []
dummy = types.ModuleType("ostrel.safety.errors")
if kind == "package-with-finder":
    dummy.__path__ = []

    class Recorder:
        @staticmethod
        def find_spec(name, path=None, target=None):
            asked.append(name)

    sys.meta_path.insert(0, Recorder)
else:
    assert kind == "plain-module", kind

sys.modules["ostrel.safety.errors"] = dummy
exc = raises(ImportError, importlib.import_module, MODULE_NAME)
assert type(exc) is ImportError and str(exc) == "cannot import name SafetyError", repr(exc)
if hasattr(dummy, "__path__"):
    assert "ostrel.safety.errors.SafetyError" in asked, asked
failed_ns = assert_one_entry(exc, INIT_ENTRY).tb_frame.f_globals
assert failed_ns["__name__"] == MODULE_NAME
assert "Tuple" in failed_ns and "SafetyError" not in failed_ns
assert "_normalize_family_spec" not in failed_ns
assert "ostrel.safety.family" not in sys.modules

# With the real errors module back, a new import starts afresh and succeeds.
del sys.modules["ostrel.safety.errors"]
import ostrel.safety.family as m  # noqa: E402
from ostrel.safety.errors import SafetyError  # noqa: E402

assert vars(m) is not failed_ns
assert m.SafetyError is SafetyError
assert m.enforce_allowed_family({"family": "gamma"}) == ("gamma",)
