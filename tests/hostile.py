"""Hostile callers, shared by tests/test_hostile.py and the fuzz harness:
objects whose hooks raise, answer with the wrong types, mutate the collections
being walked and the keyword dictionary, rebind or delete the module's names,
collect garbage or call back into the module; the builder that makes a
scenario of them from a source of random choices; and the run that gives a
scenario's outcome, the hooks that ran and the state left behind, against the
module or against the plain-Python model. It imports neither pytest nor
hypothesis.
"""

import builtins
import functools
import gc
import random
import re
import sys
import threading

import call_roads
import model
import support
from ostrel.safety import family as family_module
from ostrel.safety.errors import SafetyError
from support import MODULE_FILE, SANITIZED, Boom, Other, fresh, outcome

try:
    import _testcapi
except ImportError:  # an interpreter built without its test modules
    _testcapi = None


LOOKED_UP = ("SafetyError", "_normalize_family_spec")
CAP = 40  # no hook grows a list past this length, so every walk ends
# The shapes that a scenario may be made of alone (Builder's `shape`): a kwargs
# key that rebinds the module's names and calls the module from its __eq__,
# allowed members that collide with requested names and change the names'
# list, and calls on threads of every stack size.
SHAPES = ("rebinding-key", "colliding-members", "threads")
CORES = model.DEFAULT_ALLOWED + ("", "zeta", "Tt", "s", "ΣΑΣ", "İx", "ﬃ", "none", "7")
BLANKS = ("", "", "", " ", "\t", " \u3000", "\x1c\n", "\xa0")
# Long-lived arguments, built apart from any literal: the leak check watches
# their reference counts.
POOL_TEXTS = tuple("".join(parts) for parts in [("gau", "ssian"), ("Poi", "sson "), (" ", "T"), ("ze", "ta"), ("\u3000", "sN")])
OWN_SCALARS = (2.5, b"AB", 2**70)  # not shared by the interpreter, unlike None or 7
SCALARS = (None, 0, 7, -1, True, False) + OWN_SCALARS


def not_an_exception(message):
    """A stand-in for SafetyError that returns no exception."""
    end_failing_allocations()
    return "not raised: " + message


def alt_normalizer(value):
    end_failing_allocations()
    return [value, "t"]


# Stand-ins made anew at every rebinding: only the namespace and the module's
# name cache hold one, so the rebinding that replaces it and the next search
# of the name free it.


def fresh_normalizer(tag):
    def fresh_normalizer(value):
        end_failing_allocations()
        return [tag]

    return fresh_normalizer


def fresh_error():
    def fresh_error(message):
        end_failing_allocations()
        return Other(message)

    return fresh_error


def names_normalizer(env, texts):
    """A normaliser that gives new exact str of `texts` (none of them shared by
    the interpreter) in a list of its own, which `env.returned` keeps: a
    member's equality finds the call's list of the names through it."""

    def names_normalizer(value):
        end_failing_allocations()
        names = [fresh(text) for text in texts]
        env.returned = names
        return names

    return names_normalizer


# Thread stacks from the smallest that threading allows to several MiB, eight
# times larger under AddressSanitizer, as the module's reserve of stack is.
# Up to 3.13 a thread whose stack is no larger than that reserve (128 KiB) only
# counts levels, as the interpreter does, so a loop through C calls overflows
# it, as the interpreter's own loops do: loops run on larger stacks
# (LOOP_KIB and up), and calls whose hooks run deep Python code on stacks of
# CALL_KIB and up. From 3.14 the interpreter keeps a margin of the stack's
# own that Python code needs: the smallest stacks start at 128 KiB there.
SCALE = 8 if SANITIZED else 1
SMALLEST_KIB = 32 if sys.version_info < (3, 14) else 128
STACK_KIB = tuple(kib for kib in (32, 48, 64, 96, 128, 160, 192, 256, 512, 1024, 2048, 4096, 8192)
                  if kib >= SMALLEST_KIB)
LOOP_KIB = 160
CALL_KIB = 256


def on_stack(kib, work, *args, **kwargs):
    """`work(*args, **kwargs)` in a new thread whose stack is `kib` KiB, ended
    before this returns: what it returns, or raises."""
    got = []

    def body():
        try:
            got.append((True, work(*args, **kwargs)))
        except BaseException as exc:  # noqa: BLE001 - raised again in the caller
            got.append((False, exc))

    threading.stack_size(kib * 1024)
    try:
        thread = threading.Thread(target=body)
        thread.start()
    finally:
        threading.stack_size(0)
    thread.join()
    # An exception is left in no cycle (its traceback holds the thread's
    # frame, which holds `got`, and this frame, which holds `value`): the
    # collector could free it in another thread, whose stack a loop's
    # thousands of traceback entries, freed one inside the other, overflow
    # (3.13).
    (ok, value), = got
    got.clear()
    if ok:
        return value
    try:
        raise value
    finally:
        del value


class Env:
    """The three functions, and the namespace in which names are looked up:
    the module's own, or a plain dict for the model. The model's functions bind
    their arguments as the module does (call_roads.bind) and note, for each
    exception that leaves them, the traceback entry that the module adds."""

    def __init__(self, native):
        self.native = native
        self.log = []
        self.live = False  # hooks act only once the scenario is built
        self.entries = {}  # model: exception -> functions it left, outermost first
        self.added_keys = []  # keys that a scenario put into the namespace
        self.returned = None  # the list that names_normalizer last gave
        self.slotted_classes = {}
        if native:
            self.ns = vars(family_module)
            self.nfs = family_module._normalize_family_spec
            self.nlv = family_module._normalize_link_value
            self.eaf = family_module.enforce_allowed_family
        else:
            self.ns = ModelNamespace()
            self.nfs = self.modelled("_normalize_family_spec", model.normalize_family_spec)
            self.nlv = self.modelled("_normalize_link_value", model.normalize_link_value)
            self.eaf = self.modelled(
                "enforce_allowed_family", functools.partial(model.enforce_allowed_family, names=self.ns))
            self.ns.update(SafetyError=SafetyError, _normalize_family_spec=self.nfs)
        self.originals = {name: self.ns[name] for name in LOOKED_UP}

    def looping(self):
        """An item whose __str__ is this side's _normalize_family_spec: in the
        module, normalising it is a loop of C calls only."""
        return self.slotted(Item, "__str__", "nfs")()

    def slotted(self, cls, method, which):
        """A subclass of `cls` whose `method` is one of the three functions."""
        key = (cls, method, which)
        if key not in self.slotted_classes:
            self.slotted_classes[key] = type(cls.__name__, (cls,), {method: getattr(self, which)})
        return self.slotted_classes[key]

    def modelled(self, name, body):
        def call(*args, **kwargs):
            return self.enter_model(name, body, args, list(kwargs.items()))

        call.body = body
        return call

    def enter_model(self, name, body, args, keywords):
        try:
            values = call_roads.bind(name, args, keywords)
        except call_roads.Unspecified:
            raise
        except Exception as exc:
            if not getattr(exc, "adds_no_entry", False):
                self.entries.setdefault(exc, []).insert(0, name)
            raise
        try:
            return body(*values)
        except Exception as exc:
            self.entries.setdefault(exc, []).insert(0, name)
            raise

    def restore(self):
        # The model's exceptions, a loop's with its thousands of traceback
        # entries, are freed here: the Env is in cycles (through the hooks),
        # and a collection that started on a small thread of a later scenario
        # would overflow its stack freeing the entries one inside the other
        # (3.13).
        self.entries.clear()
        for key in self.added_keys:
            self.ns.pop(key, None)
        self.ns.update(self.originals)
        for name in LOOKED_UP:
            if hasattr(builtins, name):
                delattr(builtins, name)

    def binding(self, name):
        if name not in self.ns:
            return "absent"
        value = self.ns[name]
        return "original" if value is self.originals[name] else value.__name__


