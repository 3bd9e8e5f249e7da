import collections
import copy

import pytest
from hypothesis import given

import helpers
import model
from ostrel.safety import family as family_module

normalize = family_module._normalize_family_spec
DOTTED = helpers.NORMALIZE_FAMILY_SPEC.dotted


Boom, Raising, Text = helpers.Boom, helpers.Raising, helpers.Text


class StopHere(StopIteration):
    pass


class IterList(list):
    """A list subclass whose __iter__ decides the items."""

    def __init__(self, iterate):
        super().__init__(["hidden"])
        self.iterate = iterate

    def __iter__(self):
        return self.iterate()


class IterSet(set):
    def __init__(self, iterate):
        super().__init__({"hidden"})
        self.iterate = iterate

    def __iter__(self):
        return self.iterate()


class IterTuple(tuple):
    def __iter__(self):
        return iter(["From", "ITER"])


class Scripted:
    """An iterator that yields `values`, then raises what `end()` makes."""

    def __init__(self, values, end):
        self.values = list(values)
        self.end = end

    def __iter__(self):
        return self

    def __next__(self):
        if self.values:
            return self.values.pop(0)
        raise self.end()


def text_with(strip=None, lower=None):
    """An item whose __str__ returns a str subclass with the given strip/lower."""
    methods = {}
    if strip is not None:
        methods["strip"] = lambda self: strip(self)
    if lower is not None:
        methods["lower"] = lambda self: lower(self)
    return Text(type("T", (str,), methods)(" Item "))


def reports_class(cls, text):
    class Impostor:
        @property
        def __class__(self):
            return cls

        def __iter__(self):
            raise AssertionError("an impostor must not be walked")

        def __str__(self):
            return text

    return Impostor()


@given(helpers.family_values)
def test_matches_model(value):
    snapshot = copy.deepcopy(value)
    result = normalize(value)
    assert result == model.normalize_family_spec(value)
    assert type(result) is list and result is not value
    assert all(type(name) is str for name in result)
    assert value == snapshot


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, []),
        ([], []),
        ((), []),
        (set(), []),
        ([None, None], []),
        (" \tGauSSian\u3000", ["gaussian"]),
        ("", [""]),
        ("   ", [""]),
        (["", " ", None], ["", ""]),
        (0, ["0"]),
        (False, ["false"]),
        (2.5e20, ["2.5e+20"]),
        ([["A", "b"]], ["['a', 'b']"]),
        ({"Gaussian": 1}, ["{'gaussian': 1}"]),
        (frozenset({"Poisson"}), ["frozenset({'poisson'})"]),
        ({" Poisson "}, ["poisson"]),
        (range(3), ["range(0, 3)"]),
        (b"AB", ["b'ab'"]),
        (["Gaussian", "gaussian ", None, "POISSON", "gaussian"], ["gaussian"] * 2 + ["poisson", "gaussian"]),
        (collections.namedtuple("Pair", "a b")(" A", "B "), ["a", "b"]),
        (IterTuple(("x",)), ["from", "iter"]),
        (IterList(lambda: iter([" One", "TWO "])), ["one", "two"]),
        (IterSet(lambda: iter(["Three"])), ["three"]),
        (helpers.Shouty(" AbC "), ["abc"]),
        ([helpers.Shouty(" AbC "), helpers.Shouty("D")], ["abc", "d"]),
        (reports_class(list, " Not A List "), ["not a list"]),
        ([reports_class(str, " FAKE ")], ["fake"]),
        (reports_class(set, "NOT A SET"), ["not a set"]),
    ],
    ids=repr,
)
def test_shapes_and_canonical_form(value, expected):
    result = normalize(value)
    assert result == expected
    assert type(result) is list and result is not value


def test_every_result_is_a_new_list():
    first, second = normalize(None), normalize(None)
    assert first is not second
    empty = []
    assert normalize(empty) is not empty
    assert normalize(family=[" X"]) == ["x"]


@pytest.mark.parametrize(
    "single",
    [iter([1, 2]), (n for n in [1, 2]), {"a": 1, "b": 2}.keys(), {"a": 1}.items()],
    ids=lambda v: type(v).__name__,
)
def test_iterables_that_are_not_collections_are_one_item(single):
    expected = [str(single).strip().lower()]
    assert normalize(single) == expected
    if hasattr(single, "__next__"):
        assert next(single) == 1  # nothing was consumed


def test_str_subclass_str_decides_the_text():
    class Named(helpers.Shouty):
        def __str__(self):
            return "  From STR "

    assert normalize([Named("ignored")]) == ["from str"]


def test_str_returning_a_str_subclass_runs_its_strip_and_lower_untyped():
    calls = []
    result_object = object()

    class Stripped:
        def lower(self, *args):
            calls.append(("lower", args))
            return result_object

    stripped = Stripped()

    def strip(text, *args):
        calls.append(("strip", args))
        return stripped

    result = normalize([text_with(strip=strip)])
    assert result == [result_object] and result[0] is result_object
    assert calls == [("strip", ()), ("lower", ())]


