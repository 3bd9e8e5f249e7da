"""Imports ostrel.safety.family with a typing stand-in that lacks Tuple.

    typing_without_tuple.py missing|submodule-entry MODULE_FILE

The names before Tuple are bound one by one; Tuple is then looked up as a
submodule entry "typing.Tuple", which "submodule-entry" provides. MODULE_FILE
is the file name of the module's traceback entries.
"""

import sys
import types

import ostrel.safety.errors  # noqa: F401

kind, module_file = sys.argv[1:]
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
    try:
        import ostrel.safety.family  # noqa: F401
    except ImportError as e:
        exc = e
    else:
        raise AssertionError("import succeeded without typing.Tuple")
    assert type(exc) is ImportError and str(exc) == "cannot import name Tuple", repr(exc)
    tb = exc.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    code = tb.tb_frame.f_code
    assert (code.co_name, code.co_filename) == ("init ostrel.safety.family", module_file), code
    ns = tb.tb_frame.f_globals
    assert (ns["Any"], ns["Dict"], ns["Iterable"]) == (fake.Any, fake.Dict, fake.Iterable)
    assert "Tuple" not in ns and "SafetyError" not in ns
