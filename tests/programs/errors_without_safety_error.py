"""Imports ostrel.safety.family while ostrel.safety.errors is a stand-in
without SafetyError, then again with the real module back.

    errors_without_safety_error.py plain-module|package-with-finder MODULE_FILE

The package stand-in makes the import system try the missing name as a
submodule: a recording finder shows that the relative import was made with
SafetyError in its from-list. MODULE_FILE is the file name of the module's
traceback entries.
"""

import sys
import types

import ostrel.safety  # noqa: F401

kind, module_file = sys.argv[1:]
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
try:
    import ostrel.safety.family
except ImportError as e:
    exc = e
else:
    raise AssertionError("import succeeded without SafetyError")
assert type(exc) is ImportError and str(exc) == "cannot import name SafetyError", repr(exc)
if hasattr(dummy, "__path__"):
    assert "ostrel.safety.errors.SafetyError" in asked, asked
tbs = []
tb = exc.__traceback__
while tb is not None:
    tbs.append(tb)
    tb = tb.tb_next
ours = [t for t in tbs if t.tb_frame.f_code.co_filename == module_file]
assert [t.tb_frame.f_code.co_name for t in ours] == ["init ostrel.safety.family"], ours
failed_ns = ours[0].tb_frame.f_globals
assert failed_ns["__name__"] == "ostrel.safety.family"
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
