"""The function objects under the standard Python tooling: introspection,
type hints, the shipped stub (checked by stubtest and mypy), pydoc, doctest,
functools.wraps and unittest.mock."""

import doctest
import functools
import importlib.resources
import inspect
import pathlib
import pydoc
import re
import subprocess
import sys
import typing
from unittest import mock

import pytest

import ostrel.safety.family as family
from helpers import ENFORCE_ALLOWED_FAMILY, FUNCTION_FACTS, FUNCTION_IDS, FUNCTIONS, facts_of

ENFORCE = ENFORCE_ALLOWED_FAMILY.function
REPO_STUB = pathlib.Path(__file__).resolve().parents[1] / "src" / "ostrel" / "safety" / "family.pyi"
P = inspect.Parameter


def type_hints(facts):
    """The annotations of `facts`, evaluated against the typing module."""
    return {name: eval(text, vars(typing)) for name, text in facts.annotations}


@pytest.fixture(params=FUNCTIONS, ids=FUNCTION_IDS)
def fn(request):
    return request.param


def test_signature(fn):
    signature = inspect.signature(fn)
    facts = facts_of(fn)
    annotations = dict(facts.annotations)
    assert [(p.name, p.kind, p.annotation) for p in signature.parameters.values()] == [
        (name, kind, annotations[name]) for name, kind in facts.parameters]
    assert signature.return_annotation == annotations["return"]
    first = next(iter(signature.parameters.values()))
    assert first.default is P.empty
    if fn is ENFORCE:
        assert signature.parameters["allowed"].default is ENFORCE.__kwdefaults__["allowed"]
    # The signature binds calls the way the function itself does.
    assert signature.bind("x").arguments == {first.name: "x"}
    with pytest.raises(TypeError):
        signature.bind("x", "y")


def test_type_hints_resolve_against_globals(fn):
    assert typing.get_type_hints(fn) == type_hints(facts_of(fn))
    for name in ("Any", "Dict", "Iterable", "Tuple"):
        assert fn.__globals__[name] is getattr(typing, name)


# --- the stub and the type checker -------------------------------------------


def _run(tmp_path, *args):
    return subprocess.run(
        [sys.executable, "-m", *args], capture_output=True, text=True, cwd=tmp_path, timeout=600
    )


def test_stub_and_marker_ship_next_to_the_module():
    package = importlib.resources.files("ostrel.safety")
    assert (package / "py.typed").is_file()
    stub = package / "family.pyi"
    assert stub.is_file()
    assert (pathlib.Path(family.__file__).parent / "family.pyi").is_file()
    if REPO_STUB.is_file():
        assert stub.read_text() == REPO_STUB.read_text(), "installed stub is stale"


@pytest.mark.subprocess
def test_stubtest_finds_no_mismatch(tmp_path):
    result = _run(tmp_path, "mypy.stubtest", "ostrel.safety.family")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Success" in result.stdout


def stub_functions():
    """Each function of the repository's stub: its docstring (an overloaded
    one's is on its first overload) and the annotation texts of its signatures."""
    import ast

    found = {}
    for node in ast.parse(REPO_STUB.read_text()).body:
        if isinstance(node, ast.FunctionDef):
            doc, texts = found.get(node.name, (None, set()))
            arguments = node.args.posonlyargs + node.args.args + node.args.kwonlyargs
            texts |= {ast.unparse(a.annotation) for a in arguments if a.annotation is not None}
            texts.add(ast.unparse(node.returns))
            found[node.name] = (doc or ast.get_docstring(node), texts)
    return found


@pytest.mark.skipif(not REPO_STUB.is_file(), reason="the stub's source is not in this tree")
def test_stub_docstrings_are_full_and_name_the_runtime_annotations(fn):
    # The runtime's annotation texts are fixed; where one is not how the stub
    # writes that type, the stub's docstring quotes it, so that a reader of the
    # hover text learns what inspect.signature will show.
    doc, texts = stub_functions()[fn.__name__]
    assert doc is not None and len(doc.splitlines()) >= 10, doc
    assert doc.splitlines()[0] == (inspect.getdoc(fn) or doc).splitlines()[0]
    for name, text in facts_of(fn).annotations:
        if text not in texts:
            assert f"'{text}'" in doc, (name, text)


GOOD_CALLER = """\
from typing import Any, Dict, Iterable, Tuple

from typing_extensions import assert_type

from ostrel.safety.family import _normalize_family_spec, _normalize_link_value, enforce_allowed_family

names: Tuple[str, ...] = enforce_allowed_family({"family": "gaussian"}, allowed=("gaussian",))
more: Tuple[str, ...] = enforce_allowed_family(kwargs={"family": ["t", "sn"]})
spec: Iterable[str] = _normalize_family_spec(family=["A"])
link: "str | None" = _normalize_link_value({"model": "Neglog"})
listed: list[str] = _normalize_family_spec(["A", None])
listed.append("b")

# Each overload of the link normaliser, and what a caller holding a wider
# type gets: the union of what the overloads it may reach give.
def links(text: str, maybe: str | None, mapping: Dict[str, Any], anything: object) -> None:
    assert_type(_normalize_link_value(None), None)
    assert_type(_normalize_link_value(text), str)
    assert_type(_normalize_link_value(link_val="NegLog"), str)
    assert_type(_normalize_link_value(mapping), str | None)
    assert_type(_normalize_link_value({"model": "Neglog"}), str | None)
    assert_type(_normalize_link_value(3), str | None)
    assert_type(_normalize_link_value(anything), str | None)
    assert_type(_normalize_link_value(maybe), str | None)
"""

