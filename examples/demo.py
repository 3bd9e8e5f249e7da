"""A pretend model front door guarded by the family safety check.

Run with `make demo`.
"""

from ostrel.safety.errors import SafetyError
from ostrel.safety.family import _normalize_link_value, enforce_allowed_family


def fit(**kwargs):
    """Pretend to fit a model: refuse any request whose family is not explicit and allowed."""
    families = enforce_allowed_family(kwargs)
    link = _normalize_link_value(kwargs.get("link"))
    return f"fitted {'+'.join(families)} model (link={link!r}, data={kwargs.get('data')!r})"


def show(label, call):
    try:
        print(f"{label:<46} -> {call()!r}")
    except (SafetyError, TypeError) as error:
        print(f"{label:<46} -> {type(error).__name__}: {error}")


def main():
    print("Accepted requests")
    show('fit(family=" Gaussian", data=[1, 2, 3])', lambda: fit(family=" Gaussian", data=[1, 2, 3]))
    show('fit(family=["poisson", "Gamma"])', lambda: fit(family=["poisson", "Gamma"]))
    show('fit(family="T\\t", link="NegLog ")', lambda: fit(family="T\t", link="NegLog "))
    print()

    print("Refused requests")
    show("fit(data=[1, 2, 3])", lambda: fit(data=[1, 2, 3]))
    show("fit(family=None)", lambda: fit(family=None))
    show("fit(family=[])", lambda: fit(family=[]))
    show('fit(family="cauchy")', lambda: fit(family="cauchy"))
    show('fit(family=["Cauchy", "gaussian", "cauchy"])', lambda: fit(family=["Cauchy", "gaussian", "cauchy"]))
    print()

    allowed = ["Poisson", " binomial "]
    print(f"A custom allow-list replaces the default one: allowed={allowed!r}")
    show('enforce_allowed_family({"family": "POISSON"})',
         lambda: enforce_allowed_family({"family": "POISSON"}, allowed=allowed))
    show('enforce_allowed_family({"family": "gaussian"})',
         lambda: enforce_allowed_family({"family": "gaussian"}, allowed=allowed))
    print()

    print("Argument errors")
    show("enforce_allowed_family({}, {})", lambda: enforce_allowed_family({}, {}))
    show("enforce_allowed_family(None)", lambda: enforce_allowed_family(None))
    print()

    print("Link values: a name or a dict with a 'model' entry")
    show('_normalize_link_value("NegLog ")', lambda: _normalize_link_value("NegLog "))
    show('_normalize_link_value({"model": "neglog"})', lambda: _normalize_link_value({"model": "neglog"}))
    show('_normalize_link_value({"model": None})', lambda: _normalize_link_value({"model": None}))
    show("_normalize_link_value(None)", lambda: _normalize_link_value(None))


if __name__ == "__main__":
    main()
