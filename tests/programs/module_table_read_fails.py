"""Runs the module's exec step outside the import system while reading the
interpreter's module table under the module's name raises once.

A key that collides with the module's name sits in sys.modules; its first
comparison raises LookupBoom, later ones say "not equal". Prints the outcome
of exec_module (the exception's type and text, or "returned") and whether the
module's name is in sys.modules afterwards.
"""

import importlib.util
import sys

NAME = "ostrel.safety.family"


class LookupBoom(Exception):
    pass


class Colliding(str):
    armed = False

    def __hash__(self):
        return hash(NAME)

    def __eq__(self, other):
        if Colliding.armed:
            Colliding.armed = False
            raise LookupBoom("module table read failed")
        return False

    __ne__ = str.__ne__


spec = importlib.util.find_spec(NAME)
module = importlib.util.module_from_spec(spec)
sys.modules[Colliding("colliding name")] = None
Colliding.armed = True
try:
    spec.loader.exec_module(module)
except BaseException as error:
    print(type(error).__name__, error)
else:
    print("returned")
Colliding.armed = False
print(NAME in sys.modules)
