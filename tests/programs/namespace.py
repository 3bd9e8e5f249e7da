"""Prints, as JSON, what the namespace of ostrel.safety.family holds after a
first import."""

import builtins
import json
import typing

import ostrel.safety.errors as errors
import ostrel.safety.family as m

print(json.dumps({
    "names": list(vars(m)),
    "builtins": m.__builtins__ is builtins,
    "typing": [getattr(m, n) is getattr(typing, n) for n in ("Any", "Dict", "Iterable", "Tuple")],
    "safety_error": m.SafetyError is errors.SafetyError,
    "test": type(m.__test__) is dict and m.__test__ == {},
    "doc": m.__doc__,
    "name": m.__name__,
    "package": m.__package__,
    "loader": m.__loader__ is m.__spec__.loader,
    "file": m.__file__ == m.__spec__.origin,
    "globals": all(f.__globals__ is vars(m) for f in (
        m._normalize_family_spec, m._normalize_link_value, m.enforce_allowed_family)),
}))
