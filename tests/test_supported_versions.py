"""Which interpreters the package is for: the metadata that pip reads, the
refusal of an older Python before anything compiles, and tools/pythons, which
finds and checks interpreters for the Makefile (PYTHON=, `make test-all`,
`make wheels`). Also what else the installed distribution tells a user: its
version, its license and the changelog's entry for that version."""

import importlib.metadata
import os
import pathlib
import shutil
import subprocess
import sys

import pytest
from packaging.specifiers import SpecifierSet
from packaging.version import Version

import ostrel

ROOT = pathlib.Path(__file__).resolve().parents[1]
PYTHONS = ROOT / "tools" / "pythons"
LICENSE = ROOT / "LICENSE"
CHANGELOG = ROOT / "CHANGELOG.md"


def _runs_as(python, version):
    try:
        out = subprocess.run([python, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                             capture_output=True, text=True, timeout=60)
    except OSError:
        return False
    return out.returncode == 0 and out.stdout.strip() == version


PY39 = next(
    (str(p) for p in [shutil.which("python3.9"), *sorted(pathlib.Path.home().glob(".pyenv/versions/3.9.*/bin/python3.9"))]
     if p and _runs_as(p, "3.9")),
    None,
)

# Every test here runs tools/pythons, pip, make or an interpreter.
pytestmark = pytest.mark.subprocess

needs_tools = pytest.mark.skipif(not PYTHONS.is_file(), reason="tools/ is not in this tree")


def _pythons(*args, env=None):
    return subprocess.run([str(PYTHONS), *map(str, args)], capture_output=True, text=True, env=env, timeout=120)


@pytest.fixture(scope="module")
def supported():
    return _pythons("supported").stdout.split()


@pytest.fixture(scope="module")
def found():
    """Supported version -> interpreter, as found on this machine."""
    return dict(line.split(" ", 1) for line in _pythons("find").stdout.splitlines())


@needs_tools
def test_metadata_names_exactly_the_supported_versions(supported):
    metadata = importlib.metadata.metadata("ostrel")
    requires = SpecifierSet(metadata["Requires-Python"])
    admitted = [f"3.{minor}" for minor in range(0, 30) if f"3.{minor}.0" in requires]
    assert admitted == supported
    # A whole minor version is in or out, not some of its patch releases.
    assert all((f"3.{minor}.0" in requires) == (f"3.{minor}.99" in requires) for minor in range(0, 30))
    assert f"{sys.version_info.major}.{sys.version_info.minor}" in supported
    classifiers = metadata.get_all("Classifier")
    listed = [c.rsplit(" :: ", 1)[1] for c in classifiers if c.startswith("Programming Language :: Python :: 3.")]
    assert listed == supported
    assert "Programming Language :: Python :: Implementation :: CPython" in classifiers


def test_metadata_carries_the_package_version_and_the_license():
    distribution = importlib.metadata.distribution("ostrel")
    assert distribution.version == ostrel.__version__
    assert str(Version(ostrel.__version__)) == ostrel.__version__  # in its normal form
    assert distribution.metadata["License-Expression"] == "BSD-3-Clause"
    assert distribution.metadata.get_all("License-File") == ["LICENSE"]
    (shipped,) = [f for f in distribution.files if f.parts[-2:] == ("licenses", "LICENSE")]
    if LICENSE.is_file():
        assert shipped.read_text() == LICENSE.read_text()


@pytest.mark.skipif(not CHANGELOG.is_file(), reason="CHANGELOG.md is not in this tree")
def test_changelog_opens_with_the_package_version():
    headings = [line for line in CHANGELOG.read_text().splitlines() if line.startswith("## ")]
    assert headings, "CHANGELOG.md has no entry"
    assert headings[0].split()[1] == ostrel.__version__, headings[0]


@pytest.mark.skipif(PY39 is None, reason="no CPython 3.9 here")
def test_pip_install_under_3_9_refuses_before_compiling(tmp_path):
    subprocess.run([PY39, "-m", "venv", tmp_path / "venv"], check=True, timeout=300)
    result = subprocess.run(
        [tmp_path / "venv" / "bin" / "python", "-m", "pip", "install", "--disable-pip-version-check", ROOT],
        capture_output=True, text=True, timeout=600, cwd=tmp_path,
    )
    output = result.stdout + result.stderr
    assert result.returncode != 0, output
    assert "requires a different Python: 3.9" in output
    for trace in ("cmake", "CMake", "CXX", "g++", "c++", ".cpp", "Building wheel", "error:"):
        assert trace not in output, (trace, output)


# --- tools/pythons ------------------------------------------------------------


def _link(target, link):
    link.parent.mkdir(parents=True, exist_ok=True)
    link.symlink_to(target)
    return link


def _script(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("#!/bin/sh\n" + text)
    path.chmod(0o755)
    return path


@pytest.fixture
def free_threaded(tmp_path):
    """A stand-in for a free-threaded 3.13: answers the probe as one would, in
    two writes with a pause between them, as a slow interpreter might (a reader
    that stops after the first line would end it with SIGPIPE)."""
    fake = tmp_path / "ft" / "python3.13t"
    return _script(fake, f'echo "cpython 3.13 1 {fake}"; sleep 0.2; echo "{fake} 3.13.0 free-threading build"\n')


@needs_tools
def test_find_takes_path_then_pyenv_versions_then_pyenv_which(tmp_path, found, supported, free_threaded):
    if set(found) != set(supported):
        pytest.skip("needs every supported version installed")
    v10, v11, v12, v13 = supported
    home = tmp_path / "home"
    root = home / ".pyenv"
    bin_dir = tmp_path / "bin"
    # 3.12 on PATH; 3.13 on PATH but broken, so pyenv's versions are next,
    # where the newest patch release is free-threaded and the next one works;
    # 3.11 only in pyenv's versions; 3.10 only through `pyenv which`.
    expected = {v12: _link(found[v12], bin_dir / f"python{v12}")}
    _script(bin_dir / f"python{v13}", "exit 1\n")
    _link(free_threaded, root / "versions" / f"{v13}.9" / "bin" / f"python{v13}")
    expected[v13] = _link(found[v13], root / "versions" / f"{v13}.1" / "bin" / f"python{v13}")
    expected[v11] = _link(found[v11], root / "versions" / f"{v11}.0" / "bin" / f"python{v11}")
    expected[v10] = _link(found[v10], tmp_path / "which" / f"python{v10}")
    _script(bin_dir / "pyenv", f"""case "$1" in
  root) echo "{root}" ;;
  which) [ "$PYENV_VERSION" = {v10} ] && [ "$2" = python{v10} ] && echo "{expected[v10]}" || exit 127 ;;
  *) exit 1 ;;
esac
""")
    # Only the few commands the script needs besides: no python3.1x of the system's.
    system = tmp_path / "system"
    for command in ("bash", "ls", "sort", "head", "tail", "sed"):
        _link(shutil.which(command), system / command)
    env = {"PATH": f"{bin_dir}:{system}", "HOME": str(home)}
    result = _pythons("find", env=env)
    assert result.returncode == 0, result.stderr
    assert dict(line.split(" ", 1) for line in result.stdout.splitlines()) == {v: str(p) for v, p in expected.items()}
    # The default is the oldest one found.
    assert _pythons("default", env=env).stdout.strip() == str(expected[v10])
    (bin_dir / "pyenv").unlink()
    assert _pythons("default", env=env).stdout.strip() == str(expected[v11])


@needs_tools
@pytest.mark.parametrize(
    "python, says",
    [
        ("3.9", "PYTHON=3.9: Python 3.9 is not supported"),
        ("3.14", "PYTHON=3.14: Python 3.14 is not supported"),
        ("/bin/false", "PYTHON=/bin/false does not run as a Python interpreter"),
        ("/no/such/python", "PYTHON=/no/such/python does not run as a Python interpreter"),
        ("FREE_THREADED", "is CPython 3.13, free-threaded: free-threaded builds are not supported"),
        ("3.13t", "PYTHON=3.13t: free-threaded builds are not supported"),
        ("/no/such/python3.13t", "PYTHON=/no/such/python3.13t: free-threaded builds are not supported"),
        ("PY39", "is CPython 3.9;"),
        ("", "no supported Python found"),
    ],
)
@pytest.mark.parametrize("command", ["check", "version"])
def test_check_refuses_what_is_not_supported(command, python, says, free_threaded):
    if python == "PY39":
        if PY39 is None:
            pytest.skip("no CPython 3.9 here")
        python = PY39
    python = str(free_threaded) if python == "FREE_THREADED" else python
    result = _pythons(command, python)
    assert result.returncode == 1
    assert result.stdout == ""
    assert says in result.stderr
    if python:
        assert "supported: CPython 3.10, 3.11, 3.12, 3.13, not free-threaded" in result.stderr


@needs_tools
def test_check_accepts_a_bare_version_and_a_path(found):
    for version, python in found.items():
        for given in (version, python):
            result = _pythons("check", given)
            assert result.returncode == 0, result.stderr
            assert _runs_as(result.stdout.strip(), version)
            assert _pythons("version", given).stdout == f"{version}\n"


@needs_tools
@pytest.mark.parametrize("command", ["check", "version"])
def test_check_without_an_argument_gives_usage(command):
    result = _pythons(command)
    assert result.returncode == 2
    assert result.stdout == ""
    assert result.stderr.startswith(f"usage: tools/pythons {command} PYTHON ")


@needs_tools
def test_same_as_tells_which_interpreter_made_a_venv(tmp_path, found):
    if len(found) < 2:
        pytest.skip("needs two supported versions")
    (v1, p1), (v2, p2) = list(found.items())[:2]
    venv = tmp_path / "venv"
    subprocess.run([p1, "-m", "venv", "--without-pip", venv], check=True)
    assert _pythons("same-as", venv, p1).returncode == 0
    assert _pythons("same-as", venv, v1).returncode == 1  # a path, not a version
    assert _pythons("same-as", venv, p2).returncode == 1
    # An interpreter inside another venv of the same base is that base.
    assert _pythons("same-as", venv, venv / "bin" / "python").returncode == 0
    other = tmp_path / "other"
    subprocess.run([p1, "-m", "venv", "--without-pip", other], check=True)
    assert _pythons("same-as", venv, other / "bin" / "python").returncode == 0
    assert _pythons("same-as", tmp_path / "missing", p1).returncode == 1
    # A venv whose interpreter no longer runs is not the one asked for.
    (venv / "bin" / "python").unlink()
    _script(venv / "bin" / "python", "exit 1\n")
    assert _pythons("same-as", venv, p1).returncode == 1


# --- tools/test-all -------------------------------------------------------------


@pytest.fixture
def fake_make(tmp_path):
    """Stands in for `make test`: records its arguments, prints a closing line
    like pytest's and fails for the versions listed in $FAIL."""
    return _script(tmp_path / "make", f"""for arg; do case "$arg" in PYTHON=*) python=${{arg#PYTHON=}} ;; esac; done
version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
printf '%s\\n' "$@" > "{tmp_path}/args-$version"
case " $FAIL " in
  *" $version "*) echo "==== 1 failed, 9 passed in 0.50s ===="; exit 2 ;;
  *) echo "==== 10 passed in 0.50s ====" ;;
esac
""")


@needs_tools
@pytest.mark.parametrize("fail", [[], ["first"], ["first", "last"]])
def test_test_all_reports_each_version_and_fails_if_any_failed(tmp_path, fake_make, found, fail):
    if not found:
        pytest.skip("no supported interpreter here")
    versions = list(found)
    failing = {versions[0] if f == "first" else versions[-1] for f in fail}
    env = dict(os.environ, MAKE=str(fake_make), FAIL=" ".join(failing), TEST_ALL_JOBS="2",
               TEST_ALL_LOGS=str(tmp_path / "logs"), TEST_ALL_PYTEST_ARGS="-k probe")
    result = subprocess.run([ROOT / "tools" / "test-all"], capture_output=True, text=True, env=env, timeout=300)
    assert result.returncode == (1 if failing else 0), result.stdout + result.stderr
    lines = {line.split()[0]: line for line in result.stdout.splitlines() if line[:1].isdigit()}
    assert sorted(lines) == sorted(versions)
    for version in versions:
        if version in failing:
            assert lines[version].split()[1:5] == ["FAILED", "1", "failed,", "9"], lines[version]
            assert "exit 2" in lines[version]
        else:
            assert lines[version].split()[1:4] == ["passed", "10", "passed"], lines[version]
        args = (tmp_path / f"args-{version}").read_text().splitlines()
        assert f"VENV={ROOT}/.venv-{version}" in args
        assert f"PYTEST_ARGS=-o cache_dir=build/pytest-cache-{version} -k probe" in args
    assert ("--- last lines of" in result.stdout) == bool(failing)


# --- the Makefile's PYTHON ------------------------------------------------------


def _make(*args, project=ROOT):
    # Without the variables of the make that runs this suite (`make test
    # PYTHON=3.12` puts PYTHON into the environment, and MAKEFLAGS carries it
    # too): a child make would take them as given to it.
    env = {k: v for k, v in os.environ.items() if not k.startswith("MAKE") and k not in ("MFLAGS", "PYTHON", "VENV")}
    return subprocess.run(["make", "--no-print-directory", "-C", project, *map(str, args)],
                          capture_output=True, text=True, timeout=600, env=env)


needs_make = pytest.mark.skipif(not (ROOT / "Makefile").is_file() or shutil.which("make") is None,
                                reason="needs the Makefile and make")


@needs_make
def test_make_remakes_a_venv_that_another_interpreter_made(tmp_path, found):
    if len(found) < 2:
        pytest.skip("needs two supported versions")
    (v1, p1), (v2, p2) = list(found.items())[:2]
    venv = tmp_path / "venv"
    for python, creates in ((v1, True), (p1, False), (v2, True), (v2, False)):
        result = _make("venv", f"VENV={venv}", f"PYTHON={python}")
        assert result.returncode == 0, result.stdout + result.stderr
        assert ("creating" in result.stdout) == creates, (python, result.stdout)
        assert _runs_as(venv / "bin" / "python", python if python in found else v1)
    refused = _make("venv", f"VENV={venv}", "PYTHON=3.9")
    assert refused.returncode != 0
    assert "PYTHON=3.9: Python 3.9 is not supported" in refused.stderr
    assert _runs_as(venv / "bin" / "python", v2)  # left as it was


@needs_make
def test_make_keeps_a_venv_per_version_given(tmp_path, found):
    if len(found) < 2:
        pytest.skip("needs two supported versions")
    (v1, p1), (v2, p2) = list(found.items())[:2]
    # A copy of the project's workflow, so that its venvs are made here.
    project = tmp_path / "project"
    (project / "tools").mkdir(parents=True)
    shutil.copy(ROOT / "Makefile", project)
    shutil.copy(PYTHONS, project / "tools")
    for python, creates in ((v1, True), (v2, True), (p1, False), (v2, False)):
        result = _make("venv", f"PYTHON={python}", project=project)
        assert result.returncode == 0, result.stdout + result.stderr
        assert ("creating" in result.stdout) == creates, (python, result.stdout)
    for version in (v1, v2):
        assert _runs_as(project / f".venv-{version}" / "bin" / "python", version)
    assert not (project / ".venv").exists()
    # Without PYTHON, the default interpreter's venv is .venv.
    planned = _make("-n", "venv", project=project)
    assert planned.returncode == 0, planned.stderr
    assert f'"{project}/.venv"' in planned.stdout
    assert ".venv-" not in planned.stdout


# --- the suite without the package ----------------------------------------------

HIDE_PACKAGE = """\
import sys

import pytest


class Hide:
    def find_spec(self, name, path=None, target=None):
        if name.partition(".")[0] == "ostrel":
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)


sys.meta_path.insert(0, Hide())
sys.exit(pytest.main([sys.argv[1], "-q", "-p", "no:cacheprovider"]))
"""


def test_suite_without_the_package_says_to_run_make_test(tmp_path):
    result = subprocess.run([sys.executable, "-c", HIDE_PACKAGE, ROOT / "tests"], capture_output=True,
                            text=True, cwd=tmp_path, timeout=300)
    output = result.stdout + result.stderr
    assert result.returncode == pytest.ExitCode.USAGE_ERROR, output
    assert "No module named 'ostrel'" in output
    assert "Run `make test`" in output
    assert "Traceback" not in output
