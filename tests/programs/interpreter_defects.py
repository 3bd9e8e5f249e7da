"""Looks for the interpreter's own faults under failing allocations.

Run by test_allocation_failures.py as ``python -I interpreter_defects.py``.
Each probe is plain Python, with no module of this project loaded, and runs
in a forked child, so that a crash only marks the fault. Prints one JSON
object: probe name -> true where the interpreter has that fault.

- "setdefault": dict.setdefault whose table cannot grow leaves the dict
  machinery broken (a crash soon after). The interpreter makes every type's
  dict ready that way, so a failure there can crash any later code.
- "def": a def whose function object cannot be allocated releases a
  reference to the code object that it does not own.
- "lost exception": a Python function that raises, called from C by a
  Python caller whose frame has no frame object yet, comes back with no
  exception set when a frame object that the traceback needs cannot be
  allocated: the C function then raises the interpreter's SystemError
  "<function ...> returned NULL without setting an exception".
"""

import json
import os
import re
import sys
import types

import _testcapi


def setdefault_breaks_dicts():
    names = [sys.intern(f"name{i}") for i in range(12)]
    values = [object() for _ in names]
    for n in range(8):
        d = {}
        _testcapi.set_nomemory(n, n + 1)
        try:
            for key, value in zip(names, values):
                d.setdefault(key, value)
        except MemoryError:
            pass
        _testcapi.remove_mem_hooks()
        del d
        for _ in range(3):
            e = {}
            for key, value in zip(names, values):
                e.setdefault(key, value)
            if list(e) != names:
                return True
    return False


def outer():
    def inner():
        return 1
    return inner


def failed_def_releases_its_code():
    outer()
    code = next(c for c in outer.__code__.co_consts if isinstance(c, types.CodeType))
    before = sys.getrefcount(code)
    _testcapi.set_nomemory(0, 1)
    try:
        outer()
    except MemoryError:
        pass
    _testcapi.remove_mem_hooks()
    return sys.getrefcount(code) != before


class Raised(Exception):
    pass


class StrRaises:
    def __str__(self):
        raise Raised("str")


LOST = re.compile(r"<function \S+ at 0x[0-9a-f]+> returned NULL without setting an exception")


def text_of(item):
    return str(item)


def raising_frame_loses_its_exception():
    item = StrRaises()
    # Past the run on which the code objects get their inline caches (an
    # allocation of their own).
    for _ in range(1100):
        try:
            text_of(item)
        except Raised:
            pass
    for n in range(40):
        _testcapi.set_nomemory(n, n + 1)
        try:
            text_of(item)
        except SystemError as exc:
            if LOST.fullmatch(str(exc)):
                return True
        except (Raised, MemoryError):
            pass
        finally:
            _testcapi.remove_mem_hooks()
    return False


PROBES = {"setdefault": setdefault_breaks_dicts, "def": failed_def_releases_its_code,
          "lost exception": raising_frame_loses_its_exception}


def in_child(probe):
    """True when the probe finds the fault or its child dies."""
    sys.stdout.flush()
    pid = os.fork()
    if pid == 0:
        os._exit(3 if probe() else 0)
    _, status = os.waitpid(pid, 0)
    return not (os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0)


if __name__ == "__main__":
    print(json.dumps({name: in_child(probe) for name, probe in PROBES.items()}))