# -- objects with scripted hooks ---------------------------------------------------


_failing = []  # the window of failing allocations while it is open


def start_failing_allocations(window):
    """From here on the window's allocations fail, until the module's call
    returns or runs Python code of this file (a hook, a finalizer, a key's
    equality): only the allocations that the module and the interpreter's C
    code make for it fail, never those of Python code, where the interpreter
    has faults of its own when memory runs out."""
    if window:
        _failing.append(window)
        _testcapi.set_nomemory(*window)


def end_failing_allocations():
    if _failing:
        _failing.clear()
        _testcapi.remove_mem_hooks()


class Hooked:
    """Logs each hook, runs its side effects (for the first `times` calls of
    that hook), then gives its scripted answer."""

    def setup(self, env, label, script, times=1):
        self.env, self.label, self.script, self.times = env, label, script, times
        self.calls = {}
        return self

    def hook(self, method, *args):
        end_failing_allocations()
        if not self.env.live:
            # Building a dict compares colliding keys: no effect then.
            return NotImplemented
        self.env.log.append((self.label, method))
        actions, answer = self.script[method]
        count = self.calls[method] = self.calls.get(method, 0) + 1
        if count <= self.times:
            for act in actions:
                act()
        return answer(self, *args)

    def __repr__(self):
        return f"<{self.label}>"


class Item(Hooked):
    def __str__(self):
        return self.hook("__str__")

    def __hash__(self):
        return hash(self.label)


class Text(str, Hooked):
    """What an item's __str__ may return: its strip and lower run."""

    def strip(self):
        return self.hook("strip")

    def lower(self):
        return self.hook("lower")

    def format(self, *args, **kwargs):
        return self.hook("format")

    def __format__(self, spec):
        return self.hook("__format__")

    __repr__ = Hooked.__repr__


class NameStr(str, Hooked):
    """A name that lower returns: a str subclass with its own hash, equality,
    order and formatting."""

    def __hash__(self):
        return self.hook("__hash__")

    def __eq__(self, other):
        return self.hook("__eq__", other)

    def __lt__(self, other):
        return self.hook("__lt__", other)

    format = Text.format
    __format__ = Text.__format__
    __repr__ = Hooked.__repr__


class Token(Hooked):
    """A name that is no string at all."""

    __hash__ = NameStr.__hash__
    __eq__ = NameStr.__eq__
    __lt__ = NameStr.__lt__
    __format__ = Text.__format__


class Seq(list, Hooked):
    def __iter__(self):
        return self.hook("__iter__")

    __repr__ = list.__repr__


class Bag(set, Hooked):
    __iter__ = Seq.__iter__
    __repr__ = set.__repr__


# Subclasses that keep their base type's iterator: iterating one reads it as
# the base type's iterator reads an exact one.
class PlainSeq(list):
    pass


class PlainRow(tuple):
    pass


class PlainBag(set):
    pass


class It(Hooked):
    """Yields `values`, or with `source` the current items of a live list."""

    def __init__(self, values=None, source=None):
        self.values, self.source, self.index = values, source, 0

    def __iter__(self):
        return self

    def __next__(self):
        return self.hook("__next__")

    def step(self, end):
        items = self.values if self.source is None else self.source()
        if self.index < min(len(items), 2 * CAP):
            self.index += 1
            return items[self.index - 1]
        raise end()


class Link(dict, Hooked):
    def get(self, key, *default):
        return self.hook("get", key)

    __repr__ = dict.__repr__


class Key(Hooked):
    """A dictionary key that hashes like `text`; its __eq__ is scripted."""

    def __hash__(self):
        return hash(self.text)

    def __eq__(self, other):
        return self.hook("__eq__", other)


def _raise(exc):
    raise exc


def _text_of(obj):
    return obj.text if type(obj) is Token else obj


def _natural_eq(self, other):
    if type(self) is NameStr:
        return str.__eq__(self, other)
    return type(other) in (str, Token) and _text_of(other) == self.text


def _natural_lt(self, other):
    if type(self) is NameStr:
        return str.__lt__(self, other)
    if type(other) not in (str, Token):
        return NotImplemented
    return self.text < _text_of(other)


def _natural_hash(self):
    return str.__hash__(self) if type(self) is NameStr else hash(self.text)


class StopSub(StopIteration):
    pass


# -- scenario builder ------------------------------------------------------------


