"""Executes ostrel.safety.family outside the import system (module_from_spec
and exec_module) and checks that it registers itself in sys.modules.

    exec_module.py absent|present

With "present", sys.modules already holds another object under the name,
which stays there.
"""

import importlib.util
import sys

preexisting = {"absent": False, "present": True}[sys.argv[1]]
spec = importlib.util.find_spec("ostrel.safety.family")
sentinel = object()
if preexisting:
    sys.modules["ostrel.safety.family"] = sentinel
m = importlib.util.module_from_spec(spec)
spec.loader.exec_module(m)
expected = sentinel if preexisting else m
assert sys.modules["ostrel.safety.family"] is expected
assert m._normalize_family_spec(["A", None]) == ["a"]
