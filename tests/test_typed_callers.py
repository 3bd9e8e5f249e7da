"""A dependent's view of the package's types: a caller that uses
`ostrel.__version__`, the three functions and `SafetyError` passes `mypy
--strict` and pyright in strict mode (basedpyright, the PyPI build of pyright
with its own Node.js); the one-line suppressions that README.md gives under
"Stable API" silence pyright's reportPrivateUsage and ruff's PLC2701 and
SLF001, and without them each of the two flags exactly those lines."""

import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

pytestmark = pytest.mark.subprocess

README = Path(__file__).resolve().parents[1] / "README.md"
SUPPRESSION = re.compile(r"\s+# noqa: (\w+)\s+# pyright: ignore\[(\w+)\]$")

BODY = '''
import ostrel
from ostrel.safety.errors import SafetyError
from ostrel.safety.family import enforce_allowed_family

version: str = ostrel.__version__


def fit(**kwargs: object) -> tuple[tuple[str, ...], list[str], str | None, str | None]:
    try:
        families = enforce_allowed_family(dict(kwargs), allowed=["gaussian", "poisson"])
    except SafetyError as error:
        raise ValueError(str(error)) from error
    names = _normalize_family_spec(kwargs.get("family"))
    return families, names, _normalize_link_value(kwargs.get("link")), link
'''


def stable_api_block():
    text = README.read_text(encoding="utf-8")
    section = text.split("\n### Stable API\n", 1)[1].split("\n#", 1)[0]
    (block,) = re.findall(r"```python\n(.*?)```", section, re.DOTALL)
    return block


def tool(name):
    found = shutil.which(name, path=os.pathsep.join([str(Path(sys.executable).parent), os.environ.get("PATH", "")]))
    assert found, f"{name} is not installed (the dependency group `test` has it)"
    return found


def run(tmp_path, *cmd):
    # The checkers read files and import nothing of the module: they run without
    # the sanitizer runtimes that `make sanitize` preloads.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC")}
    return subprocess.run(cmd, capture_output=True, text=True, cwd=tmp_path, env=env, timeout=600)


def mypy_errors(tmp_path, name):
    result = run(tmp_path, sys.executable, "-m", "mypy", "--strict", "--no-error-summary",
                 "--cache-dir", str(tmp_path / "mypy-cache"), name)
    assert result.returncode in (0, 1), result.stdout + result.stderr
    return result.stdout.splitlines()


def pyright_findings(tmp_path, name):
    (tmp_path / "pyrightconfig.json").write_text(json.dumps({"typeCheckingMode": "strict"}))
    result = run(tmp_path, tool("basedpyright"), "--outputjson", "--pythonpath", sys.executable, name)
    report = json.loads(result.stdout)
    return sorted((d["range"]["start"]["line"] + 1, d.get("rule", d["message"]))
                  for d in report["generalDiagnostics"] if d["severity"] != "information")


def ruff_findings(tmp_path, name):
    result = run(tmp_path, tool("ruff"), "check", "--isolated", "--preview", "--select", "PLC2701,SLF001",
                 "--output-format", "json", name)
    assert result.returncode in (0, 1), result.stdout + result.stderr
    return sorted((f["location"]["row"], f["code"]) for f in json.loads(result.stdout))


@pytest.fixture(scope="module")
def callers(tmp_path_factory):
    """The caller with the README's suppressions, the same without them, and the
    lines that carry them, with the rules each names."""
    directory = tmp_path_factory.mktemp("callers")
    suppressed = stable_api_block() + BODY
    lines = suppressed.splitlines()
    marked = {number: SUPPRESSION.search(line).groups()
              for number, line in enumerate(lines, 1) if SUPPRESSION.search(line)}
    assert len(marked) >= 3, "README's Stable API block has no suppressed line"
    (directory / "suppressed.py").write_text(suppressed)
    (directory / "bare.py").write_text("\n".join(SUPPRESSION.sub("", line) for line in lines) + "\n")
    return directory, marked


@pytest.mark.parametrize("name", ["suppressed.py", "bare.py"])
def test_mypy_strict_passes(callers, name):
    directory, _ = callers
    assert mypy_errors(directory, name) == []


# Each checker's findings, and which part of a marked line's (ruff code,
# pyright rule) pair it reports.
CHECKERS = {"pyright strict": (pyright_findings, 1), "ruff": (ruff_findings, 0)}


@pytest.mark.parametrize("checker", list(CHECKERS))
def test_checker_passes_with_the_readme_suppressions(callers, checker):
    directory, _ = callers
    findings, _ = CHECKERS[checker]
    assert findings(directory, "suppressed.py") == []


@pytest.mark.parametrize("checker", list(CHECKERS))
def test_checker_flags_exactly_the_suppressed_lines(callers, checker):
    directory, marked = callers
    findings, part = CHECKERS[checker]
    assert findings(directory, "bare.py") == sorted((line, names[part]) for line, names in marked.items())