class Builder:
    """Builds one scenario from a seed. The random choices do not depend on the
    environment, so the same seed gives the same scenario for both."""

    # Whether the general mix has scenarios on threads of their own.
    threads_in_mix = True

    def __init__(self, rng, env, shape=None):
        self.rng = rng if isinstance(rng, random.Random) else random.Random(rng)
        self.env = env
        self.shape = shape  # one of SHAPES that every scenario takes, or None
        self.labels = 0
        self.lists = []  # exact lists that hooks mutate
        self.kwargs = None
        self.bound = None  # the functools.partial that holds the call's kwargs, if one does

    def label(self, kind):
        self.labels += 1
        return f"{kind}{self.labels}"

    def chance(self, p):
        return self.rng.random() < p

    def pick(self, weighted):
        """One of the (weight, value) pairs' values; callables are called."""
        total = sum(w for w, _ in weighted)
        x = self.rng.random() * total
        for w, value in weighted:
            x -= w
            if x < 0:
                break
        return value() if callable(value) else value

    def hooked(self, obj, kind, script):
        return obj.setup(self.env, self.label(kind), script, times=self.rng.randint(1, 3))

    # --- side effects that hooks run

    def target(self, k):
        return self.lists[k % len(self.lists)] if self.lists else None

    def actions(self):
        return [self.action() for _ in range(self.pick([(6, 0), (3, 1), (1, 2)]))]

    def action(self):
        k = self.rng.randrange(1000)
        env, ns = self.env, self.env.ns

        def on_list(change):
            def act():
                target = self.target(k)
                if target is not None:
                    change(target)

            return act

        def grow(target):
            if len(target) < CAP:
                target.append(new)

        def replace(target):
            if target:
                target[k % len(target)] = new

        def set_family():
            if self.kwargs is not None:
                self.kwargs["family"] = new

        kind = self.pick(
            [(4, "grow"), (2, "pop"), (1, "clear"), (2, "replace"), (2, "set family"),
             (2, "del family"), (1, "gc"), (0.2, "gc full"), (1, "SafetyError"),
             (1, "normalizer"), (1, "reenter")]
        )
        if kind in ("grow", "replace", "set family"):
            new = self.plain_family() if kind == "set family" else self.plain_item()
        if kind == "grow":
            return on_list(grow)
        if kind == "pop":
            return on_list(lambda target: target and target.pop(k % len(target)))
        if kind == "clear":
            return on_list(list.clear)
        if kind == "replace":
            return on_list(replace)
        if kind == "set family":
            return set_family
        if kind == "del family":
            return lambda: self.kwargs is not None and self.kwargs.pop("family", None)
        if kind == "gc":
            return lambda: gc.collect(k % 2)
        if kind == "gc full":
            return gc.collect
        if kind == "SafetyError":
            value = self.rng.choice([Other, not_an_exception, None, SafetyError])
            name = "SafetyError"
        elif kind == "normalizer":
            value = self.rng.choice([alt_normalizer, None, env.originals["_normalize_family_spec"]])
            name = "_normalize_family_spec"
        else:
            return self.nested_call()
        if value is None:
            return lambda: ns.pop(name, None)
        return lambda: ns.__setitem__(name, value)

    def nested_call(self):
        """A call of the module's _normalize_family_spec or enforce_allowed_family
        (the model's in the model's scenario) from a hook, logged with its outcome."""
        env = self.env
        if self.chance(0.5):
            call, args = env.nfs, (self.plain_family(),)
        else:
            call, args = env.eaf, ({"family": self.plain_family()},)

        def reenter():
            got = outcome(call, *args)
            env.log.append(("reentered", describe(got)))

        return reenter

    def rebind_fresh(self, name):
        """Rebinds the module-level `name` to a stand-in made anew each time
        (mostly), or deletes it, or puts the original back."""
        ns, original = self.env.ns, self.env.originals[name]
        how = self.pick([(6, "fresh"), (1, "delete"), (1, "original")])
        tag = self.name_text().strip().lower()
        if how == "delete":
            return lambda: ns.pop(name, None)
        if how == "original":
            return lambda: ns.__setitem__(name, original)
        if name == "SafetyError":
            return lambda: ns.__setitem__(name, fresh_error())
        return lambda: ns.__setitem__(name, fresh_normalizer(tag))

    def drop_bound(self):
        """Drops the positional arguments that the partial of the call holds
        (the call's kwargs, which nothing else holds) and collects."""
        bound = self.bound
        if bound is not None and bound.args:
            bound.__setstate__((bound.func, (), {}, None))
            gc.collect()
            self.env.log.append(("dropped", "kwargs"))

    # --- values

    def name_text(self):
        if self.chance(0.2):
            return self.rng.choice(POOL_TEXTS)
        core = self.rng.choice(CORES)
        core = "".join(c.upper() if self.chance(0.3) else c for c in core)
        if self.chance(0.04):
            # One character more than a short text, a blank at an end: the
            # form is a short text's.
            core = (core * 15)[:15] if core else "x" * 15
            blank = self.rng.choice(" \t\x1c")
            return blank + core if self.chance(0.5) else core + blank
        text = self.rng.choice(BLANKS) + core + self.rng.choice(BLANKS)
        if self.chance(0.005):
            width = self.rng.choice([200_000, 1_000_000])
            text = " " * width + text + self.rng.choice(["\t", "\u3000"]) * width
        return text

    def scalar(self):
        return self.rng.choice(SCALARS)

    def name(self):
        """What a hostile lower returns."""
        text = self.name_text().strip().lower()
        answers = {}
        for method, natural in (("__hash__", _natural_hash), ("__eq__", _natural_eq), ("__lt__", _natural_lt)):
            answers[method] = (self.actions(), self.pick([
                (8, lambda: natural),
                (1, lambda: lambda self, *a, m=method: _raise(Boom(self.label + m))),
                (1, lambda: lambda self, *a, m=method: "wrong" if m == "__hash__" else NotImplemented),
            ]))
        answers["format"] = answers["__format__"] = ((), lambda self, *a: _raise(Boom("format called")))
        if self.chance(0.5):
            return self.hooked(NameStr(text), "name", answers)
        token = Token()
        token.text = text
        return self.hooked(token, "token", answers)

    def lowered(self):
        return self.pick([
            (4, lambda: self.name_text().strip().lower()),
            (3, self.name),
            (1, lambda: self.rng.choice([7, None, [], {"x"}, ("t",)])),
        ])

    def text(self):
        """What a hostile __str__ returns: a str subclass with scripted strip and lower."""
        text = Text(self.name_text())
        lowered = self.lowered()
        strip = self.pick([
            (5, lambda: lambda self: self),
            (1, lambda: lambda self: str.strip(self)),
            (1, lambda: lambda self: 5),
            (1, lambda: lambda self: _raise(Boom(self.label + " strip"))),
        ])
        lower = self.pick([
            (6, lambda: lambda self: lowered),
            (1, lambda: lambda self: _raise(Boom(self.label + " lower"))),
        ])
        never = ((), lambda self, *a: _raise(Boom("format called")))
        return self.hooked(text, "text", {
            "strip": (self.actions(), strip), "lower": (self.actions(), lower),
            "format": never, "__format__": never,
        })

    def hostile_item(self):
        answer = self.pick([
            (4, lambda: (lambda text: lambda self: text)(self.name_text())),
            (4, lambda: (lambda text: lambda self: text)(self.text())),
            (1, lambda: lambda self: 5),
            (1, lambda: lambda self: _raise(Boom(self.label))),
            (1, lambda: lambda self: _raise(StopIteration(self.label))),
        ])
        return self.hooked(Item(), "item", {"__str__": (self.actions(), answer)})

    def plain_item(self):
        """An item whose hooks have no side effects."""
        return self.pick([(3, self.name_text), (1, self.scalar), (1, self.quiet_item)])

    def quiet_item(self):
        text = self.name_text()
        return self.hooked(Item(), "item", {"__str__": ((), lambda self: text)})

    def item(self, depth=2):
        choices = [(4, self.name_text), (1, self.scalar), (5, self.hostile_item),
                   (1, self.text)]  # a str subclass as the item: its hooks never run
        if depth:
            choices.append((1, lambda: self.items(depth - 1)))
        return self.pick(choices)

    def items(self, depth=1, tracked=True):
        values = [self.item(depth) for _ in range(self.rng.randint(0, 5))]
        if tracked:
            self.lists.append(values)
        return values if self.chance(0.7) else tuple(values)

    def plain_sequence(self):
        """A list subclass (which the hooks may change mid-call, as they change
        the call's lists) or a tuple subclass, both with the base's iterator."""
        values = [self.item(1) for _ in range(self.rng.randint(0, 5))]
        if self.chance(0.5):
            return PlainRow(values)
        values = PlainSeq(values)
        self.lists.append(values)
        return values

    def iterator(self, values):
        k = self.rng.randrange(1000)
        live = self.chance(0.4)
        it = It(values) if not live else It(source=lambda: self.target(k) or [])
        end = self.pick([(4, lambda: StopIteration), (1, lambda: StopSub), (1, lambda: lambda: Boom("next"))])
        return self.hooked(it, "it", {"__next__": (self.actions(), lambda it: it.step(end))})

    def walked(self, kind):
        """A list or set subclass walked through its scripted __iter__."""
        values = [self.item(1) for _ in range(self.rng.randint(0, 4))]
        it = self.iterator(values)
        answer = self.pick([
            (6, lambda: lambda self: it),
            (1, lambda: lambda self: 5),
            (1, lambda: lambda self: _raise(Boom(self.label + " iter"))),
            (1, lambda: lambda self: iter(self.target(0) or [])),
        ])
        obj = Seq(values) if kind == "seq" else Bag(v for v in values if _hashable(v))
        return self.hooked(obj, kind, {"__iter__": (self.actions(), answer)})

    def short_text(self, cores):
        """An exact ASCII str of 1 to 15 characters: one of `cores`, recased,
        among ASCII blanks."""
        core = "".join(c.upper() if self.chance(0.3) else c for c in self.rng.choice(cores))
        blanks = [self.rng.choice(" \t\n\x0b\x0c\r\x1c\x1f") for _ in range(self.rng.randint(0, 3))]
        at = self.rng.randint(0, len(blanks))
        return ("".join(blanks[:at]) + core + "".join(blanks[at:]))[:15] or " "

    def refused_short_texts(self):
        """A list or tuple of short texts (and None) whose first is refused by
        the default allow-list: refused by their keys alone, unless an item
        of another kind (now and then one, anywhere after the first) or an
        explicit allow-list not kept as keys leaves them to the general road.
        Their forms tie, differ past the first 8 bytes, or are empty."""
        refused = ("zeta", "cauchy", "tt", "s", "7", "none", "gaussianx", "q" * 15, "abcdefgh@",
                   "abcdefgh`", "loglogisticsur", "\x00", "~")
        values = [self.short_text(refused)]
        for _ in range(self.rng.randint(0, 8)):
            values.append(self.pick([
                (4, lambda: self.short_text(refused)), (3, lambda: self.short_text(model.DEFAULT_ALLOWED)),
                (1, lambda: None), (1, lambda: self.rng.choice(values)),
                (1, lambda: " " * self.rng.randint(1, 15)),
            ]))
        if self.chance(0.2):
            values.insert(self.rng.randint(1, len(values)), self.item())
        if self.chance(0.4):
            return tuple(values)
        self.lists.append(values)
        return values

    def refused_text(self):
        """One text that may be refused whatever its case: Latin-1 with a
        character above ASCII, or ASCII longer than the forms of 32
        characters; or one like them that is a default name once stripped."""
        blanks = lambda: "".join(self.rng.choice(" \t\x1c\xa0\x85") for _ in range(self.rng.randint(0, 20)))
        core = self.pick([
            (3, lambda: self.short_text(("poiss\u00f3n", "\u00c0b\u00e7", "\u00b5\u00df\u00ff", "a\xa0b"))),
            (2, lambda: "Cauchy" * self.rng.randint(3, 20)),
            (1, lambda: self.short_text(model.DEFAULT_ALLOWED)),
        ])
        return blanks() + core + blanks()

    def family(self):
        return self.pick([
            (2, self.refused_short_texts), (1, self.refused_text),
            (1, None), (3, self.item), (6, self.items), (2, lambda: self.walked("seq")),
            (1, lambda: self.walked("bag")),
            (1, lambda: {self.name_text() for _ in range(3)}),
            # Names and items in an exact set: read from its table up to the
            # first that is no short text, then walked.
            (1, lambda: {v for v in [self.name_text(), *self.items()] if _hashable(v)}),
            (1, lambda: frozenset({self.name_text()})),
            (1, self.plain_sequence),
            (1, lambda: PlainBag(v for v in self.items() if _hashable(v))),
            (1, lambda: {self.name_text(): self.plain_item()}),
        ])

    def plain_family(self):
        return self.pick([(1, None), (2, self.plain_item), (3, lambda: [self.plain_item() for _ in range(3)])])

    def allowed(self):
        def live_generator():
            k = self.rng.randrange(1000)
            return (a for a in (self.target(k) or []))

        if self.shape == "colliding-members":
            return (self.colliding_allowed(),)
        return self.pick([
            (4, ()), (4, lambda: (self.items(1),)), (1, lambda: (self.walked("seq"),)),
            (1, lambda: (self.name_text(),)), (1, lambda: (self.rng.choice([None, 5]),)),
            (1, lambda: (live_generator(),)),
            (1, lambda: ([self.name_text() for _ in range(3)] + list(model.DEFAULT_ALLOWED[:5]),)),
            (1, lambda: (self.exact_texts_and_one_other(),)),
            (1, lambda: (self.colliding_allowed(),)),
            (2, lambda: (self.exact_text_set(),)),
        ])

    def requested_texts(self):
        """The canonical forms of the exact str in the call's family (a default
        name when there is none)."""
        family = dict.get(self.kwargs, "family") if type(self.kwargs) is dict else None
        values = family if type(family) in (list, tuple) else [family]
        texts = [value.strip().lower() for value in values if type(value) is str]
        return texts or [self.rng.choice(model.DEFAULT_ALLOWED)]

    def colliding_allowed(self):
        """An allow-list of exact str and items whose canonical forms
        (colliding_name) hash like requested names. Half the time the names
        come from names_normalizer, bound now: the list that the call checks
        is then one that a member's equality can find."""
        targets = self.requested_texts()
        if self.chance(0.5):
            targets += [self.rng.choice(model.DEFAULT_ALLOWED) for _ in range(self.rng.randint(0, 2))]
            # Texts of one character may be the interpreter's shared ones.
            targets = [text for text in targets if len(text) > 1] or ["gaussian"]
            self.env.ns["_normalize_family_spec"] = names_normalizer(self.env, targets)
        values = [self.name_text() for _ in range(self.rng.randint(0, 4))]
        for _ in range(self.rng.randint(1, 3)):
            member = self.colliding_name(self.rng.choice(targets))
            values.insert(self.rng.randint(0, len(values)), self.yielding(member))
        if self.chance(0.5):
            self.lists.append(values)
        return values if self.chance(0.7) else tuple(values)

    def colliding_name(self, requested):
        """A name that lower gives (a str subclass, or no str) whose hash is
        that of the text `requested`, so that the membership test of a
        requested name runs its __eq__ (and so may building the allowed set,
        for two such members). That changes the list of the names
        (list_change) or runs hooks' side effects (on the caller's lists, the
        family list among them), may call the module, then answers."""
        text = requested if self.chance(0.3) else self.name_text().strip().lower()
        actions = self.actions()
        if self.chance(0.5):
            actions.append(self.nested_call())
        if self.chance(0.3):
            actions.append(self.drop_bound)
        change = self.list_change()
        answer = self.pick([
            (4, lambda: _natural_eq),
            (2, lambda: lambda self, other: False),
            (1, lambda: lambda self, other: True),
            (1, lambda: lambda self, other: _raise(Boom(self.label + " eq"))),
        ])

        def eq(member, other):
            change(other)
            return answer(member, other)

        never = ((), lambda self, *a: _raise(Boom("format called")))
        script = {
            "__hash__": ((), lambda self: hash(requested)), "__eq__": (actions, eq),
            "__lt__": ((), _natural_lt), "format": never, "__format__": never,
        }
        if self.chance(0.5):
            return self.hooked(NameStr(text), "member", script)
        token = Token()
        token.text = text
        return self.hooked(token, "member", script)

    def list_change(self):
        """What a member's equality does to the list of the names that the call
        checks, found through the collector: when the name compared is one
        that names_normalizer gave (which no other list holds), the list
        holding it is emptied, or loses or gets a name, or has one replaced,
        and the normaliser's own list is emptied, so that only the call holds
        the name compared."""
        env = self.env
        k = self.rng.randrange(1000)
        kind = self.pick([(3, "clear"), (2, "pop"), (2, "replace"), (1, "grow"), (2, None)])
        new = self.name_text()

        def change(other):
            returned = env.returned
            if kind is None or returned is None or not any(name is other for name in returned):
                return
            env.returned = None
            for found in gc.get_referrers(other):
                if type(found) is not list or found is returned:
                    continue
                if kind == "clear":
                    found.clear()
                elif kind == "pop":
                    found.pop(k % len(found))
                elif kind == "replace":
                    found[k % len(found)] = fresh(new)
                elif len(found) < CAP:
                    found.append(fresh(new))
            returned.clear()
            env.log.append(("names changed", kind))

        return change

    def yielding(self, name):
        """An item whose canonical form is `name`: its __str__ gives a Text whose
        strip keeps it and whose lower gives `name`."""
        text = Text(self.name_text())
        never = ((), lambda self, *a: _raise(Boom("format called")))
        self.hooked(text, "text", {
            "strip": ((), lambda self: self), "lower": ((), lambda self: name),
            "format": never, "__format__": never,
        })
        return self.hooked(Item(), "item", {"__str__": ((), lambda self: text)})

    def exact_text_set(self):
        """An exact set or frozenset of exact str, often with a requested
        name's form among them (its own object or an equal one), sometimes with
        one str subclass or hostile item, or a member whose hash is a requested
        name's: a set of exact str alone is probed for a name, any other is
        built into the allowed set first."""
        values = [self.name_text() for _ in range(self.rng.randint(0, 12))]
        values += self.rng.sample(model.DEFAULT_ALLOWED, self.rng.randint(0, 3))
        for text in self.requested_texts():
            if self.chance(0.9):
                values.append(text if self.chance(0.5) else (text + " ")[:-1])
        if self.chance(0.25):
            values.append(self.pick([
                (2, self.text), (2, self.hostile_item),
                (1, lambda: self.colliding_name(self.rng.choice(self.requested_texts()))),
            ]))
        values = [value for value in values if _hashable(value)]
        allowed = set(values)
        if values and self.chance(0.2):
            allowed.discard(self.rng.choice(values))  # its dummy stays in the table
        return allowed if self.chance(0.6) else frozenset(allowed)

    def exact_texts_and_one_other(self):
        """Exact str, with one str subclass or hostile item among them."""
        values = [self.name_text() for _ in range(self.rng.randint(0, 36))]
        values.insert(self.rng.randint(0, len(values)), self.pick([(2, self.text), (2, self.hostile_item)]))
        if self.chance(0.5):
            self.lists.append(values)
        return values if self.chance(0.7) else tuple(values)

    def key(self, text):
        answer = self.pick([
            (5, lambda: lambda self, other: False),
            (1, lambda: lambda self, other: True),
            (1, lambda: lambda self, other: _raise(Boom(self.label + " eq"))),
        ])
        key = Key()
        key.text = text
        return self.hooked(key, "key", {"__eq__": (self.actions(), answer)})

    def keyword_dict(self):
        kwargs = {}
        if self.shape == "rebinding-key":
            # First, so that the look-ups of "family" compare it.
            kwargs[self.rebinding_key("family")] = self.plain_item()
            if self.chance(0.8):
                kwargs["family"] = self.family()
        for _ in range(self.rng.randint(0, 3)):
            entry = self.pick([
                (4, "family"), (1, "link"), (1, "Family"), (2, lambda: self.key("family")),
                (1, lambda: self.rebinding_key("family")),
            ])
            kwargs[entry] = self.family() if type(entry) is str and entry == "family" else self.plain_item()
        return kwargs

    def rebinding_key(self, text):
        """A kwargs key that is no str and hashes like `text`, whose __eq__ (each
        of the first few times it runs) rebinds the normaliser, and maybe
        SafetyError, to stand-ins made anew, then calls the module, before it
        answers. The look-ups of "family" compare it before the normaliser is
        looked up and after: the later rebinding and the nested call's search
        free the normaliser that the call found."""
        actions = [self.rebind_fresh("_normalize_family_spec")]
        if self.chance(0.4):
            actions.insert(self.rng.randint(0, 1), self.rebind_fresh("SafetyError"))
        actions.append(self.nested_call())
        if self.chance(0.3):
            actions.append(gc.collect)
        if self.chance(0.2):
            actions.append(self.drop_bound)
        answer = self.pick([
            (5, lambda: lambda self, other: False),
            (2, lambda: lambda self, other: True),
            (1, lambda: lambda self, other: _raise(Boom(self.label + " eq"))),
        ])
        key = Key()
        key.text = text
        return key.setup(self.env, self.label("rekey"), {"__eq__": (actions, answer)}, times=self.rng.randint(2, 6))

    def link(self):
        def link_dict():
            mapping = self.pick([(1, lambda: {}), (2, lambda: Link())])
            for _ in range(self.rng.randint(0, 2)):
                key = self.pick([(3, "model"), (1, "Model"), (1, lambda: self.key("model"))])
                mapping[key] = self.pick([(4, self.item), (1, None)])
            if type(mapping) is Link:
                answer = self.pick([
                    (3, lambda: lambda self, key: dict.get(self, key)),
                    (1, lambda: (lambda v: lambda self, key: v)(self.item())),
                    (1, lambda: lambda self, key: _raise(Boom(self.label + " get"))),
                ])
                self.hooked(mapping, "link", {"get": (self.actions(), answer)})
            return mapping

        return self.pick([(1, None), (3, self.item), (3, link_dict)])

    def scenario(self):
        """(function, positional arguments, keyword arguments)."""
        if self.shape == "threads" or self.shape is None and self.threads_in_mix and self.chance(0.03):
            return self.threads()
        return self.single_call()

    def single_call(self):
        env = self.env
        if self.shape in ("rebinding-key", "colliding-members"):
            which = "eaf"
        else:
            which = self.pick([(35, "nfs"), (15, "nlv"), (50, "eaf")])
        if which == "nfs":
            return env.nfs, (self.family(),), {}
        if which == "nlv":
            return env.nlv, (self.link(),), {}
        self.kwargs = self.keyword_dict()
        allowed = self.allowed()
        keywords = {"allowed": allowed[0]} if allowed else {}
        if self.chance(0.4 if self.shape else 0.1):
            # Through a partial, which passes the kwargs that it stores
            # borrowed; nothing else holds them, and drop_bound drops them.
            # Past five entries its keys are not kept for reuse when it is
            # freed.
            kwargs, self.kwargs = self.kwargs, None
            kwargs.update((f"k{i}", i) for i in range(self.rng.choice([0, 6, 12])))
            self.bound = functools.partial(env.eaf, kwargs)
            return self.bound, (), keywords
        return env.eaf, (self.kwargs,), keywords

    # --- threads

    def plain_call(self):
        """A call whose items run no side effects, for a thread of any stack."""
        env = self.env
        if self.chance(0.3):
            return env.nfs, (self.plain_family(),), {}
        allowed = self.pick([(2, ()), (1, lambda: ([self.name_text() for _ in range(self.rng.randint(0, 40))],))])
        return env.eaf, ({"family": self.plain_family()},), ({"allowed": allowed[0]} if allowed else {})

    def step(self, kib, calls):
        """(kind, call, positional arguments, keyword arguments) of a call on a
        stack of `kib` KiB: a loop of C calls, a call that `calls` makes (when
        the stack is large enough for its hooks) or a plain call."""
        if kib >= LOOP_KIB and self.chance(0.3):
            return "loop", self.env.nfs, ([self.env.looping()],), {}
        if kib >= CALL_KIB and calls is not None and self.chance(0.5):
            return ("call", *calls())
        return ("call", *self.plain_call())

    def threads(self):
        """Calls each on a thread of its own, of one of STACK_KIB (in the
        module's run: the model's makes them where it is), each thread ended
        before the next starts, so that a later stack may be mapped where an
        earlier one was."""
        steps = []
        for _ in range(self.rng.randint(2, 6)):
            kib = self.rng.choice(STACK_KIB)
            steps.append((kib * SCALE, *self.step(kib, self.single_call)))
        return functools.partial(self.run_steps, steps), (), {}

    def run_steps(self, steps):
        return [self.step_outcome(*step) for step in steps]

    def step_outcome(self, kib, kind, call, args, kwargs):
        """A call's ("ok", result) or ("raised", type, message), on a thread of
        `kib` KiB in the module's run; a loop's ("loop", what ended it): its
        result, or the type of its exception (the depth, and so the message
        and the traceback entries, are each side's own)."""
        if self.env.native:
            got = outcome(on_stack, kib, call, *args, **kwargs)
        else:
            got = outcome(call, *args, **kwargs)
        if got[0] == "ok":
            got = ("ok", describe(got[1]))
        if kind == "loop":
            self.env.log.append(("loop", got[1].__name__ if got[0] == "raised" else "ok"))
            return ("loop", got[1])
        return got

    def state(self):
        return (
            describe(self.lists),
            describe(self.kwargs),
            [self.env.binding(name) for name in LOOKED_UP],
        )


