"""Hostile callers: generated objects whose hooks raise, answer with the wrong
types, mutate the collections being walked and the keyword dictionary, rebind
or delete the module's names, collect garbage or call back into the module.

Every generated scenario runs twice from the same seed, once against the module
and once against the plain-Python model, each time with freshly built objects.
The outcomes, the hooks that ran (in order) and the state left behind must be
the same. The randomized runs happen in a fresh interpreter, so that a crash
fails a test instead of ending the session. The objects, the builder and the
runs are in hostile.py.
"""

import ast
import gc

import pytest

import helpers
import model
from hostile import LOOKED_UP, SHAPES
from ostrel.safety import family as family_module
from ostrel.safety.errors import SafetyError


@pytest.mark.parametrize("first", [0, 100_000])
def test_generated_scenarios_match_the_model(run_program, first):
    done = run_program("hostile_mix.py", first, 3000)
    kinds = dict(ast.literal_eval(done.stdout))
    # The mix reaches success as well as a spread of failures.
    assert kinds.pop("ok") > 100
    assert {"SafetyError", "TypeError", "AttributeError", "StopIteration", "Boom"} <= set(kinds), kinds


# What each shape's scenarios must have done, in how many of 3000: the
# shape's own objects ran and did what they are for.
SHAPE_EVENTS = {
    # The key compared; kwargs that only a partial held dropped mid-call.
    "rebinding-key": {"rekey __eq__": 1500, "dropped kwargs": 50},
    # A member compared with a requested name; the list of names that the
    # call checks emptied, shortened, replaced in and grown through the
    # collector; kwargs dropped.
    "colliding-members": {"member __eq__": 1500, "names changed clear": 40, "names changed pop": 20,
                          "names changed replace": 20, "names changed grow": 10, "dropped kwargs": 100},
    # Loops of C calls on threads above the module's reserve of stack.
    "threads": {"loop RecursionError": 1000},
}


@pytest.mark.parametrize("shape", SHAPES)
def test_each_shape_alone_matches_the_model(run_program, shape):
    # In development mode, whose allocator overwrites freed memory: a call
    # that uses what a hook freed (the normaliser it found, the name it
    # compares, its kwargs) fails the run, or gives what the model does not.
    done = run_program("hostile_mix.py", 0, 3000, shape, options=("-X", "dev"))
    kinds = dict(ast.literal_eval(done.stdout))
    assert kinds["ok"] > 30, kinds
    assert {event: kinds.get(event, 0) >= least for event, least in SHAPE_EVENTS[shape].items()} == dict.fromkeys(
        SHAPE_EVENTS[shape], True), kinds
    if shape == "rebinding-key":
        # Stand-ins of SafetyError raised, names deleted, refusals.
        assert {"Other", "NameError", "SafetyError"} <= set(kinds), kinds


def test_generated_scenarios_leak_nothing(run_program):
    # 250 rounds: one block kept by any one scenario would show.
    run_program("hostile_leaks.py", 32, 250)


def test_deep_recursion_comes_out_as_recursion_error(run_program):
    done = run_program("recursion.py")
    entries = dict(line.rsplit(" ", 1) for line in done.stdout.splitlines())
    assert len(entries) == 7
    # One entry per level that the module took part in; none for plain str().
    assert all(int(n) > 100 for name, n in entries.items() if "itself" not in name), entries
    assert int(entries["__str__ into itself"]) == 1


@pytest.mark.parametrize("width", [1, 3_000_000])
@pytest.mark.parametrize(
    "make",
    [
        lambda w: " " * w + "GAUSSIAN" + "\t" * w,
        lambda w: "\u3000" * w + "Poisson" + "\xa0" * w,
        lambda w: "ΣΑΣ" * w,
        lambda w: "X" * w,
        lambda w: helpers.Text(" ab " * w),
    ],
    ids=["ascii blanks", "wide blanks", "non-ascii", "all capitals", "__str__"],
)
def test_huge_texts_match_the_model(make, width):
    value = make(width)
    for call, reference in [
        (family_module._normalize_family_spec, model.normalize_family_spec),
        (family_module._normalize_link_value, model.normalize_link_value),
    ]:
        assert helpers.outcome(call, value) == helpers.outcome(reference, value)
    got = helpers.outcome(family_module.enforce_allowed_family, {"family": [value, value]})
    assert got == helpers.outcome(model.enforce_allowed_family, {"family": [value, value]}, error=SafetyError)


