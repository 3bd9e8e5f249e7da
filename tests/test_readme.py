"""README.md and DEVELOPING.md against the code: the README's `>>>` examples
run as doctests, and what the documents quote (the signature, the default
allow-list, the benchmark's cases, the files of the code map, the messages and
where they are raised) is what the tree holds."""

import ast
import doctest
import inspect
import re
from pathlib import Path

import pytest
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


def bench_goals():
    tree = ast.parse(BENCH.read_text(encoding="utf-8"))
    for node in tree.body:
        if isinstance(node, ast.Assign) and [getattr(t, "id", None) for t in node.targets] == ["GOALS"]:
            return ast.literal_eval(node.value)
    raise AssertionError("bench/bench.py has no GOALS table")


def test_performance_table_gives_the_bench_goals():
    goals = bench_goals()
    rows = table_rows(section(developing(), "## Performance"))
    stated = {row[0]: tuple(None if cell == "" else float(cell) for cell in row[2:4]) for row in rows}
    assert stated == {name: goals.get(name, (None, None)) for name in bench_case_names()}


def test_developing_guide_holds_no_measured_figure():
    # Measurements live in bench/RESULTS.md with their date, commit and command;
    # the guide gives the method. A time, a percentage or a commit in it is a
    # snapshot that went stale unnoticed.
    text = developing()
    found = re.findall(r"\b\d+(?:\.\d+)? ?(?:min|minutes|s of CPU|ns|%|GB|CPU-hours)\b|\bcommit [0-9a-f]{7}\b", text)
    assert found == [], found


def test_default_allow_list_is_the_one_named():
    text = " ".join(readme().split())
    quoted = re.search(r"The default allow-list is a tuple of (\d+) names, in this order: ([^.]+)\.", text)
    names = [name.strip(" `") for name in quoted[2].split(",")]
    assert int(quoted[1]) == len(names) and tuple(names) == model.DEFAULT_ALLOWED


def mapped_files(title, ordered=False):
    """The first cells of a code map's rows: a set, or a list in order."""
    cells = [row[0].strip("`") for row in table_rows(section(developing(), title))]
    return cells if ordered else set(cells)


def test_code_map_names_every_file_of_native():
    expected = {p.name for p in NATIVE.iterdir() if p.is_file()} | {
        p.name + "/" for p in NATIVE.iterdir() if p.is_dir()}
    named = set()
    for cell in mapped_files("### Code map: native/"):
        named |= {part.strip().strip("`") for part in cell.split(",")}
    assert named == expected


def test_native_files_include_only_the_layers_below_them():
    # The code map lists native/ from the bottom layer up: a file may include
    # the files of its own row and of the rows above it, never one below.
    layer = {}
    for row, cell in enumerate(mapped_files("### Code map: native/", ordered=True)):
        for part in cell.split(","):
            layer[part.strip().strip("`")] = row
    upward = []
    for path in sorted(NATIVE.glob("*.[ch]pp")):
        for included in re.findall(r'^#include "([a-z_]+\.hpp)"', path.read_text(), re.M):
            if layer[included] > layer[path.name]:
                upward.append(f"{path.name} includes {included}")
    assert upward == []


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
        r"\*\*kwargs\*\* of up to (\d+) exact `str` keys": native_constant("walk.hpp", "small_dict_limit"),
        r"a `str` kept in a (\d+)-slot cache": 1 << native_constant("form_cache.hpp", "slot_bits"),
    }
    for pattern, count in stated.items():
        found = re.search(pattern, text)
        assert found, pattern
        assert int(found[1]) == count, (pattern, count)


# --- what the README says of the namespace, tracebacks and CI ------------------


def readme_text():
    return " ".join(readme().split())


def backticked(text):
    return re.findall(r"`([^`]+)`", text)


def test_star_import_brings_what_the_readme_lists():
    said = re.search(r"`from ostrel\.safety\.family import \*` brings `(\w+)` and the names the module "
                     r"imports, ([^.]+?), but neither normaliser", readme_text())
    assert said, "README does not say what the star import brings"
    namespace = {}
    exec("from ostrel.safety.family import *", namespace)
    del namespace["__builtins__"]
    assert sorted(namespace) == sorted([said[1], *backticked(said[2])])


def pydoc_sections():
    """The names that help() lists under each heading of the module's page."""
    import pydoc
    import ostrel.safety.family as family

    page = pydoc.render_doc(family, renderer=pydoc.plaintext)
    sections = {}
    for part in re.split(r"\n(?=[A-Z]+\n)", page):
        heading, _, body = part.partition("\n")
        sections[heading] = re.findall(r"(?m)^    (?:class )?(\w+)(?: = |\(|$)", body)
    return sections