# -- the wider scenarios of the fuzz harness ----------------------------------------

FUNCTION_NAMES = {"nfs": "_normalize_family_spec", "nlv": "_normalize_link_value",
                  "eaf": call_roads.ENFORCE}
# Every character that str.strip removes (none lies above U+3000).
ALL_BLANKS = tuple(c for c in map(chr, range(0x3001)) if c.isspace())
ASCII_BLANKS = "".join(c for c in ALL_BLANKS if c < "\x80")
# Letters whose case mapping changes the length, leaves ASCII or latin-1 or
# comes back to it, depends on the context (final sigma) or is a titlecase.
CASE_ODDITIES = "İıΣσςǅǆǈﬃßẞſKÅΩŸµÿͅΐ𐐀𐐨ᾈǰ"
# The neighbours of A-Z and a-z, and the ends of ASCII.
ASCII_EDGES = "@AZ[`az{\x00\x7f\x1f!~"
# Lengths around the capacities of the texts that the module packs into words.
PACKED_LENGTHS = (0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33)
LONG_CORES = ("loglogisticsurv", "exponentialsurv", "loglogisticsurvX", "xloglogisticsurvx",
              "betabinomialbetabinomial", "Ab@Z[`az{")
ROADS = [(5, "call"), (2, "object_call"), (2, "generic"), (3, "vectorcall"), (1, "method")]
NEAR_MISSES = ("Family", "famil", "familyy", "fämily", "link", "Allowed", "allowed_",
               "kwarg", "link_val", "family", "kwargs", "allowed", "x" * 17)


