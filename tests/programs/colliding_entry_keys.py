"""Traceback entries made while the module namespace holds keys that collide
with "__builtins__" and "__name__" (the names the interpreter's frame
constructor looks up) and whose __eq__ changes "__builtins__".

Run as ``python colliding_entry_keys.py ACT``, ACT being what each collider's
__eq__ does: "rebind" (a fresh dict each time), "pop", or "rebind-once" (on
its first comparison only). For each failing call of the three functions it
prints the exception type, how many comparisons the colliders saw while the
call ran, and whether the entry's frame has the namespace as its globals and
the builtins module's dict as its builtins. A crash, or a look-up that never
ends, fails the test that runs this.
"""

import builtins
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import ostrel.safety.family as family  # noqa: E402
from support import innermost  # noqa: E402

ns = vars(family)
act = sys.argv[1]
compared = []
armed = False


class Namespace(dict):
    """Not freed into the interpreter's dict free list: a stale pointer to
    one shows as a crash under the sanitizer."""


class Collider:
    def __init__(self, name):
        self.name = name

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if not armed:
            return False
        compared.append(self.name)
        if act == "pop":
            ns.pop("__builtins__", None)
        elif act == "rebind" or len(compared) == 1:
            ns["__builtins__"] = Namespace(replaced=[object()])
        return False


for name in ("__builtins__", "__name__"):
    value = ns.pop(name)
    ns[Collider(name)] = None  # takes the slot ahead of the name in the probe order
    ns[name] = value
ns["__builtins__"] = Namespace(first=[object()])
armed = True

calls = [
    lambda: family.enforce_allowed_family({"family": "cauchy"}),
    lambda: family.enforce_allowed_family({}),
    lambda: family._normalize_family_spec(),
    lambda: family._normalize_link_value(1, 2),
    lambda: family.enforce_allowed_family({"family": "x"}, allowed=None),
]
for call in calls:
    compared.clear()
    try:
        call()
    except Exception as exc:  # noqa: BLE001 - the entry is what is examined
        frame = innermost(exc).tb_frame
        print(type(exc).__name__, len(compared), frame.f_globals is ns,
              frame.f_builtins is vars(builtins), frame.f_code.co_filename)
    else:
        print("no exception")
armed = False  # the interpreter's own end compares the keys too
