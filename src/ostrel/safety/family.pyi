"""Family normalization and validation.

The public, stable interface of this module is its three functions,
`enforce_allowed_family`, `_normalize_family_spec` and `_normalize_link_value`
(the leading underscores are part of their names), and
`ostrel.safety.errors.SafetyError`, which the check raises.
"""

from typing import Any as Any, Dict as Dict, Iterable as Iterable, Tuple as Tuple, overload

from ostrel.safety.errors import SafetyError as SafetyError

__test__: Dict[str, Any]

def _normalize_family_spec(family: Any) -> list[str]:
    """Turn the requested family into a new list of canonical names.

    `None` gives `[]`. A `list`, `tuple` or `set` (or a subclass of one) is
    walked item by item; any other value (a `str`, a `frozenset`, a `dict`, a
    generator) counts as one item. Items that are `None` are dropped; every
    other item becomes its canonical form, in order, duplicates and empty
    strings kept. The canonical form of a value is the value itself if its type
    is exactly `str`, otherwise `str(value)`, then stripped and lower-cased.

        >>> _normalize_family_spec(["Poisson ", None, "GAMMA"])
        ['poisson', 'gamma']

    Exceptions raised by the items' own `__str__`, `strip` or `lower`, or by
    the collection's iteration, pass through unchanged.

    The result is always a new `list[str]`. The annotation that the function
    carries at run time (`inspect.signature`, `__annotations__`) is the fixed
    text 'Iterable[str]', which is wider; this stub gives the precise type.
    """

# The result follows the argument's type. A value typed only as `object` may
# still be None or a dict, so the last overload answers `str | None`.
@overload
def _normalize_link_value(link_val: None) -> None:
    """Normalize a link value to a lowercase string.

    Handles both formats, a string ('neglog') and a dict ({'model': 'neglog'}):

    - `None` gives `None`.
    - A `dict` (or a subclass) gives the canonical form of
      `link_val.get("model")`, or `None` when that is `None`:
      `{'model': 'NegLog'}` gives `'neglog'`.
    - Any other value gives its own canonical form: `'NegLog '` gives
      `'neglog'`.

    The canonical form of a value is the value itself if its type is exactly
    `str`, otherwise `str(value)`, then stripped and lower-cased. Exceptions
    raised by the value's own code (`__str__`, a dict subclass's `get`) pass
    through unchanged.

    At run time the function is annotated with the fixed texts
    `(link_val: 'Any') -> 'str | None'`; these overloads narrow the result by
    the argument's type: `None` for `None`, `str` for a `str`, `str | None`
    otherwise.
    """

@overload
def _normalize_link_value(link_val: str) -> str: ...
@overload
def _normalize_link_value(link_val: Dict[Any, Any]) -> str | None: ...
@overload
def _normalize_link_value(link_val: object) -> str | None: ...
def enforce_allowed_family(
    kwargs: Dict[str, Any], *, allowed: Iterable[str] = ...
) -> Tuple[str, ...]:
    """Ensure the caller supplied an explicit family drawn from the allow-list.

    `kwargs` is the dict of keyword arguments that your own caller passed; it
    must be exactly a `dict` (a subclass is refused with `TypeError`). The
    family `kwargs["family"]` is normalised as `_normalize_family_spec` does,
    and every item of `allowed` is canonicalised. If the family gives at least
    one name and every name is allowed, the names are returned as a tuple, in
    the requested order:

        >>> enforce_allowed_family({"family": ["poisson", " Gamma"]})
        ('poisson', 'gamma')

    `allowed` (keyword-only) replaces the default allow-list of 21 names; it
    is iterated, so a single string allows its characters. Otherwise
    `SafetyError` is raised with one of three messages: no key `family`, a
    family that gives no names, or the names that are not allowed together
    with the allowed ones. `_normalize_family_spec` and `SafetyError` are
    looked up in this module's namespace at each call. Only `family` is read;
    `kwargs` is not changed.

    The annotations that the function carries at run time are the fixed texts
    'Dict[str, Any]', 'Iterable[str]' and 'Tuple[str, ...]', the same types as
    this stub's.
    """