class ModelNamespace(dict):
    """The model's namespace, searched as the module searches its own: a
    search that raises counts as not found."""

    def __contains__(self, name):
        try:
            return dict.__contains__(self, name)
        except Exception:  # noqa: BLE001 - the module discards it too
            return False


class KwName(str, Hooked):
    """A keyword name of a str subclass: its hash is the text's, its equality scripted."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        return self.hook("__eq__", other)

    __repr__ = Hooked.__repr__


class KwargsDict(dict):
    pass


class Finalized:
    """Cyclic garbage whose finalizer calls the module: the collector runs it
    at some allocation, maybe one of the module's. Nothing it does is logged,
    since the module and the model allocate at different moments."""

    def __init__(self, env):
        self.env, self.cycle = env, self

    def __del__(self):
        end_failing_allocations()
        if not self.env.live:
            return  # garbage of a scenario that has ended
        try:
            self.env.nfs([" Gaussian", None])
            self.env.eaf({"family": "T"})
            self.env.eaf({})
        except Exception:  # noqa: BLE001 - only what it does to the module counts
            pass


def _collect(unraisable):
    end_failing_allocations()
    gc.collect(0)  # finalizers of pending garbage run inside the callback


def watch_namespace_too():
    """From 3.12, a second watcher of the module's namespace, one whose
    callback fails at every change; the interpreter reports that as
    unraisable, and the report runs the collector instead. Once per process."""
    if not hasattr(_testcapi, "add_dict_watcher"):
        return False
    import atexit
    import sys

    sys.unraisablehook = _collect
    # The namespace changes again while the interpreter ends, with this file's
    # globals gone: the reports are dropped then.
    atexit.register(setattr, sys, "unraisablehook", lambda unraisable: None)
    _testcapi.watch_dict(_testcapi.add_dict_watcher(1), vars(family_module))
    return True


class Colliding:
    """A namespace key that hashes like `name` and stands before it in the
    probe order. Its equality gives `answer` (True, False or a Boom) once the
    scenario runs; it is not logged, since the module searches only when the
    namespace has changed and the model at every look-up."""

    def __init__(self, name, answer, env):
        self.name, self.answer, self.env = name, answer, env

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        end_failing_allocations()
        if not self.env.live:
            return False
        if self.answer == "raise":
            raise Boom("colliding key")
        return self.answer


def exception_chain(exc):
    """The types of `exc` and of the exceptions it was raised from or during."""
    return [type(e) for e in support.exception_chain(exc)]


def system_error_in_chain(exc):
    """The SystemError in the chain of `exc`, or None."""
    return next((e for e in support.exception_chain(exc) if type(e) is SystemError), None)


# From 3.11 a Python frame's frame object is made when a traceback needs it;
# if that fails, the interpreter drops the exception and raises this in the
# caller (tests/programs/failing_allocations.py says more).
LOST_FRAME = re.compile(r"<function (\S+) at 0x[0-9a-f]+> returned NULL without setting an exception")


def lost_frame(exc):
    """Whether the SystemError in the chain of `exc` is the interpreter's for
    the frame object of a function of this file that it could not make."""
    exc = system_error_in_chain(exc)
    found = LOST_FRAME.fullmatch(str(exc)) if exc is not None else None
    return found is not None and found[1] not in FUNCTION_NAMES.values()


def module_entries(exc):
    """The functions that the module's traceback entries of `exc` name,
    outermost first; an entry whose globals are not the module's says so."""
    names = []
    prefix = support.MODULE_NAME + "."
    for tb in support.module_entries(exc):
        name = tb.tb_frame.f_code.co_name
        name = name[len(prefix):] if name.startswith(prefix) else name
        if tb.tb_frame.f_globals is not vars(family_module):
            name += " (foreign globals)"
        names.append(name)
    return names


