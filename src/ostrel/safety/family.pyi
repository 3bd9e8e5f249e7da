"""Family normalization and validation."""

from typing import Any as Any, Dict as Dict, Iterable as Iterable, Tuple as Tuple

from ostrel.safety.errors import SafetyError as SafetyError

__test__: Dict[str, Any]

def _normalize_family_spec(family: Any) -> Iterable[str]: ...
def _normalize_link_value(link_val: Any) -> str | None:
    """Normalize a link value to a lowercase string.

    Handles both formats:
    - String format: 'neglog' -> 'neglog'
    - Dict format: {'model': 'neglog'} -> 'neglog'
    """

def enforce_allowed_family(
    kwargs: Dict[str, Any], *, allowed: Iterable[str] = ...
) -> Tuple[str, ...]:
    """Ensure the caller supplied an explicit family drawn from the allow-list."""