def test_list_growing_during_walk_has_new_items_walked():
    grown = []

    class Grower:
        def __str__(self):
            if len(grown) < 4:
                grown.append(Grower())
            return "G"

    grown.append(Grower())
    grown.append("end")
    assert normalize(grown) == ["g", "end", "g", "g"]
    assert normalize(grown) == ["g", "end", "g", "g"]


def test_list_shrinking_during_walk_ends_early():
    victims = ["a", None, "b", "c", "d"]

    class Shrinker:
        def __str__(self):
            del victims[2:]
            return "S"

    victims.insert(1, Shrinker())
    assert normalize(victims) == ["a", "s"]
    assert len(victims) == 2


@pytest.mark.parametrize("end", [StopIteration, StopHere], ids=lambda e: e.__name__)
def test_stop_iteration_and_subclasses_end_the_walk(end):
    family = IterList(lambda: Scripted([" A", "B "], end))
    assert normalize(family) == ["a", "b"]


def _message(kind, control, *args):
    """A check for a `kind` with the interpreter's own text for the fault that
    the plain-Python `control(*args)` meets."""
    text = helpers.interpreter_text(kind, control, *args)
    return lambda exc: type(exc) is kind and str(exc) == text


def _grow_while_walking():
    grown = {1}
    for _ in grown:
        grown.add(object())


def _hostile_cases():
    def fresh(error_type=Boom):
        error = error_type("hostile")
        return error, (lambda exc: exc is error)

    cases = {}

    err, check = fresh()
    cases["__str__ raises"] = (["fine", Raising(lambda: err)], check)
    err2, check2 = fresh(StopIteration)
    cases["__str__ raises StopIteration"] = ([Raising(lambda: err2), "after"], check2)
    cases["__str__ returns non-str"] = (
        [Text(5)],
        _message(TypeError, str, Text(5)),
    )
    err3, check3 = fresh()

    def iter_raises():
        raise err3

    cases["__iter__ raises"] = (IterList(iter_raises), check3)
    cases["__iter__ returns non-iterator"] = (
        IterSet(lambda: 5),
        _message(TypeError, iter, IterSet(lambda: 5)),
    )
    err4, check4 = fresh()
    cases["__next__ raises"] = (IterList(lambda: Scripted(["x"], lambda: err4)), check4)
    err5, check5 = fresh()

    def strip_raises(text):
        raise err5

    cases["strip raises"] = ([text_with(strip=strip_raises)], check5)
    err6, check6 = fresh()

    def lower_raises(text):
        raise err6

    cases["lower raises"] = ([text_with(strip=lambda text: text, lower=lower_raises)], check6)
    cases["strip result has no lower"] = (
        [text_with(strip=lambda text: 5)],
        _message(AttributeError, getattr, 5, "lower"),
    )

    class Adder:
        def __str__(self):
            growing.add(object())
            return "adder"

    growing = {Adder()}
    cases["set grows during walk"] = (
        growing,
        _message(RuntimeError, _grow_while_walking),
    )
    return cases


HOSTILE = _hostile_cases()


@pytest.mark.parametrize("case", list(HOSTILE))
def test_hostile_objects_errors_pass_through_with_one_entry(case):
    family, check = HOSTILE[case]
    snapshot = list(family) if type(family) is list else None
    with pytest.raises(BaseException) as info:
        normalize(family)
    assert check(info.value), repr(info.value)
    helpers.assert_one_entry(info.value, DOTTED, vars(family_module), at=1)
    if snapshot is not None:
        assert family == snapshot


def test_entry_sits_between_caller_and_failing_str():
    with pytest.raises(Boom) as info:
        normalize(Raising(Boom))
    names = [f.f_code.co_name for f in helpers.frames(info.value)]
    assert names == ["test_entry_sits_between_caller_and_failing_str", DOTTED, "__str__"]


def _leak_cases():
    def fresh_boom():
        return Boom("fresh")

    item = Text(" Some Item ")
    return {
        "list": lambda: ([item, Text("b"), None], [item]),
        "tuple": lambda: ((item, "x"), [item]),
        "set": lambda: ({item}, [item]),
        "single": lambda: (item, [item]),
        "iter subclass": lambda: (IterList(lambda: Scripted([item], StopHere)), [item]),
        "failing item": lambda: ([item, Raising(fresh_boom)], [item]),
        "failing next": lambda: (IterList(lambda: Scripted([item], fresh_boom)), [item]),
        "non-str __str__": lambda: ([item, Text(item)], [item]),
    }


LEAK_CASES = _leak_cases()


@pytest.mark.parametrize("case", list(LEAK_CASES))
def test_no_references_or_memory_kept(case):
    family, watched = LEAK_CASES[case]()
    watched = watched + [family]

    def once():
        try:
            normalize(family)
        except Exception:
            pass

    helpers.assert_no_leak(once, watched)
