"""README.md and DEVELOPING.md against the code: the README's `>>>` examples
run as doctests, and what the documents quote (the signature, the default
allow-list, the benchmark's cases, the files of the code map, the messages and
where they are raised) is what the tree holds."""

import ast
import doctest
import inspect
import re
from pathlib import Path

from helpers import ENFORCE_ALLOWED_FAMILY, import_program

import model

ROOT = Path(__file__).resolve().parents[1]
README = ROOT / "README.md"
DEVELOPING = ROOT / "DEVELOPING.md"
BENCH = ROOT / "bench" / "bench.py"
NATIVE = ROOT / "native"


def readme():
    return README.read_text(encoding="utf-8")


def developing():
    return DEVELOPING.read_text(encoding="utf-8")


def section(text, title):
    return text.split(f"\n{title}\n", 1)[1].split("\n## ", 1)[0]


def table_rows(text):
    """The cells of the first table in `text`, row by row (header and rule left out)."""
    lines = text.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("|"))
    end = next((i for i in range(start, len(lines)) if not lines[i].startswith("|")), len(lines))
    header, rule, *rows = lines[start:end]
    assert set(rule) <= set("|-: "), rule
    return [[cell.strip() for cell in row.strip().strip("|").split("|")] for row in rows]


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


def test_performance_table_names_the_bench_cases():
    rows = table_rows(section(developing(), "## Performance"))
    assert [row[0] for row in rows] == bench_case_names()


def test_default_allow_list_is_the_one_named():
    text = " ".join(readme().split())
    quoted = re.search(r"The default allow-list is a tuple of (\d+) names, in this order: ([^.]+)\.", text)
    names = [name.strip(" `") for name in quoted[2].split(",")]
    assert int(quoted[1]) == len(names) and tuple(names) == model.DEFAULT_ALLOWED


def mapped_files(title):
    return {row[0].strip("`") for row in table_rows(section(developing(), title))}


def test_code_map_names_every_file_of_native():
    expected = {p.name for p in NATIVE.iterdir() if p.is_file()} | {
        p.name + "/" for p in NATIVE.iterdir() if p.is_dir()}
    named = set()
    for cell in mapped_files("### Code map: native/"):
        named |= {part.strip().strip("`") for part in cell.split(",")}
    assert named == expected


def test_code_map_names_every_file_of_the_tests():
    tests = ROOT / "tests"
    expected = {p.name for p in tests.glob("*.py")} | {f"programs/{p.name}" for p in (tests / "programs").glob("*.py")}
    assert mapped_files("### Code map: tests/") == expected


def joined_literals(source):
    """The C++ source with adjacent string literals joined, as the compiler joins them."""
    return re.sub(r'"\s*\n\s*"', "", source)


def test_messages_stand_where_the_table_says():
    rows = table_rows(section(developing(), "### Messages"))
    assert len(rows) > 20
    sources = {p.name: joined_literals(p.read_text()) for p in NATIVE.glob("*.[ch]pp")}
    for message, file, function in rows:
        text = '"' + message.strip("`") + '"'  # the whole literal
        places = [name for name, source in sources.items() if text in source]
        assert places == [file.strip("`")], (text, places)
        assert sources[places[0]].count(text) == 1, text
        source = sources[places[0]]
        at = source.index(text)
        # The message stands within the function (or constant) the table names.
        start = source.rfind(function.strip("`"), 0, at)
        assert start != -1, (text, function)
        assert not re.search(r"\n}\n", source[start:at]), (text, function)


def native_constant(file, name):
    return int(re.search(rf"\b{name} = (\d+);", (NATIVE / file).read_text())[1])


def test_counts_that_the_developer_document_gives():
    text = " ".join(developing().split())
    stated = {
        r"every allocation of (\d+) call paths": len(import_program("failing_allocations.py").PATHS),
        r"\*\*kwargs\*\* of up to (\d+) exact `str` keys": native_constant("checks.cpp", "walked_kwargs_limit"),
        r"a `str` kept in a (\d+)-slot cache": 1 << native_constant("form_cache.hpp", "slot_bits"),
    }
    for pattern, count in stated.items():
        found = re.search(pattern, text)
        assert found, pattern
        assert int(found[1]) == count, (pattern, count)