def test_name_of_a_list_stays_held_while_a_set_member_compares(run_python):
    """A member of the allowed set that is a caller's str subclass, with the
    hash of the requested name, runs its __eq__ in the membership test of an
    exact str; there it empties the list that a rebound normaliser returned,
    which held the only reference to the name. Development mode fills freed
    memory, so a use of the name after that fails the run."""
    done = run_python(
        """
        import gc
        from ostrel.safety import family

        class Member(str):
            def __hash__(self):
                return hash("gaussian")

            def __eq__(self, other):
                for referrer in gc.get_referrers(other):
                    if type(referrer) is list:
                        referrer.clear()
                return False

        class Text(str):
            def strip(self):
                return self

            def lower(self):
                return Member(self)

        class Item:
            def __str__(self):
                return Text("w")

        family._normalize_family_spec = lambda requested: ["".join(["gauss", "ian"])]
        try:
            family.enforce_allowed_family({"family": "x"}, allowed=[Item()])
        except Exception as error:
            print(type(error).__name__, error)
        """,
        "-X", "dev",
        check=False,
    )
    assert (done.returncode, done.stdout) == (
        0, "SafetyError " + model.DISALLOWED_TEMPLATE.format("gaussian", "w") + "\n"), done.stderr


@pytest.mark.skipif(helpers.SANITIZED, reason="the sanitizer reserves the address space")
def test_walk_that_never_ends_fails_with_memory_error(run_program):
    done = run_program("unbounded_walk.py")
    assert done.stdout.splitlines() == ["['a', 'spawner'] ('gaussian',)"] * 2


def test_format_of_names_is_never_called():
    """The message is the template's own format of two joined texts: names that
    override format or __format__ (and lower returning them) cannot take part."""

    class Loud(str):
        def format(self, *args):
            raise AssertionError("format called")

        __format__ = format

        def lower(self):
            return self

        strip = lower

    name = Loud("zeta")
    item = helpers.Text(name)  # __str__ returns the str subclass itself
    assert family_module._normalize_link_value(item) is name
    assert family_module._normalize_family_spec([item])[0] is name
    for options in ({}, {"allowed": [helpers.Text(Loud("t"))]}):
        got = helpers.outcome(family_module.enforce_allowed_family, {"family": [item, "t"]}, **options)
        assert got == helpers.outcome(model.enforce_allowed_family, {"family": [item, "t"]}, **options, error=SafetyError)
        assert got[:2] == ("raised", SafetyError) and "requested: zeta." in got[2]


class Colliding:
    """A namespace key that hashes like `name` and stands before it in the
    probe order; its __eq__ runs `Colliding.act`."""

    act = staticmethod(lambda: False)

    def __init__(self, name):
        self.name = name

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        return Colliding.act()


def _drop_names():
    for name in LOOKED_UP:
        vars(family_module).pop(name, None)
    gc.collect()
    return False


@pytest.mark.parametrize(
    "act, expected",
    [
        (lambda: 1 / 0, [(NameError, f"name '{n}' is not defined") for n in LOOKED_UP[::-1]]),
        # The namespace then gives the str value of the colliding key.
        (lambda: True, [(TypeError, helpers.interpreter_text(TypeError, "hostile"))] * 2),
        (_drop_names, [(NameError, f"name '{n}' is not defined") for n in LOOKED_UP[::-1]]),
    ],
    ids=["__eq__ raises", "__eq__ matches", "__eq__ deletes the names"],
)
def test_colliding_keys_in_the_namespace(act, expected):
    ns = vars(family_module)
    saved = dict(ns)
    try:
        for name in LOOKED_UP:
            value = ns.pop(name)
            ns[Colliding(name)] = "hostile"
            ns[name] = value
        Colliding.act = staticmethod(act)
        got = [helpers.outcome(family_module.enforce_allowed_family, kwargs)[1:] for kwargs in ({"family": "x"}, {})]
        assert got == expected
        Colliding.act = staticmethod(lambda: False)
        ns.update(saved)
        # What a search found is kept until the namespace next changes.
        ns["_touched"] = None
        del ns["_touched"]
        assert family_module.enforce_allowed_family({"family": "T"}) == ("t",)
        with pytest.raises(SafetyError):
            family_module.enforce_allowed_family({})
    finally:
        Colliding.act = staticmethod(lambda: False)
        ns.clear()
        ns.update(saved)


@pytest.mark.parametrize("act", ["rebind", "pop", "rebind-once"])
def test_entries_look_nothing_up_in_the_namespace(run_program, act):
    # Keys that collide with the names a frame's constructor looks up, and
    # whose __eq__ changes __builtins__: making the entries compares none of
    # them, and the entries keep the namespace and the builtins module's dict.
    done = run_program("colliding_entry_keys.py", act, timeout=60)
    kinds = ["SafetyError"] * 2 + ["TypeError"] * 3
    assert done.stdout.splitlines() == [f"{kind} 0 True True {helpers.MODULE_FILE}" for kind in kinds]
