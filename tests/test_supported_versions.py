"""Which interpreters the package is for: the metadata that pip reads, the
refusal of an older Python before anything compiles, and tools/pythons, which
finds and checks interpreters for the Makefile (PYTHON=, `make test-all`,
`make wheels`), debug builds (3.11d) among them and those of the sid root
(tools/sid-root), for which the Makefile runs the whole make inside the root. Also what else the installed distribution tells a user: its
version, its license and the changelog's entry for that version."""

import importlib.metadata
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest
from packaging.specifiers import SpecifierSet
from packaging.version import Version

import ostrel

ROOT = pathlib.Path(__file__).resolve().parents[1]
PYTHONS = ROOT / "tools" / "pythons"
SID_ROOT = ROOT / "tools" / "sid-root"
LICENSE = ROOT / "LICENSE"
CHANGELOG = ROOT / "CHANGELOG.md"


# The version name of the interpreter that runs it: 3.12, or 3.12d for a debug build.
VERSION_NAME = "import sys; print('%d.%d' % sys.version_info[:2] + ('d' if hasattr(sys, 'gettotalrefcount') else ''))"


def _runs_as(python, version):
    """Whether `python` runs as CPython `version` (3.12), and a debug build
    exactly when the name says so (3.12d)."""
    try:
        out = subprocess.run([python, "-c", VERSION_NAME], capture_output=True, text=True, timeout=60,
                             cwd=ROOT)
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


def _found(*args, env=None):
    return dict(line.split(" ", 1) for line in _pythons(*args, env=env).stdout.splitlines())


@pytest.fixture(scope="module")
def found():
    """Supported version -> interpreter, as found on this machine."""
    return _found("find")


@pytest.fixture(scope="module")
def found_debug():
    """Supported debug build (3.11d) -> interpreter, as found on this machine."""
    return _found("find-debug")


@pytest.fixture(scope="module")
def release_here(found_here):
    """The release builds of `found_here`."""
    return {v: p for v, p in found_here.items() if not v.endswith("d")}


@pytest.fixture(scope="module")
def found_here():
    """Supported version or debug build -> interpreter, found on this system
    itself, not in the sid root."""
    return _found("find", *_pythons("supported").stdout.split(), *_pythons("supported-debug").stdout.split(),
                  env=dict(os.environ, OSTREL_USE_SID_ROOT="0"))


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
    # No install option: the developer's tools are a dependency group (pyproject.toml).
    assert distribution.metadata.get_all("Provides-Extra") is None
    assert distribution.requires is None
    (shipped,) = [f for f in distribution.files if f.parts[-2:] == ("licenses", "LICENSE")]
    if LICENSE.is_file():
        assert shipped.read_text() == LICENSE.read_text()


@pytest.mark.skipif(not CHANGELOG.is_file(), reason="CHANGELOG.md is not in this tree")
def test_changelog_opens_with_the_package_version():
    # A development version (0.1.0.dev0) opens the entry of the release it leads
    # to, not yet released; a release's entry carries its date.
    headings = [line for line in CHANGELOG.read_text().splitlines() if line.startswith("## ")]
    assert headings, "CHANGELOG.md has no entry"
    version = Version(ostrel.__version__)
    assert version.pre is None and version.post is None and version.local is None, version
    if version.is_devrelease:
        assert version.dev == 0, version
        assert headings[0] == f"## {version.base_version} (not released yet)", headings[0]
    else:
        assert re.fullmatch(rf"## {re.escape(str(version))} \(\d{{4}}-\d{{2}}-\d{{2}}\)", headings[0]), headings[0]
    assert all(heading.split()[1] != version.base_version for heading in headings[1:]), headings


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
def test_find_takes_path_then_pyenv_versions_then_pyenv_which(tmp_path, found_here, supported, free_threaded):
    found = found_here
    if not set(supported[:4]) <= set(found):
        pytest.skip("needs the four oldest supported versions installed")
    v10, v11, v12, v13 = supported[:4]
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
    # The sid root is not looked in: what is not found here stays missing.
    env = {"PATH": f"{bin_dir}:{system}", "HOME": str(home), "OSTREL_USE_SID_ROOT": "0"}
    result = _pythons("find", env=env)
    assert result.returncode == 0, result.stderr
    assert dict(line.split(" ", 1) for line in result.stdout.splitlines()) == {v: str(p) for v, p in expected.items()}
    # The default is the oldest one found.
    assert _pythons("default", env=env).stdout.strip() == str(expected[v10])
    (bin_dir / "pyenv").unlink()
    assert _pythons("default", env=env).stdout.strip() == str(expected[v11])


