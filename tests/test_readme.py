"""README.md against the code: its `>>>` examples run as doctests, and what it
quotes of the signature and of the benchmark's cases is what they are."""

import ast
import doctest
import inspect
import re
from pathlib import Path

from helpers import ENFORCE_ALLOWED_FAMILY

ROOT = Path(__file__).resolve().parents[1]
README = ROOT / "README.md"
BENCH = ROOT / "bench" / "bench.py"


def readme():
    return README.read_text(encoding="utf-8")


def test_examples_run_as_doctests():
    # A closing fence would read as the expected output of the example before it.
    text = re.sub(r"(?m)^\s*```.*$", "", readme())
    prompts = sum(line.lstrip().startswith(">>> ") for line in text.splitlines())
    assert prompts > 0
    test = doctest.DocTestParser().get_doctest(text, {}, README.name, str(README), 0)
    report = []
    runner = doctest.DocTestRunner()
    runner.run(test, out=report.append)
    # Every example ran (the examples import what they use), and gave its output.
    assert (runner.failures, runner.tries) == (0, prompts), "".join(report)


def test_quoted_signature_is_the_signature_with_the_default_shortened():
    quoted = re.search(r"`inspect\.signature\(enforce_allowed_family\)` gives\s+`([^`]+)`", readme())
    assert quoted, "README quotes no signature of enforce_allowed_family"
    function = ENFORCE_ALLOWED_FAMILY.function
    default = repr(function.__kwdefaults__["allowed"])
    signature = str(inspect.signature(function))
    assert default in signature
    assert signature.replace(default, "(...)") == quoted[1]


def bench_case_names():
    tree = ast.parse(BENCH.read_text(encoding="utf-8"))
    for node in tree.body:
        if isinstance(node, ast.Assign) and [getattr(t, "id", None) for t in node.targets] == ["CASES"]:
            return [ast.literal_eval(case.elts[0]) for case in node.value.elts]
    raise AssertionError("bench/bench.py has no CASES table")


def performance_table_cases():
    """The first column of the first table of the Performance section."""
    section = readme().split("\n## Performance\n", 1)[1].split("\n## ", 1)[0]
    lines = section.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("|"))
    end = next((i for i in range(start, len(lines)) if not lines[i].startswith("|")), len(lines))
    header, rule, *rows = lines[start:end]
    assert header.split("|")[1].strip() == "case" and set(rule) <= set("|-: ")
    return [row.split("|")[1].strip() for row in rows]


def test_performance_table_names_the_bench_cases():
    assert performance_table_cases() == bench_case_names()
