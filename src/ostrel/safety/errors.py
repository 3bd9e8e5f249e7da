"""Exceptions of the ostrel safety checks."""

__all__ = ["SafetyError"]


class SafetyError(Exception):
    """Raised by the family safety check when a request is refused.

    It takes one argument, the message, which names what was wrong with the
    request (a missing, empty or unsupported family).
    """