@needs_tools
def test_a_debug_build_is_found_only_by_its_debug_name(tmp_path, found_here):
    debug = sorted(v for v in found_here if v.endswith("d") and v[:-1] in found_here)
    if not debug:
        pytest.skip("needs a debug build and a release build of one version")
    name = debug[0]
    version = name[:-1]
    home = tmp_path / "home"
    bin_dir = tmp_path / "bin"
    # On PATH, the release build under the debug name and the debug build under
    # the release name; pyenv's versions hold the debug build as X.Y.Z-debug.
    _link(found_here[version], bin_dir / f"python{name}")
    _link(found_here[name], bin_dir / f"python{version}")
    release_found = _link(found_here[version], home / ".pyenv" / "versions" / f"{version}.0" / "bin" / f"python{version}")
    debug_found = _link(found_here[name], home / ".pyenv" / "versions" / f"{version}.0-debug" / "bin" / f"python{version}")
    system = tmp_path / "system"
    for command in ("bash", "ls", "sort", "head", "tail", "sed"):
        _link(shutil.which(command), system / command)
    env = {"PATH": f"{bin_dir}:{system}", "HOME": str(home), "OSTREL_USE_SID_ROOT": "0"}
    assert _found("find", version, name, env=env) == {version: str(release_found), name: str(debug_found)}
    assert _found("find-debug", env=env) == {name: str(debug_found)}
    for given, wanted in ((name, name), (version, version), (str(debug_found), name), (str(release_found), version)):
        assert _pythons("version", given, env=env).stdout == f"{wanted}\n", given


@needs_tools
@pytest.mark.parametrize(
    "python, says",
    [
        ("3.9", "PYTHON=3.9: Python 3.9 is not supported"),
        ("3.16", "PYTHON=3.16: Python 3.16 is not supported"),
        ("3.9d", "PYTHON=3.9d: Python 3.9 is not supported"),
        ("/bin/false", "PYTHON=/bin/false does not run as a Python interpreter"),
        ("/no/such/python", "PYTHON=/no/such/python does not run as a Python interpreter"),
        ("FREE_THREADED", "is CPython 3.13, free-threaded: free-threaded builds are not supported"),
        ("3.13t", "PYTHON=3.13t: free-threaded builds are not supported"),
        ("3.14td", "PYTHON=3.14td: free-threaded builds are not supported"),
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
        assert ("supported: CPython 3.10, 3.11, 3.12, 3.13, 3.14, 3.15 (also their debug builds, 3.Xd), "
                "not free-threaded") in result.stderr


@needs_tools
def test_check_accepts_a_bare_version_and_a_path(found, found_debug):
    assert all(v.endswith("d") for v in found_debug) and not any(v.endswith("d") for v in found)
    for version, python in {**found, **found_debug}.items():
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
def test_same_as_tells_which_interpreter_made_a_venv(tmp_path, release_here):
    found = release_here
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
version=$(cd "{ROOT}" && "$python" -c "{VERSION_NAME}")
printf '%s\\n' "$@" > "{tmp_path}/args-$version"
case " $FAIL " in
  *" $version "*) echo "==== 1 failed, 9 passed in 0.50s ===="; exit 2 ;;
  *) echo "==== 10 passed in 0.50s ====" ;;
