"""Runs the module's exec step outside the import system while one dict it
writes to holds a key whose hash collides with a name that the step looks up
or binds there; the key's first comparison raises LookupBoom, later ones say
"not equal".

Usage: exec_with_colliding_key.py TABLE NAME, where TABLE is "modules" (the
interpreter's module table) or "namespace" (the new module's namespace).
Prints the outcome of exec_module: the exception's type and text, or
"returned".
"""

import importlib.util
import sys

table, name = sys.argv[1:]


class LookupBoom(Exception):
    pass


class Colliding(str):
    armed = False

    def __hash__(self):
        return hash(name)

    def __eq__(self, other):
        if Colliding.armed:
            Colliding.armed = False
            raise LookupBoom(f"comparing with {other}")
        return False

    __ne__ = str.__ne__


spec = importlib.util.find_spec("ostrel.safety.family")
module = importlib.util.module_from_spec(spec)
target = sys.modules if table == "modules" else vars(module)
target[Colliding("colliding key")] = None
Colliding.armed = True
try:
    spec.loader.exec_module(module)
except BaseException as error:
    print(type(error).__name__, error)
else:
    print("returned")
