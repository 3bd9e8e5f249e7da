import collections
import copy
import types

import pytest
from hypothesis import given, strategies as st

import helpers
import model
from ostrel.safety import family as family_module

normalize = family_module._normalize_link_value
DOTTED = helpers.NORMALIZE_LINK_VALUE.dotted


Boom, Raising, Text = helpers.Boom, helpers.Raising, helpers.Text


class RecordingGet(dict):
    """A dict subclass whose get records its arguments and answers `answer`."""

    def __init__(self, answer, *args):
        super().__init__(*args)
        self.answer = answer
        self.calls = []

    def get(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.answer


class Missing(dict):
    def __missing__(self, key):
        raise AssertionError("__missing__ must not be called")


class PretendsDict:
    @property
    def __class__(self):
        return dict

    def get(self, *args):
        raise AssertionError("not a dict: get must not be called")

    def __str__(self):
        return " PRETENDS "


link_values = (
    helpers.items
    | st.dictionaries(st.sampled_from(["model", "Model", " model", "other"]), helpers.items | st.none())
    | st.builds(lambda v: {"model": v, "x": 1}, helpers.items)
    # around the size up to which a dict of exact str keys is read by a walk,
    # and with keys that are not exact str
    | st.dictionaries(st.sampled_from(["model", *(f"k{i}" for i in range(12))]) | st.integers(),
                      helpers.items | st.none(), min_size=6, max_size=12)
)


@given(link_values)
def test_matches_model(value):
    snapshot = copy.deepcopy(value)
    result = normalize(value)
    assert result == model.normalize_link_value(value)
    assert result is None or type(result) is str
    assert value == snapshot


@pytest.mark.parametrize(
    "value, expected",
    [
        ("neglog", "neglog"),
        ({"model": "neglog"}, "neglog"),
        (" \tNegLog\u2003", "neglog"),
        ("", ""),
        (" \n ", ""),
        ({}, None),
        ({"model": None, "link": "logit"}, None),
        ({"Model": "logit", " model": "probit", "model ": "x"}, None),
        ({"model": ""}, ""),
        ({"model": 5}, "5"),
        ({"model": {"Inner": "LOGIT"}}, "{'inner': 'logit'}"),
        (collections.OrderedDict(model=" Probit"), "probit"),
        (types.MappingProxyType({"model": "X"}), "{'model': 'x'}"),
        (["A", "b"], "['a', 'b']"),
        (("Logit",), "('logit',)"),
        (False, "false"),
        (0, "0"),
        (helpers.Shouty(" CLogLog "), "cloglog"),
        ({"model": helpers.Shouty(" CLogLog ")}, "cloglog"),
        (PretendsDict(), "pretends"),
    ],
    ids=repr,
)
def test_values(value, expected):
    assert normalize(value) == expected


def test_none_gives_none_and_keyword_binds():
    assert normalize(None) is None
    assert normalize(link_val={"model": " X"}) == "x"


@pytest.mark.parametrize("mapping", [Missing(), collections.defaultdict(list), collections.Counter()])
def test_missing_key_adds_nothing(mapping):
    assert normalize(mapping) is None
    assert len(mapping) == 0


@pytest.mark.parametrize(
    "answer, expected",
    [(None, None), (" Logit ", "logit"), (5, "5"), (helpers.Shouty(" AB "), "ab")],
)
def test_overriding_get_is_called_with_model_only(answer, expected):
    link = RecordingGet(answer, {"model": "ignored"})
    assert normalize(link) == expected
    assert link.calls == [(("model",), {})]


def test_get_stored_on_the_instance_is_used():
    link = Missing(model="dict entry")
    link.__dict__["get"] = lambda *args: " From Instance " if args == ("model",) else None
    assert normalize(link) == "from instance"


def test_canonical_result_is_not_type_tested():
    result = object()
    assert normalize(helpers.yields(result)) is result
    assert normalize({"model": helpers.yields(result)}) is result


class CountingKey(str):
    """Hashes like its text; counts the comparisons that the lookup makes."""

    compared = 0

    def __hash__(self):
        return str.__hash__(self)

    def __eq__(self, other):
        CountingKey.compared += 1
        return str.__eq__(self, other)


@pytest.mark.parametrize("key", [CountingKey("model"), CountingKey("other")], ids=["equal", "unequal"])
def test_exact_dict_is_searched_as_dict_get_searches_it(key, monkeypatch):
    link = {key: " NegLog"}
    monkeypatch.setattr(CountingKey, "compared", 0)
    expected = model.normalize_link_value(link)
    by_get = CountingKey.compared
    CountingKey.compared = 0
    assert normalize(link) == expected
    assert CountingKey.compared == by_get


def test_exact_dict_lookup_errors_pass_through():
    error = Boom("eq")

    class Collides:
        def __hash__(self):
            return hash("model")

        def __eq__(self, other):
            raise error

    with pytest.raises(Boom) as info:
        normalize({Collides(): 1})
    assert info.value is error
    helpers.assert_one_entry(info.value, DOTTED)


def _hostile_cases():
    get_error, str_error, model_str_error = Boom("get"), Boom("str"), Boom("model str")

    class GetRaises(dict):
        def get(self, key):
            raise get_error

    def identical(error):
        return lambda exc: exc is error

    def as_the_interpreter(kind, control, *args):
        text = helpers.interpreter_text(kind, control, *args)
        return lambda exc: type(exc) is kind and str(exc) == text

    return {
        "get raises": (GetRaises(model="x"), identical(get_error)),
        "__str__ raises": (Raising(lambda: str_error), identical(str_error)),
        "model __str__ raises": ({"model": Raising(lambda: model_str_error)}, identical(model_str_error)),
        "__str__ returns non-str": (Text(b"x"), as_the_interpreter(TypeError, str, Text(b"x"))),
        "strip result has no lower": (
            _no_lower(), as_the_interpreter(AttributeError, getattr, 7, "lower"),
        ),
    }


def _no_lower():
    class T(str):
        def strip(self):
            return 7

    return Text(T("x"))


HOSTILE = _hostile_cases()


@pytest.mark.parametrize("case", list(HOSTILE))
def test_hostile_errors_pass_through_with_one_entry(case):
    value, check = HOSTILE[case]
    with pytest.raises(BaseException) as info:
        normalize(value)
    assert check(info.value), repr(info.value)
    helpers.assert_one_entry(info.value, DOTTED, vars(family_module), at=1)


def _leak_cases():
    item = Text(" Item ")

    def failing_get(*args):
        raise Boom("fresh")

    class FailingGet(dict):
        get = staticmethod(failing_get)

    return {
        "plain": lambda: (item, [item]),
        "dict": lambda: ({"model": item}, [item]),
        "dict without model": lambda: ({"other": item}, [item]),
        "overriding get": lambda: (RecordingGet(item), [item]),
        "failing get": lambda: (FailingGet(model=item), [item]),
        "non-str __str__": lambda: (Text(item), [item]),
    }


LEAK_CASES = _leak_cases()


@pytest.mark.parametrize("case", list(LEAK_CASES))
def test_no_references_or_memory_kept(case):
    value, watched = LEAK_CASES[case]()
    watched = watched + [value]

    def once():
        try:
            normalize(value)
        except Exception:
            pass
        if isinstance(value, RecordingGet):
            value.calls.clear()

    helpers.assert_no_leak(once, watched)
