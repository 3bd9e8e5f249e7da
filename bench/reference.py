"""Plain-Python equivalents of the three functions of ostrel.safety.family.

They follow the same rules as the native module, so the benchmark can compare
like with like: the canonical form of a value is the value itself when its type
is exactly str, else str(value), then .strip().lower(); exact lists and tuples,
list/tuple/set subclasses and sets are walked item by item (a for loop re-reads
a list's length at every step, as the native walk does); the allowed set is
rebuilt from `allowed` at every call.
"""

from ostrel.safety.errors import SafetyError

DEFAULT_ALLOWED = (
    "gaussian", "poisson", "binomial", "xbinomial", "gamma", "nbinomial",
    "nbinomial2", "beta", "betabinomial", "exponential", "exponentialsurv",
    "gammasurv", "lognormal", "lognormalsurv", "logistic", "loglogistic",
    "loglogisticsurv", "sn", "t", "weibull", "weibullsurv",
)

_MISSING = "ostrel safety check: please pass the 'family' argument explicitly."
_EMPTY = "ostrel safety check: 'family' may not be empty."
_UNSUPPORTED = "ostrel safety check: unsupported family requested: {}. Only {} allowed."


def _canonical(value):
    text = value if type(value) is str else str(value)
    return text.strip().lower()


def _normalize_family_spec(family):
    if family is None:
        return []
    items = family if issubclass(type(family), (list, tuple, set)) else [family]
    return [_canonical(item) for item in items if item is not None]


def _normalize_link_value(link_val):
    if link_val is None:
        return None
    if issubclass(type(link_val), dict):
        model_val = link_val.get("model")
        if model_val is None:
            return None
        return _canonical(model_val)
    return _canonical(link_val)


def enforce_allowed_family(kwargs, *, allowed=DEFAULT_ALLOWED):
    if type(kwargs) is not dict:
        raise TypeError(
            f"Argument 'kwargs' has incorrect type (expected dict, got {type(kwargs).__name__})"
        )
    allowed_set = {_canonical(a) for a in allowed}
    if "family" not in kwargs:
        raise SafetyError(_MISSING)
    normalized = list(_normalize_family_spec(kwargs.get("family")))
    if not normalized:
        raise SafetyError(_EMPTY)
    invalid = [fam for fam in normalized if fam not in allowed_set]
    if invalid:
        raise SafetyError(
            _UNSUPPORTED.format(", ".join(sorted(set(invalid))), ", ".join(sorted(allowed_set)))
        )
    return tuple(normalized)
