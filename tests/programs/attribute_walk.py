"""A random walk of attribute assignments and deletions on the module's three
function objects, each mirrored by a plain Python function whose rules for
these fields are the same apart from the warning. Destructive, so it runs in
its own interpreter; prints "random attribute walk ok" at the end.
"""

import gc
import sys
import warnings
from pathlib import Path

from hypothesis import HealthCheck, settings, strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, rule, run_state_machine_as_test

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import ostrel.safety.family as family  # noqa: E402
from support import outcome  # noqa: E402

FUNCTIONS = [family._normalize_family_spec, family._normalize_link_value, family.enforce_allowed_family]
CODES = [f.__code__ for f in FUNCTIONS]
ALIASES = {"func_name": "__name__", "func_doc": "__doc__", "func_defaults": "__defaults__", "func_dict": "__dict__"}
READ_ONLY = ["__code__", "func_code", "__globals__", "func_globals", "__closure__", "func_closure", "_is_coroutine"]
MODELLED = ["__name__", "__qualname__", "__doc__", "__module__", "__annotations__", "__defaults__", "__kwdefaults__", "__dict__"]
NAMES = MODELLED + list(ALIASES) + READ_ONLY


class S(str):
    pass


class ShadowS(str):
    def __str__(self):
        return "shadow"


class D(dict):
    pass


class T(tuple):
    pass


VALUES = st.one_of(
    st.sampled_from([None, 0, -1, 2**70, True, 1.5, b"x", "", "plain", [], (), {}, frozenset(), object()]),
    st.text(max_size=4),
    st.text(max_size=4).map(S),
    st.text(max_size=4).map(ShadowS),
    st.dictionaries(st.text("abc", max_size=2), st.integers(), max_size=3),
    st.dictionaries(st.text("abc", max_size=2), st.integers(), max_size=3).map(D),
    st.lists(st.integers(), max_size=3).map(tuple),
    st.lists(st.integers(), max_size=3).map(T),
    st.lists(st.integers(), max_size=3),
)


def accepted_with_warning(field, value, delete):
    if field == "__defaults__":
        return delete or value is None or isinstance(value, tuple)
    if field == "__kwdefaults__":
        return delete or value is None or isinstance(value, dict)
    return False


class Attributes(RuleBasedStateMachine):
    """Each function object is mirrored by a plain Python function, whose
    rules for these fields are the same apart from the warning."""

    def __init__(self):
        super().__init__()
        self.models = []
        for f in FUNCTIONS:
            def model():
                pass
            for field in MODELLED:
                setattr(model, field, getattr(f, field))
            self.models.append(model)

    @rule(index=st.integers(0, 2), name=st.sampled_from(NAMES), value=VALUES,
          delete=st.booleans(), strict=st.booleans())
    def change(self, index, name, value, delete, strict):
        f, model = FUNCTIONS[index], self.models[index]
        field = ALIASES.get(name, name)
        act = (lambda o, n: delattr(o, n)) if delete else (lambda o, n: setattr(o, n, value))
        warns = accepted_with_warning(field, value, delete)
        before = {a: getattr(f, a) for a in MODELLED}
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("error" if strict else "always")
            got = outcome(lambda: act(f, name))
        assert sys.exc_info() == (None, None, None)
        if name in READ_ONLY:
            assert got[:2] == ("raised", AttributeError), got
            assert caught == []
            return
        if strict and warns:
            assert got[:2] == ("raised", RuntimeWarning), got
            assert all(getattr(f, a) is before[a] for a in MODELLED if a != "__annotations__")
            return
        assert got == outcome(lambda: act(model, field)), (name, value, delete)
        assert [w.category for w in caught] == ([RuntimeWarning] if warns else [])
        assert all(w.filename == __file__ for w in caught)

    @invariant()
    def fields_match_model(self):
        for f, model, code in zip(FUNCTIONS, self.models, CODES):
            for field in MODELLED:
                got, want = getattr(f, field), getattr(model, field)
                if field == "__annotations__" and got is not want:
                    # Both made a fresh empty dict after being emptied.
                    assert type(got) is dict and got == {} and type(want) is dict and want == {}
                    assert getattr(f, field) is got
                    model.__annotations__ = got
                else:
                    assert got is want, (f, field, got, want)
            for alias, field in ALIASES.items():
                assert getattr(f, alias) is getattr(f, field)
            assert f.__code__ is code and f.func_code is code
            assert f.__globals__ is family.__dict__
            assert f.__closure__ is None and f._is_coroutine is False
            text = str.__str__(f.__qualname__)
            assert f.__reduce__() == text
            assert repr(f) == "<function %s at %s>" % (text, hex(id(f)))

    @invariant()
    def calls_unaffected(self):
        assert family.enforce_allowed_family({"family": " Gaussian"}) == ("gaussian",)
        assert family._normalize_family_spec(["A ", None]) == ["a"]
        assert family._normalize_link_value({"model": "X"}) == "x"


run_state_machine_as_test(
    Attributes,
    settings=settings(max_examples=300, stateful_step_count=40, deadline=None, database=None,
                      suppress_health_check=list(HealthCheck)),
)
gc.collect()
print("random attribute walk ok")