esac
""")


def _test_all(tmp_path, fake_make, **env):
    # Without the settings of a `make test-all` that may run this suite.
    inherited = {k: v for k, v in os.environ.items() if not k.startswith(("TEST_ALL_", "REQUIRE_ALL_VERSIONS"))}
    env = dict(inherited, MAKE=str(fake_make), TEST_ALL_JOBS="2", TEST_ALL_LOGS=str(tmp_path / "logs"),
               TEST_ALL_PYTEST_ARGS="-k probe", **env)
    result = subprocess.run([ROOT / "tools" / "test-all"], capture_output=True, text=True, env=env, timeout=300)
    lines = {line.split()[0]: line for line in result.stdout.splitlines() if line[:1].isdigit()}
    return result, lines


@needs_tools
@pytest.mark.parametrize("fail", [[], ["first"], ["first", "last"]])
@pytest.mark.parametrize("debug", ["0", "1", "only"])
def test_test_all_reports_each_version_and_fails_if_any_failed(tmp_path, fake_make, found, found_debug, fail,
                                                               debug):
    names = {"0": ["supported"], "1": ["supported", "supported-debug"], "only": ["supported-debug"]}[debug]
    asked = [v for command in names for v in _pythons(command).stdout.split()]
    present = {**found, **found_debug}
    versions = [v for v in asked if v in present]
    if not versions:
        pytest.skip("no supported interpreter of this kind here")
    failing = {versions[0] if f == "first" else versions[-1] for f in fail}
    result, lines = _test_all(tmp_path, fake_make, FAIL=" ".join(failing), TEST_ALL_DEBUG=debug)
    assert result.returncode == (1 if failing else 0), result.stdout + result.stderr
    assert sorted(lines) == sorted(asked)
    for version in asked:
        if version not in present:
            assert lines[version].split()[1:] == ["skipped", "no", "CPython", version, "found"], lines[version]
            assert not (tmp_path / f"args-{version}").exists()
            continue
        if version in failing:
            assert lines[version].split()[1:5] == ["FAILED", "1", "failed,", "9"], lines[version]
            assert "exit 2" in lines[version]
        else:
            assert lines[version].split()[1:4] == ["passed", "10", "passed"], lines[version]
        args = (tmp_path / f"args-{version}").read_text().splitlines()
        assert f"VENV={ROOT}/.venv-{version}" in args
        assert f"PYTHON={present[version]}" in args
        # A debug build runs without hypothesis's deadlines and the deepest recursions.
        profile = " --hypothesis-profile=instrumented -k 'not c_calls'" if version.endswith("d") else ""
        # Its own temporary folders too, outside the project.
        pytest_args = [a for a in args if a.startswith("PYTEST_ARGS=")]
        assert len(pytest_args) == 1, args
        assert re.fullmatch(
            rf"PYTEST_ARGS=-o cache_dir=build/pytest-cache-{re.escape(version)} "
            rf"--basetemp=/tmp/ostrel-test-all\.\w+/{re.escape(version)}{re.escape(profile)} -k probe",
            pytest_args[0]), pytest_args[0]
    assert ("--- last lines of" in result.stdout) == bool(failing)


@needs_tools
@pytest.mark.parametrize("required", ["0", "1"])
def test_test_all_runs_the_versions_named_and_may_require_them(tmp_path, fake_make, found, required):
    if not found:
        pytest.skip("no supported interpreter here")
    first = next(iter(found))
    # 3.9 is not supported, so never found.
    result, lines = _test_all(tmp_path, fake_make, TEST_ALL_VERSIONS=f"3.9 {first}", REQUIRE_ALL_VERSIONS=required)
    assert result.returncode == int(required), result.stdout + result.stderr
    assert sorted(lines) == sorted(["3.9", first])
    assert lines[first].split()[1] == "passed"
    assert lines["3.9"].split()[1:] == [{"0": "skipped", "1": "FAILED"}[required], "no", "CPython", "3.9", "found"]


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
def test_make_remakes_a_venv_that_another_interpreter_made(tmp_path, release_here):
    found = release_here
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
def test_make_keeps_a_venv_per_version_given(tmp_path, release_here):
    found = release_here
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


def _phony_targets():
    targets = set()
    for line in (ROOT / "Makefile").read_text().splitlines():
        if line.startswith(".PHONY:"):
            targets.update(t for t in line.split()[1:] if "$" not in t)
    return targets


@needs_make
def test_make_alone_prints_the_help_that_lists_every_target():
    public = {t for t in _phony_targets() if not t.startswith(("_", "check-"))}
    helped = _make("help")
    assert helped.returncode == 0, helped.stderr
    listed = [line.split()[1] for line in helped.stdout.splitlines() if line.startswith("  make ")]
    assert sorted(listed) == sorted(public)
    # One line each, with words after the target's name.
    assert len(listed) == len(set(listed))
    assert all(len(line.split()) > 2 for line in helped.stdout.splitlines() if line.startswith("  make "))
    bare = _make()
    assert (bare.returncode, bare.stdout, bare.stderr) == (0, helped.stdout, "")


# --- the sid root ---------------------------------------------------------------


def _sid_root_carries():
    """The versions that the sid root carries, release and debug builds."""
    if not SID_ROOT.is_file():
        return []
    versions = subprocess.run([SID_ROOT, "pythons"], capture_output=True, text=True, timeout=60).stdout.split()
    return [name for version in versions for name in (version, version + "d")]


def _sid_root_ready():
    return (SID_ROOT.is_file() and PYTHONS.is_file() and os.environ.get("OSTREL_IN_SID_ROOT") != "1"
            and subprocess.run([SID_ROOT, "has"], timeout=60).returncode == 0)


needs_sid_root = pytest.mark.skipif(not _sid_root_ready(),
                                    reason="needs the sid root (tools/sid-root ensure), run from outside it")


@pytest.fixture(scope="module")
def from_sid_root(found_here):
    """The versions that only the sid root has here."""
    names = [name for name in _sid_root_carries() if name not in found_here]
    if not names:
        pytest.skip("this system has every version that the sid root carries")
    return names


@needs_sid_root
def test_versions_missing_here_are_found_in_the_sid_root(tmp_path, found, found_debug, found_here, from_sid_root):
    for name in from_sid_root:
        python = {**found, **found_debug}[name]
        assert python == f"{ROOT}/build/sid-root-bin/python{name}"
        assert _runs_as(python, name)
        # The root's own interpreter, run inside the root, from a temporary
        # directory as well as from the project.
        where = subprocess.run([python, "-c", "import os, sys; print(sys.executable, os.getcwd(), "
                                "os.environ.get('OSTREL_IN_SID_ROOT'))"],
                               capture_output=True, text=True, cwd=tmp_path, timeout=120)
        assert where.stdout.split() == [f"/usr/bin/python{name}", str(tmp_path), "1"], where.stderr
        for given in (name, python):
            assert _pythons("in-sid-root", given).stdout == f"{name}\n"
            assert _pythons("version", given).stdout == f"{name}\n"
        assert _pythons("check", python).stdout == f"{python}\n"
        assert _pythons("check", name).stdout == f"{python}\n"
    for name, python in found_here.items():
        assert _pythons("in-sid-root", name).returncode == 1
        assert _pythons("in-sid-root", python).returncode == 1


@needs_tools
@pytest.mark.skipif(os.environ.get("OSTREL_IN_SID_ROOT") == "1", reason="inside the sid root")
def test_telling_where_an_interpreter_lives_makes_no_sid_root(tmp_path, found_here):
    carried = _sid_root_carries()
    if not carried:
        pytest.skip("tools/sid-root is not in this tree")
    absent = tmp_path / "root"
    env = dict(os.environ, OSTREL_SID_ROOT=str(absent))
    for args in (("supported",), ("supported-debug",), ("check", "3.16"), ("check", "3.13t"), ("version", "3.9d")):
        assert _pythons(*args, env=env).returncode in (0, 1)
    for name in carried:
        result = _pythons("in-sid-root", name, env=env)
        if name in found_here:
            assert (result.returncode, result.stdout) == (1, "")
        else:
            assert (result.returncode, result.stdout) == (0, f"{name}\n")
        assert _pythons("in-sid-root", name, env=dict(env, OSTREL_USE_SID_ROOT="0")).returncode == 1
    assert _make("help", f"PYTHON={carried[0]}", f"OSTREL_SID_ROOT={absent}").returncode == 0
    assert list(tmp_path.iterdir()) == []


@needs_make
@needs_sid_root
def test_make_runs_the_whole_make_inside_the_sid_root(found_here, from_sid_root):
    name = from_sid_root[0]
    planned = _make("-n", "demo", "test", f"PYTHON={name}", "TESTS=tests/test_readme.py", "PYTEST_ARGS=-x -q")
    assert planned.returncode == 0, planned.stdout + planned.stderr
    assert f"=== in the sid root: make demo test PYTHON={name}" in planned.stdout
    # One make there plans both goals, each once, with that version's venv and
    # the variables given.
    assert planned.stdout.count(f'"{ROOT}/.venv-{name}/bin/python" examples/demo.py\n') == 1
    assert planned.stdout.count(f'"{ROOT}/.venv-{name}/bin/python" -m pytest tests/test_readme.py -x -q\n') == 1
    here = next(iter(found_here))
    planned = _make("-n", "test", f"PYTHON={here}")
    assert planned.returncode == 0, planned.stdout + planned.stderr
    assert "in the sid root" not in planned.stdout
    assert f'"{ROOT}/.venv-{here}/bin/python" -m pytest tests' in planned.stdout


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
