"""Imports ostrel.safety.family in a sub-interpreter.

    subinterpreter.py after-import         the main interpreter imported it first
    subinterpreter.py after-failed-import  the main interpreter's import failed first
    subinterpreter.py sub-first            the sub-interpreter imports it first, then
                                           the main interpreter tries

The first two print the sub-interpreter's status (its traceback goes to
stderr); the third prints the main interpreter's ImportError, if any.
"""

import sys
import types

import _testcapi


def failed_import():
    import ostrel.safety
    sys.modules["ostrel.safety.errors"] = types.ModuleType("ostrel.safety.errors")
    try:
        import ostrel.safety.family  # noqa: F401
    except ImportError:
        pass
    else:
        raise AssertionError("import with a broken errors module succeeded")
    del sys.modules["ostrel.safety.errors"]


order = sys.argv[1]
if order == "sub-first":
    assert _testcapi.run_in_subinterp("import ostrel.safety.family") == 0
    try:
        import ostrel.safety.family  # noqa: F401
    except ImportError as e:
        print(type(e).__name__, e)
else:
    if order == "after-import":
        import ostrel.safety.family  # noqa: F401
    else:
        assert order == "after-failed-import", order
        failed_import()
    sys.stderr.flush()
    print(_testcapi.run_in_subinterp("import ostrel.safety.family"))