def test_help_lists_what_the_readme_says():
    import sys

    said = re.search(r"`help\(ostrel\.safety\.family\)` lists only `(\w+)` under FUNCTIONS, and (.+?) under "
                     r"DATA \(on 3\.10 `(\w+)` too", readme_text())
    assert said, "README does not say what help() lists"
    data = backticked(said[2]) + ([said[3]] if sys.version_info < (3, 11) else [])
    sections = pydoc_sections()
    assert sections["FUNCTIONS"] == [said[1]]
    assert sorted(sections["DATA"]) == sorted(data)
    assert "CLASSES" not in sections


def test_traceback_entry_fields_that_the_readme_calls_the_same():
    import sys
    import traceback

    import ostrel.safety.family as family

    text = readme_text()
    said = re.search(r"so is what a traceback shows of the module's own entry: (.+?) \(so `traceback` prints "
                     r"`([^`]+)`, say\)\. The rest of the frame is the interpreter's: `f_back` is the calling "
                     r"frame on 3\.10 and `None` from 3\.11", text)
    assert said, "README does not say which fields of a traceback entry are the same"
    fields = [name for name in backticked(said[1]) if re.fullmatch(r"(tb|f|co)_\w+", name)]
    assert fields == ["tb_lineno", "f_lineno", "f_globals", "f_locals", "co_filename", "co_name",
                      "co_firstlineno"]

    class Failing:
        def __str__(self):
            raise LookupError("from the caller's own code")

    def caller():
        family._normalize_link_value(Failing())

    try:
        caller()
    except LookupError as error:
        entries = []
        tb = error.__traceback__
        while tb is not None:
            entries.append(tb)
            tb = tb.tb_next
    (entry,) = [tb for tb in entries if tb.tb_frame.f_code.co_name.startswith("ostrel.")]
    frame, code = entry.tb_frame, entry.tb_frame.f_code
    assert (code.co_filename, code.co_name) == ("install/ostrel/safety/family",
                                                "ostrel.safety.family._normalize_link_value")
    assert entry.tb_lineno == frame.f_lineno == code.co_firstlineno
    assert frame.f_globals is vars(family) and frame.f_locals == {}
    printed = traceback.format_tb(entry, limit=1)[0]
    assert printed.strip() == said[2]
    assert frame.f_back is (None if sys.version_info >= (3, 11) else entries[entries.index(entry) - 1].tb_frame)
    # The entry stands between the caller's frame and that of the code it ran.
    assert entries[entries.index(entry) - 1].tb_frame.f_code is caller.__code__
    assert entries[entries.index(entry) + 1].tb_frame.f_code is Failing.__str__.__code__


def ci_steps():
    """The steps of .ci/run as (target, version or None), with its variables filled in."""
    script = (ROOT / ".ci" / "run").read_text(encoding="utf-8")
    import subprocess

    versions = subprocess.run([str(ROOT / "tools" / "pythons"), "supported"], capture_output=True, text=True,
                              check=True, timeout=120).stdout.split()
    debug = re.search(r'^debug_versions="([^"]+)"', script, re.M)[1].split()
    fuzz_newest = re.search(r"^FUZZ_NEWEST=\$\{FUZZ_NEWEST:-([\d.]+)\}", script, re.M)[1]
    values = {"oldest": versions[0], "newest": versions[-1], "FUZZ_NEWEST": fuzz_newest}
    steps = set()
    for name in re.findall(r'^  "([\w$-]+)\|make ', script, re.M):
        name = re.sub(r"\$(\w+)", lambda m: values[m[1]], name)
        target, _, version = name.partition("-3.") if "-3." in name else (name, "", "")
        steps.add((target, f"3.{version}" if version else None))
    return versions, debug, steps


@pytest.mark.subprocess  # tools/pythons names the supported versions
@pytest.mark.skipif(not (ROOT / ".ci" / "run").is_file(), reason=".ci/run is not in this tree (an sdist)")
def test_ci_table_is_what_ci_runs():
    versions, debug, steps = ci_steps()
    text = readme().split("What CI (`.ci/run`) runs on each version", 1)[1]
    header = text[text.index("\n|"):].splitlines()[1]
    targets = [re.match(r"`make ([\w-]+)`", cell.strip())[1] for cell in header.strip("|").split("|")[1:]]
    expected = []
    for version in versions:
        row = [version]
        for target in targets:
            if target in ("test-all", "dist-check"):
                row.append("yes" if (target, None) in steps else "")
            elif target == "test-debug":
                row.append(f"{version}d" if (target, None) in steps and f"{version}d" in debug else "")
            else:
                row.append("yes" if (target, version) in steps else "")
        expected.append(row)
    assert table_rows(text) == expected
    assert {target for target, _ in steps} == set(targets)
