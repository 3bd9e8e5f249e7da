"""From 3.14 functions carry `__annotate__` (deferred annotations): the
module's functions answer every tool that reads annotations as an equivalent
function written in Python does, and `__annotate__` and `__annotations__`
follow each other's assignments as a Python function's do."""

import functools
import inspect
import pydoc
import sys
import typing

import pytest

from helpers import FUNCTION_FACTS, FUNCTION_IDS
from ostrel.safety import family

pytestmark = pytest.mark.skipif(sys.version_info < (3, 14), reason="__annotate__ is new in 3.14")


def python_twin(facts):
    """A function written in Python with the same name, parameters, string
    annotations, defaults and docstring, in the module's namespace."""
    ann = dict(facts.annotations)
    params = [f"{p}: {ann[p]!r}" for p in facts.positional]
    if facts.keyword_only:
        params.append("*")
        params += [f"{p}: {ann[p]!r} = DEFAULT" for p in facts.keyword_only]
    source = f"def {facts.name}({', '.join(params)}) -> {ann['return']!r}:\n    pass\n"
    namespace = dict(vars(family), DEFAULT=family.enforce_allowed_family.__kwdefaults__["allowed"]
                     if facts.keyword_only else None)
    exec(source, namespace)
    twin = namespace[facts.name]
    twin.__doc__ = facts.doc
    twin.__module__ = family.__name__
    return twin


@pytest.fixture(params=FUNCTION_FACTS, ids=FUNCTION_IDS)
def pair(request):
    facts = request.param
    return facts.function, python_twin(facts)


def readings(fn):
    import annotationlib

    seen = {}
    for fmt in annotationlib.Format:
        try:
            seen[fmt.name] = annotationlib.get_annotations(fn, format=fmt)
        except Exception as error:  # noqa: BLE001 - the outcome is compared
            seen[fmt.name] = type(error)
    seen["inspect"] = inspect.get_annotations(fn)
    seen["hints"] = typing.get_type_hints(fn)
    seen["signature"] = str(inspect.signature(fn))

    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        return fn(*args, **kwargs)

    seen["wrapped"] = wrapper.__annotations__
    seen["wrapped hints"] = typing.get_type_hints(wrapper)
    page = pydoc.render_doc(fn, renderer=pydoc.plaintext)
    seen["pydoc"] = page.split("\n", 2)[2]  # past the title, which names the kind of object
    return seen


def test_tools_read_annotations_as_for_a_python_function(pair):
    fn, twin = pair
    assert readings(fn) == readings(twin)


def test_annotate_gives_a_new_dict_in_each_format(pair):
    fn, twin = pair
    annotate = fn.__annotate__
    assert callable(annotate) and fn.__annotate__ is annotate
    first, second = annotate(1), annotate(1)
    assert first == fn.__annotations__ == twin.__annotations__
    assert first is not second and first is not fn.__annotations__
    for bad in (0, 5, "1"):
        with pytest.raises(NotImplementedError):
            annotate(bad)


def test_assignments_follow_python_functions(pair):
    fn, twin = pair
    kept = (fn.__annotations__, fn.__annotate__)
    try:
        results = []
        for target in (fn, twin):
            steps = []
            target.__annotate__ = lambda format: {"x": "int"}
            steps.append(target.__annotations__)
            target.__annotations__ = {"y": "str"}
            steps.append((target.__annotations__, target.__annotate__))
            target.__annotate__ = None
            steps.append(target.__annotations__)
            for bad in (1, "text"):
                with pytest.raises(TypeError) as raised:
                    target.__annotate__ = bad
                steps.append(str(raised.value))
            with pytest.raises(TypeError) as raised:
                del target.__annotate__
            steps.append(str(raised.value))
            results.append(steps)
        assert results[0] == results[1]
    finally:
        fn.__annotate__ = kept[1]  # its own again, which gives the annotations it was made with
        assert fn.__annotations__ == kept[0]
