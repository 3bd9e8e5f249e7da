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
    unique = list(set(names))
    unique.sort()
    return ", ".join(unique)


def disallowed_message(invalid, allowed_set):
    requested = sorted_unique_text(invalid)
    return DISALLOWED_TEMPLATE.format(requested, sorted_unique_text(allowed_set))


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


# ---------------------------------------------------------------------------
# Value generators and helpers shared by the tests of the three functions.

import sys  # noqa: E402

from hypothesis import strategies as st  # noqa: E402

ENTRY_FILE = "install/ostrel/safety/family"

# Blanks that str.strip removes, beyond the ASCII ones.
WHITESPACE = " \t\n\r\x0b\x0c\x1c\x1d\x1e\x1f\x85\xa0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000"


class Shouty(str):
    """A str subclass without __str__: its text is a plain copy of itself."""

    def strip(self, *args):
        raise AssertionError("str subclass strip must not be called")

    def lower(self):
        raise AssertionError("str subclass lower must not be called")


def _recase(name, mask):
    return "".join(c.upper() if mask >> i & 1 else c for i, c in enumerate(name))


blanks = st.text(st.sampled_from(WHITESPACE), max_size=3)
letters = st.text(
    st.sampled_from("aAzZ09_-ßİıΣσςÅåǅǆﬃ") | st.characters(blacklist_categories=("Cs",)),
    max_size=6,
)
default_names = st.builds(
    _recase, st.sampled_from(DEFAULT_ALLOWED), st.integers(0, 2**16 - 1)
)
# Texts as a caller might write a family: case and blanks around (and inside) it.
names = st.builds(
    lambda before, core, after: before + core + after,
    blanks,
    default_names | letters | st.sampled_from(["", "none", "NONE", "7", "sn", "tt"]),
    blanks,
)
hashable_items = (
    names
    | names.map(Shouty)
    | st.integers(-20, 2**70)
    | st.booleans()
    | st.none()
    | st.binary(max_size=3)
    | st.floats(allow_nan=False)
    | st.frozensets(names, max_size=2)
)
items = st.recursive(
    hashable_items,
    lambda inner: st.lists(inner, max_size=3)
    | st.lists(inner, max_size=3).map(tuple)
    | st.dictionaries(names, inner, max_size=2),
    max_leaves=6,
)
# Anything that can stand under the "family" key.
family_values = (
    st.none()
    | items
    | st.lists(items, max_size=5)
    | st.lists(items, max_size=5).map(tuple)
    | st.sets(hashable_items, max_size=5)
)


def yields(result):
    """An item whose canonical form is `result`, whatever object that is."""

    class Text(str):
        def strip(self):
            return self

        def lower(self):
            return result

    class Item:
        def __str__(self):
            return Text("item")

    return Item()


def frames(exc):
    """The frames of the traceback of `exc`, outermost first."""
    out = []
    tb = exc.__traceback__
    while tb is not None:
        out.append(tb.tb_frame)
        tb = tb.tb_next
    return out


def module_entry_names(exc):
    """The code names of the entries that the module added to `exc`'s traceback."""
    return [f.f_code.co_name for f in frames(exc) if f.f_code.co_filename == ENTRY_FILE]


def outcome(call, *args, **kwargs):
    """('ok', result) or ('raised', type, message): comparable across implementations."""
    try:
        return ("ok", call(*args, **kwargs))
    except Exception as exc:  # noqa: BLE001 - the outcome is what is compared
        return ("raised", type(exc), str(exc))


class Boom(Exception):
    pass


class Text:
    """An item whose __str__ returns a fixed object."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


class Raising:
    """An item whose __str__ raises a new error made by `make_error`."""

    def __init__(self, make_error):
        self.make_error = make_error

    def __str__(self):
        raise self.make_error()


def refcounts(objects):
    return [sys.getrefcount(o) for o in objects]


def assert_no_leak(once, watched, rounds=2000):
    """Run `once` many times: the watched objects' reference counts and the
    interpreter's allocated blocks must end where they started."""
    import gc

    for _ in range(50):
        once()
    gc.collect()
    before = refcounts(watched)
    blocks = sys.getallocatedblocks()
    for _ in range(rounds):
        once()
    gc.collect()
    grown = sys.getallocatedblocks() - blocks
    assert refcounts(watched) == before
    assert grown < 200
