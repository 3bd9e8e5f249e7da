"""Family normalization and validation."""

from typing import Any as Any, Dict as Dict, Iterable as Iterable, Tuple as Tuple, overload

from ostrel.safety.errors import SafetyError as SafetyError

__test__: Dict[str, Any]

def _normalize_family_spec(family: Any) -> list[str]: ...

# The result follows the argument's type. A value typed only as `object` may
# still be None or a dict, so the last overload answers `str | None`.
@overload
def _normalize_link_value(link_val: None) -> None:
    """Normalize a link value to a lowercase string.

    Handles both formats:
    - String format: 'neglog' -> 'neglog'
    - Dict format: {'model': 'neglog'} -> 'neglog'
    """

@overload
def _normalize_link_value(link_val: str) -> str: ...
@overload
def _normalize_link_value(link_val: Dict[Any, Any]) -> str | None: ...
@overload
def _normalize_link_value(link_val: object) -> str | None: ...
def enforce_allowed_family(
    kwargs: Dict[str, Any], *, allowed: Iterable[str] = ...
) -> tuple[str, ...]:
    """Ensure the caller supplied an explicit family drawn from the allow-list."""
