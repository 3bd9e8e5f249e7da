"""Imports ostrel.safety.family with a typing stand-in that lacks Tuple.

    typing_without_tuple.py missing|submodule-entry

The names before Tuple are bound one by one; Tuple is then looked up as a
submodule entry "typing.Tuple", which "submodule-entry" provides.
"""

import importlib
import sys
import types
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import ostrel.safety.errors  # noqa: E402, F401
from support import INIT_ENTRY, MODULE_NAME, assert_one_entry, raises  # noqa: E402

(kind,) = sys.argv[1:]
fake = types.ModuleType("typing")
fake.Any, fake.Dict, fake.Iterable = object(), object(), object()
sys.modules["typing"] = fake
tup = object()
if kind == "submodule-entry":
    sys.modules["typing.Tuple"] = tup
    import ostrel.safety.family as m
    assert m.Tuple is tup and m.Any is fake.Any and m.Iterable is fake.Iterable
else:
    assert kind == "missing", kind
    exc = raises(ImportError, importlib.import_module, MODULE_NAME)
    assert type(exc) is ImportError and str(exc) == "cannot import name Tuple", repr(exc)
    ns = assert_one_entry(exc, INIT_ENTRY, at=-1).tb_frame.f_globals
    assert (ns["Any"], ns["Dict"], ns["Iterable"]) == (fake.Any, fake.Dict, fake.Iterable)
    assert "Tuple" not in ns and "SafetyError" not in ns
