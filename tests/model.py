"""Plain-Python model of the family checks, used as an oracle by the tests.

It follows the same rules as the native module: exact-type and real-type shape
tests, the index walk of exact lists and tuples (length read again before every
step), the iterator walk of everything else, and the canonical form of a value.
"""

import builtins

_str = builtins.str
_type = builtins.type

DEFAULT_ALLOWED = (
    "gaussian",
    "poisson",
    "binomial",
    "xbinomial",
    "gamma",
    "nbinomial",
    "nbinomial2",
    "beta",
    "betabinomial",
    "exponential",
    "exponentialsurv",
    "gammasurv",
    "lognormal",
    "lognormalsurv",
    "logistic",
    "loglogistic",
    "loglogisticsurv",
    "sn",
    "t",
    "weibull",
    "weibullsurv",
)

MISSING_MESSAGE = "ostrel safety check: please pass the 'family' argument explicitly."
EMPTY_MESSAGE = "ostrel safety check: 'family' may not be empty."
DISALLOWED_TEMPLATE = (
    "ostrel safety check: unsupported family requested: {}. Only {} allowed."
)


def canonical(value):
    """The text of `value` (itself if exactly str), stripped, then lower-cased."""
    text = value if _type(value) is _str else _str(value)
    stripped = getattr(text, "strip")()
    return getattr(stripped, "lower")()


def walk(collection, visit):
    """Call `visit` with every item of `collection`, as the module walks it."""
    if _type(collection) is list or _type(collection) is tuple:
        index = 0
        while index < len(collection):
            visit(collection[index])
            index += 1
        return
    iterator = iter(collection)
    while True:
        try:
            item = next(iterator)
        except StopIteration:
            return
        visit(item)


def _is_collection(value):
    real = _type(value)
    return issubclass(real, list) or issubclass(real, tuple) or issubclass(real, set)


def normalize_family_spec(family):
    if family is None:
        return []
    items = family if _is_collection(family) else [family]
    normalized = []

    def visit(item):
        if item is not None:
            normalized.append(canonical(item))

    walk(items, visit)
    return normalized


def normalize_link_value(link_val):
    if link_val is None:
        return None
    if issubclass(_type(link_val), dict):
        model_val = getattr(link_val, "get")("model")
        if model_val is None:
            return None
        return canonical(model_val)
    return canonical(link_val)


def sorted_unique_text(names):
    """The distinct members of `names`, sorted and joined with ", "."""
    return sorted_text(set(names))


def sorted_text(names):
    """The members of the set `names`, as a list, sorted and joined with ", "."""
    listed = list(names)
    listed.sort()
    return ", ".join(listed)


def disallowed_message(invalid, allowed_set):
    requested = sorted_unique_text(invalid)
    return DISALLOWED_TEMPLATE.format(requested, sorted_text(allowed_set))


def look_up(names, name):
    """A module-level name as the module finds it: in `names`, else in builtins."""
    if name in names:
        return names[name]
    try:
        return getattr(builtins, name)
    except AttributeError:
        raise NameError(f"name '{name}' is not defined") from None


def raise_made_by(factory, message):
    """Raise what `factory(message)` returns, judged by real types."""
    made = factory(message)
    if issubclass(_type(made), BaseException):
        raise made
    if issubclass(_type(made), _type) and issubclass(made, BaseException):
        instance = made()
        if not issubclass(_type(instance), BaseException):
            raise TypeError(
                f"calling {made!r} should have returned an instance of BaseException, "
                f"not {_type(instance)!r}"
            )
        raise instance
    raise TypeError("raise: exception class must be a subclass of BaseException")


def enforce_allowed_family(
    kwargs, allowed=DEFAULT_ALLOWED, *, error=None, normalize=normalize_family_spec, names=None
):
    """`error` is the exception class to raise and `normalize` the family
    normaliser; given the mapping `names` instead, both are looked up by name in
    it (then in builtins) at the moments the module looks them up."""

    def fail(message):
        factory = error if names is None else look_up(names, "SafetyError")
        raise_made_by(factory, message())

    allowed_set = set()
    walk(allowed, lambda a: allowed_set.add(canonical(a)))
    if not dict.__contains__(kwargs, "family"):
        fail(lambda: MISSING_MESSAGE)
    if names is not None:
        normalize = look_up(names, "_normalize_family_spec")
    normalized = list(normalize(dict.get(kwargs, "family")))
    if not normalized:
        fail(lambda: EMPTY_MESSAGE)
    invalid = []
    index = 0
    while index < len(normalized):
        fam = normalized[index]
        if fam not in allowed_set:
            invalid.append(fam)
        index += 1
    if invalid:
        fail(lambda: disallowed_message(invalid, allowed_set))
    return tuple(normalized)