BAD_CALLS = [
    'enforce_allowed_family({"family": "t"}, ("t",))',
    "enforce_allowed_family(None)",
    'enforce_allowed_family([("family", "t")])',
    'enforce_allowed_family({"family": "t"}, allowed=[1, 2])',
    'enforce_allowed_family({"family": "t"}, family="t")',
    'count: int = _normalize_link_value("x")',
    "_normalize_family_spec()",
    'wrong_kind: tuple[str, ...] = _normalize_family_spec("a")',
    'mutated = enforce_allowed_family({"family": "t"}).append("u")',
    "nothing: str = _normalize_link_value(None)",
    'text: None = _normalize_link_value("x")',
    'model: str = _normalize_link_value({"model": "x"})',
    "other: str = _normalize_link_value(3)",
    "widened: str = _normalize_link_value(object())",
]


@pytest.mark.subprocess
def test_mypy_accepts_typed_callers_and_rejects_wrong_calls(tmp_path):
    (tmp_path / "good.py").write_text(GOOD_CALLER)
    header = "from ostrel.safety.family import _normalize_family_spec, _normalize_link_value, enforce_allowed_family\n"
    (tmp_path / "bad.py").write_text(header + "\n".join(BAD_CALLS) + "\n")
    result = _run(
        tmp_path, "mypy", "--no-error-summary", "--show-error-codes", "--cache-dir", str(tmp_path / "cache"),
        "good.py", "bad.py",
    )
    output = result.stdout + result.stderr
    errors = re.findall(r"^(\w+)\.py:(\d+): error:", result.stdout, re.MULTILINE)
    assert not [e for e in errors if e[0] == "good"], output
    flagged = {int(line) for name, line in errors if name == "bad"}
    assert flagged == set(range(2, 2 + len(BAD_CALLS))), output
    assert result.returncode == 1, output


# --- documentation tools -------------------------------------------------------


def test_pydoc_renders_module_and_functions(fn):
    page = pydoc.render_doc(family, renderer=pydoc.plaintext)
    assert "Family normalization and validation." in page
    assert inspect.getdoc(ENFORCE) in page
    text = pydoc.render_doc(fn, renderer=pydoc.plaintext)
    if sys.version_info >= (3, 14):
        # pydoc asks for the annotations as source text and shows them unquoted
        import annotationlib

        signature = inspect.signature(fn, annotation_format=annotationlib.Format.STRING)
        shown = signature.format(max_width=80 - len(fn.__name__), quote_annotation_strings=False)
    elif sys.version_info >= (3, 13):  # pydoc wraps long signatures to 80 columns
        shown = inspect.signature(fn).format(max_width=80 - len(fn.__name__))
    else:
        shown = str(inspect.signature(fn))
    assert f"{fn.__name__}{shown}" in text
    if fn.__doc__ is not None:
        indented = "\n".join(("    " + line).rstrip() for line in inspect.cleandoc(fn.__doc__).split("\n"))
        assert indented in "\n".join(line.rstrip() for line in text.split("\n"))


def test_doctest_finds_and_runs_module_tests():
    # The finder takes the functions for the module's own (it leaves out the
    # one without a docstring) and reads their docstrings.
    finder = doctest.DocTestFinder()
    documented = [facts for facts in FUNCTION_FACTS if facts.doc is not None]
    found = sorted((t.name, t.docstring) for t in finder.find(family))
    assert found == sorted([(family.__name__, family.__doc__)] + [
        (facts.dotted, facts.doc) for facts in documented])
    for facts in FUNCTION_FACTS:
        found = [(t.name, t.docstring) for t in finder.find(facts.function, module=family)]
        assert found == ([] if facts.doc is None else [(facts.name, facts.doc)])
    assert family.__test__ == {}
    results = doctest.testmod(family, report=False)
    assert results.failed == 0
    family.__test__["probe"] = ">>> enforce_allowed_family({'family': ' T'})\n('t',)\n"
    try:
        results = doctest.testmod(family, report=False)
    finally:
        del family.__test__["probe"]
    assert (results.failed, results.attempted) == (0, 1)


# --- wrappers and mocks ---------------------------------------------------------


def test_functools_wraps_copies_metadata(fn):
    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        return fn(*args, **kwargs)

    copied = [attr for attr in ("__name__", "__qualname__", "__doc__", "__module__", "__annotations__")
              if attr in functools.WRAPPER_ASSIGNMENTS]
    for attr in copied:
        assert getattr(wrapper, attr) is getattr(fn, attr), attr
    # From 3.14 wraps copies __annotate__ instead, which gives the wrapper
    # annotations equal to the function's, as for the interpreter's own functions.
    assert wrapper.__annotations__ == fn.__annotations__
    assert wrapper.__wrapped__ is fn
    assert inspect.signature(wrapper) == inspect.signature(fn)
    assert typing.get_type_hints(wrapper) == type_hints(facts_of(fn))
    argument = {"family": "Gaussian", "model": "Gaussian"}
    assert wrapper(argument) == fn(argument)


def test_autospec_records_calls(fn):
    # create_autospec checks arguments only for FunctionType and MethodType
    # specs; for any other callable it takes the signature of `__call__`. What
    # it must still do for these objects is stand in for them and record.
    stand_in = mock.create_autospec(fn, return_value="sentinel")
    assert stand_in({"family": "t"}) == "sentinel"
    stand_in({"family": "sn"}, allowed=("sn",))
    assert stand_in.call_args_list == [mock.call({"family": "t"}), mock.call({"family": "sn"}, allowed=("sn",))]
    with mock.patch.object(family, fn.__name__, autospec=True) as patched:
        patched.return_value = ("patched",)
        assert getattr(family, fn.__name__)({"family": "x"}) == ("patched",)
        patched.assert_called_once_with({"family": "x"})
    assert getattr(family, fn.__name__) is fn