class ByteRandom(random.Random):
    """Random choices read from a fuzz input: random() takes two bytes and
    getrandbits(k) the bytes that hold k bits. Past the input's end the
    generator seeded with the input carries on, so that every input makes a
    whole scenario, and two short inputs go on differently."""

    def __init__(self, data):
        super().__init__(data)
        self.data, self.pos = data, 0

    def take(self, n):
        chunk = self.data[self.pos:self.pos + n]
        self.pos += n
        return chunk if len(chunk) == n else None

    def random(self):
        chunk = self.take(2)
        return super().random() if chunk is None else int.from_bytes(chunk, "little") / 65536

    def getrandbits(self, k):
        chunk = self.take((k + 7) // 8)
        return super().getrandbits(k) if chunk is None else int.from_bytes(chunk, "little") & ((1 << k) - 1)


class WideBuilder(Builder):
    """The scenarios of Builder and more: every call road (ordinary call,
    PyObject_Call, the generic slot, a raw vectorcall, a bound method), keyword
    names that are runtime-made, str subclasses with scripted equality or no
    strings, calls that binding refuses, texts around the packed lengths, every
    Unicode blank and case oddity, hooks that change the keyword dictionary,
    the builtins and the namespace, and hash-colliding namespace keys."""

    # --- texts

    def recased(self, text):
        p = self.rng.choice([0, 0.3, 1])
        return "".join(c.upper() if self.chance(p) else c for c in text)

    def name_text(self):
        return self.pick([(4, super().name_text), (3, self.sized_text), (2, self.odd_text)])

    def sized_text(self):
        """An ASCII text of a length around the packed capacities."""
        n = self.rng.choice(PACKED_LENGTHS)
        core = self.pick([(4, lambda: self.rng.choice(model.DEFAULT_ALLOWED + LONG_CORES)),
                          (1, lambda: "".join(self.rng.choice(ASCII_EDGES) for _ in range(n)))])
        core = self.recased(core)[:n]
        lead = self.rng.randint(0, n - len(core))
        blanks = "".join(self.rng.choice(ASCII_BLANKS) for _ in range(n - len(core)))
        return blanks[:lead] + core + blanks[lead:]

    def odd_text(self):
        """Blanks of every kind around (and in) letters with odd case mappings."""
        def blanks():
            return "".join(self.rng.choice(ALL_BLANKS) for _ in range(self.pick([(3, 0), (3, 1), (1, 3)])))

        parts = [self.rng.choice(CASE_ODDITIES + ASCII_EDGES) if self.chance(0.6)
                 else self.rng.choice(CORES) for _ in range(self.rng.randint(0, 4))]
        inner = blanks() if self.chance(0.2) else ""
        return blanks() + self.recased(inner.join(parts)) + blanks()

    # --- the three functions as methods of the objects that hooks return

    def as_slot(self, obj, methods):
        """`obj`, or now and then `obj` made an instance of a subclass whose
        method (one of `methods`) is one of the three functions."""
        if self.chance(0.1):
            obj.__class__ = self.env.slotted(type(obj), self.rng.choice(methods), self.rng.choice(["nfs", "nlv", "eaf"]))
        return obj

    def text(self):
        return self.as_slot(super().text(), ["strip", "lower"])

    def name(self):
        return self.as_slot(super().name(), ["__hash__", "__eq__"])

    def link(self):
        value = super().link()
        return self.as_slot(value, ["get"]) if type(value) is Link else value

    # --- side effects

    def action(self):
        if not self.chance(0.25):
            return super().action()
        env = self.env
        kind = self.pick([(3, "builtins"), (1, "touch"), (1, "clear kwargs"), (1, "grow kwargs"),
                          (1, "garbage")])
        if kind == "garbage":
            return lambda: [Finalized(env) for _ in range(3)]
        if kind == "builtins":
            name = self.rng.choice(LOOKED_UP)
            value = self.rng.choice([None, Other, not_an_exception, alt_normalizer, "original"])

            def rebind():
                if value is None:
                    if hasattr(builtins, name):
                        delattr(builtins, name)
                else:
                    setattr(builtins, name, env.originals[name] if value == "original" else value)

            return rebind
        if kind == "touch":
            # A change of the namespace that leaves every name as it was.
            return lambda: (env.ns.__setitem__("_touched", None), env.ns.pop("_touched"))
        if kind == "clear kwargs":
            return lambda: self.kwargs is not None and self.kwargs.clear()
        return lambda: self.kwargs is not None and self.kwargs.update((f"k{i}", i) for i in range(20))

    # --- names and arguments

    def keyword_name(self, text):
        return self.pick([(4, text), (2, lambda: call_roads.fresh(text)), (2, lambda: self.kw_name(text))])

    def kw_name(self, text):
        answer = self.pick([
            (5, lambda: lambda self, other: str.__eq__(self, other)),
            (1, lambda: lambda self, other: True),
            (1, lambda: lambda self, other: False),
            (1, lambda: lambda self, other: NotImplemented),
            (1, lambda: lambda self, other: _raise(Boom(self.label + " eq"))),
        ])
        return self.hooked(KwName(text), "kw", {"__eq__": (self.actions(), answer)})

    def kwargs_value(self):
        self.kwargs = self.keyword_dict()
        return self.pick([
            (12, self.kwargs), (1, None), (1, lambda: KwargsDict(self.kwargs)),
            (1, lambda: list(self.kwargs.items())), (1, self.item),
        ])

    def arguments(self, name, first):
        """Positional arguments and (keyword name, value) pairs for a call of
        `name` with `first` as its first parameter: mostly a call that binds."""
        params = call_roads.PARAMETERS[name]
        args, keywords = [], []
        if self.chance(0.7):
            args.append(first)
        else:
            keywords.append((self.keyword_name(params[0]), first))
        if name == call_roads.ENFORCE:
            allowed = self.allowed()
            if allowed:
                keywords.append((self.keyword_name("allowed"), allowed[0]))
        if self.chance(0.15):
            fault = self.pick([(2, "extra"), (1, "missing"), (2, "unknown"), (1, "twice"), (1, "no string")])
            where = self.rng.randint(0, len(keywords))
            if fault == "extra":
                args.append(self.plain_item())
            elif fault == "missing":
                args = []
                keywords = [(k, v) for k, v in keywords if not (isinstance(k, str) and str.__eq__(k, params[0]))]
            elif fault == "unknown":
                keywords.insert(where, (self.keyword_name(self.rng.choice(NEAR_MISSES)), self.plain_item()))
            elif fault == "twice":
                keywords.insert(where, (self.keyword_name(params[0]), self.plain_item()))
            else:
                keywords.insert(where, (self.rng.choice([1, b"family", None]), self.plain_item()))
        if self.chance(0.3):
            self.rng.shuffle(keywords)
        return args, keywords

    def owner(self, which):
        """An instance of a class that holds the function: calls through it
        pass the instance first."""
        cls = type("MethodOwner", (Item,), {"method": getattr(self.env, which)})
        text = self.name_text()
        return self.hooked(cls(), "owner", {"__str__": (self.actions(), lambda self: text)})

    def collide(self):
        env = self.env
        for name in LOOKED_UP:
            if name in env.ns and self.chance(0.1):
                key = Colliding(name, self.rng.choice([False, True, "raise"]), env)
                value = env.ns.pop(name)
                env.ns[key] = "hostile"
                env.ns[name] = value
                env.added_keys.append(key)

    def one_call(self):
        """The arguments of `enter` for one call."""
        which = self.pick([(35, "nfs"), (15, "nlv"), (50, "eaf")])
        first = {"nfs": self.family, "nlv": self.link, "eaf": self.kwargs_value}[which]()
        road = self.pick(ROADS)
        args, keywords = self.arguments(FUNCTION_NAMES[which], first)
        owner = None
        if road == "method":
            owner = self.owner(which)
            args = args[1:]
        kwdict = None
        if road != "vectorcall":
            # Keys of one text would be compared when the interpreter copies
            # the dictionary (3.13 does, for a bound method): one of each.
            texts = {}
            for key, value in keywords:
                texts.setdefault(str.__str__(key) if isinstance(key, str) else key, (key, value))
            keywords = list(texts.values())
            kwdict = dict(keywords)
        failing = None
        # Not through ctypes for now: there a refused call under a failing
        # allocation ends in a SystemError that the direct roads never give.
        if _testcapi is not None and road not in ("vectorcall", "object_call") and self.chance(0.08):
            # Allocations from the n-th on (or the n-th alone) fail in the module's call.
            n = self.rng.randrange(self.rng.choice([8, 64, 512]))
            failing = (n, self.rng.choice([0, n + 1]))
        return which, road, args, keywords, kwdict, owner, failing

    def scenario(self):
        """A sequence of calls: what one leaves behind (names rebound, the
        module's caches) meets the next."""
        calls = [self.one_call() for _ in range(self.pick([(4, 1), (2, 2), (1, 3), (1, 4)]))]
        if self.shape == "threads" or self.chance(0.05):
            calls = self.on_threads(calls)
        self.collide()
        return functools.partial(self.run_calls, calls), (), {}

    def on_threads(self, calls):
        """The calls each on a thread of its own, of CALL_KIB and up (and with
        no failing allocations), and before each a few steps (Builder.step)
        on threads of any of STACK_KIB: ("on stack", KiB, call) and ("step",
        KiB, step) entries."""
        threaded = []
        for call in calls:
            for _ in range(self.rng.randint(0, 2)):
                kib = self.rng.choice(STACK_KIB)
                threaded.append(("step", kib * SCALE, self.step(kib, None)))
            kib = self.rng.choice([kib for kib in STACK_KIB if kib >= CALL_KIB])
            threaded.append(("on stack", kib * SCALE, (*call[:-1], None)))
        return threaded

    def run_calls(self, calls):
        """The outcome of each call, with the traceback entries of a failure.
        A call of the module under failing allocations ends the scenario: what
        the model does from there on is not what the module did. Its outcome
        is ("under failing allocations", what it gave): "out of memory" when
        a MemoryError was raised or is in the chain, else its result or the
        type of its exception (whose message or entries may have been lost)."""
        outcomes = []
        native = self.env.native
        for entry in calls:
            if entry[0] == "step":
                outcomes.append(self.step_outcome(entry[1], *entry[2]))
                continue
            kib = None
            if entry[0] == "on stack":
                kib, entry = entry[1:]
            *call, failing = entry
            failing = failing if native else None
            try:
                try:
                    if native and kib is not None:
                        result = on_stack(kib, self.enter, *call, failing)
                    else:
                        result = self.enter(*call, failing)
                finally:
                    end_failing_allocations()
                outcomes.append(("ok", describe(result)))
            except call_roads.Unspecified:
                raise
            except Exception as exc:  # noqa: BLE001 - the outcome is what is compared
                if failing:
                    chain = exception_chain(exc)
                    # ctypes reports a failed conversion of an argument without the chain.
                    out = MemoryError in chain or "MemoryError" in str(exc)
                    if SystemError in chain and (not self.from_the_call(exc) or lost_frame(exc)):
                        out = True  # the interpreter's own
                    elif SystemError in chain:
                        out = False
                        chain.append(str(exc))
                    outcomes.append(("under failing allocations", "out of memory" if out else chain))
                    break
                entries = module_entries(exc) if native else self.env.entries.get(exc, [])
                outcomes.append(("raised", type(exc), str(exc), entries))
            if failing:
                outcomes[-1] = ("under failing allocations", outcomes[-1])
                break
        return outcomes

    def from_the_call(self, exc):
        """Whether the SystemError in the chain of `exc` was raised where one
        of the module's functions returned, or inside C code that the module
        called: the innermost frame of its traceback is one that calls the
        module (CALLERS) or one of the module's entries, not a hook's code."""
        code = support.innermost(system_error_in_chain(exc)).tb_frame.f_code
        return code in CALLERS or code.co_filename == MODULE_FILE

    def enter(self, which, road, args, keywords, kwdict, owner, failing=None):
        env = self.env
        if env.native:
            f = getattr(env, which)
            if road == "vectorcall":
                return call_roads.vectorcall(f, args, [k for k, _ in keywords], [v for _, v in keywords],
                                             before=lambda: start_failing_allocations(failing))
            positional = tuple(args)
            start_failing_allocations(failing)
            if road == "call":
                return f(*positional, **kwdict)
            if road == "object_call":
                return call_roads.object_call(f, positional, kwdict)
            if road == "generic":
                return type(f).__call__(f, *positional, **kwdict)
            return owner.method(*positional, **kwdict)
        pairs = keywords if road == "vectorcall" else call_roads.keyword_dict(kwdict)
        if road == "method":
            args = [owner, *args]
        return env.enter_model(FUNCTION_NAMES[which], getattr(env, which).body, args, pairs)

    def state(self):
        def in_builtins(name):
            if not hasattr(builtins, name):
                return "absent"
            value = getattr(builtins, name)
            return "original" if value is self.env.originals[name] else value.__name__

        return (*super().state(), [in_builtins(name) for name in LOOKED_UP])


# The frames from which the harness calls the module's functions.
CALLERS = (WideBuilder.enter.__code__, call_roads.vectorcall.__code__)


def _hashable(value):
    try:
        hash(value)
    except TypeError:
        return False
    return True


def describe(value):
    """A plain description of a value, the same for equal values built apart,
    that runs none of their hooks."""
    kind = type(value)
    if kind is str:
        return value
    if isinstance(value, Hooked):
        text = str.__str__(value) if isinstance(value, str) else None
        return (kind.__name__, value.label, text)
    if kind in (list, tuple):
        return (kind.__name__, [describe(v) for v in value])
    if kind in (set, frozenset, PlainBag):
        return (kind.__name__, sorted(repr(describe(v)) for v in value))
    if kind in (PlainSeq, PlainRow):
        return (kind.__name__, [describe(v) for v in value])
    if kind is dict:
        return (kind.__name__, [(describe(k), describe(v)) for k, v in value.items()])
    if isinstance(value, str):
        return (kind.__name__, str.__str__(value))
    return (kind.__name__, repr(value))


def run_one(source, native, wide=False, shape=None):
    """Outcome, hooks that ran and state afterwards of the scenario that
    `source` makes: a seed, or the bytes of a fuzz input (ByteRandom). `wide`
    builds it with WideBuilder: the outcome is then that of each of its calls.
    `shape` (one of SHAPES) makes every scenario one of that shape. None when
    the model finds a call's binding unspecified."""
    env = Env(native)
    rng = ByteRandom(source) if isinstance(source, bytes) else source
    thresholds = gc.get_threshold()
    try:
        builder = (WideBuilder if wide else Builder)(rng, env, shape)
        call, args, kwargs = builder.scenario()
        if wide:
            # Collections (and the finalizers of garbage) inside more allocations.
            gc.set_threshold(50, *thresholds[1:])
        env.live = True
        try:
            got = call(*args, **kwargs) if wide else outcome(call, *args, **kwargs)
        except call_roads.Unspecified:
            return None
        env.live = False
        if not wide and got[0] == "ok":
            got = ("ok", describe(got[1]))
        return got, env.log, builder.state()
    finally:
        env.live = False
        gc.set_threshold(*thresholds)
        env.restore()


class Divergence(AssertionError):
    """The module and the model disagree on a scenario."""


def _agrees_under_failing_allocations(got, modelled):
    """The module's outcome of a call under failing allocations against the
    model's outcome of the same call without them."""
    if got == "out of memory":
        return True
    if isinstance(got, list):  # the types of an exception's chain
        return modelled[0] == "raised" and got[0] is modelled[1] and SystemError not in got
    return got == modelled


def compare_input(data):
    """Runs the wide scenario that the bytes `data` make against the module and
    the model; raises Divergence unless both give the same. Returns the
    module's outcomes, one per call (None where the model finds a binding
    unspecified). A call under failing allocations is judged by what it may
    give then, and nothing after it is compared."""
    native = run_one(data, True, wide=True)
    modelled = run_one(data, False, wide=True)
    if modelled is None:
        return None
    outcomes = native[0]
    if outcomes and outcomes[-1][0] == "under failing allocations":
        last = len(outcomes) - 1
        agree = (outcomes[:last] == modelled[0][:last]
                 and _agrees_under_failing_allocations(outcomes[last][1], modelled[0][last]))
    else:
        agree = native == modelled
    if not agree:
        raise Divergence(f"input {data.hex()}\nmodule: {native}\nmodel:  {modelled}")
    if [e for e in native[1] if e[1] in ("format", "__format__")]:
        raise Divergence(f"input {data.hex()}: a name's format was called")
    return outcomes


# The log entries of the shapes' own objects and events, counted by run_mix.
SHAPE_EVENTS = ("rekey", "member", "names changed", "dropped", "loop")


def run_mix(seeds, shape=None):
    """Every scenario gives the same on both sides; returns the outcome kinds
    seen, and for each kind of SHAPE_EVENTS entry in the log ("rekey __eq__",
    "loop RecursionError", ...) the number of scenarios that logged one."""
    kinds = {}
    for seed in seeds:
        native, modelled = run_one(seed, True, shape=shape), run_one(seed, False, shape=shape)
        assert native == modelled, f"seed {seed}:\nmodule: {native}\nmodel:  {modelled}"
        assert not [e for e in native[1] if e[1] in ("format", "__format__")], seed
        kind = native[0][0] if native[0][0] == "ok" else native[0][1].__name__
        kinds[kind] = kinds.get(kind, 0) + 1
        events = {f"{entry[0].rstrip('0123456789')} {entry[1]}" for entry in native[1]
                  if entry[0].rstrip("0123456789") in SHAPE_EVENTS}
        for event in events:
            kinds[event] = kinds.get(event, 0) + 1
    return kinds


