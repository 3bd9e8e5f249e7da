"""The built distributions in $OSTREL_DIST (`make dist-check` builds them and
runs this file): each wheel installs into a fresh venv of the interpreter it
was built for, and so does the sdist, built from source; in each venv the
README's usage example runs and gives what it gives here, and the package
tells its version. The metadata of each carries that version and the license,
and the wheels' manylinux tag and glibc version are those that the README
names, as `auditwheel show` ($OSTREL_AUDITWHEEL) reads them. A wheel for an
interpreter of the sid root (tools/sid-root) is installed and run inside the
root, where that interpreter and its venvs run."""

import email
import json
import os
import pathlib
import platform
import re
import subprocess
import sys
import tarfile
import zipfile

import pytest

import ostrel

ROOT = pathlib.Path(__file__).resolve().parents[1]
PROGRAM = ROOT / "tests" / "programs" / "readme_usage.py"
README = ROOT / "README.md"
LICENSE = ROOT / "LICENSE"
PYTHONS = ROOT / "tools" / "pythons"
SID_ROOT = ROOT / "tools" / "sid-root"
AUDITWHEEL = os.environ.get("OSTREL_AUDITWHEEL")
DIST = pathlib.Path(os.environ["OSTREL_DIST"]) if os.environ.get("OSTREL_DIST") else None
WHEELS = sorted(DIST.glob("ostrel-*.whl")) if DIST else []
SDISTS = sorted(DIST.glob("ostrel-*.tar.gz")) if DIST else []

pytestmark = [
    pytest.mark.subprocess,
    pytest.mark.skipif(DIST is None, reason="OSTREL_DIST is not set (`make dist-check` sets it)"),
]


def _run(*cmd, **kwargs):
    result = subprocess.run([str(c) for c in cmd], capture_output=True, text=True, timeout=900, **kwargs)
    assert result.returncode == 0, f"{cmd}\n{result.stdout}\n{result.stderr}"
    return result.stdout


def _usage(python, cwd, inside=()):
    # -I: the module must come from the venv, never from this tree.
    return json.loads(_run(*inside, python, "-I", PROGRAM, README, cwd=cwd))


def _inside(interpreter):
    """What runs a command where `interpreter` and the venvs it makes run:
    nothing for an interpreter of this system, tools/sid-root for one of the
    sid root (its temporary directories and this tree have the same paths
    there)."""
    result = subprocess.run([PYTHONS, "in-sid-root", interpreter], capture_output=True, text=True, timeout=120)
    return (SID_ROOT, "run") if result.returncode == 0 else ()


def _wheel_tags(wheel):
    # name-version-python-abi-platform.whl; the platform may be several, dotted.
    _, _, python, abi, platform = wheel.name[: -len(".whl")].split("-")
    return python, abi, platform.split(".")


@pytest.fixture(scope="module")
def expected(tmp_path_factory):
    """What the example gives with the build that this suite runs against."""
    return _usage(sys.executable, tmp_path_factory.mktemp("here"))


def _fresh_venv(python, where, inside=()):
    _run(*inside, python, "-m", "venv", where)
    return where / "bin" / "python"


def _check_installed(usage, expected, venv, version, inside=()):
    python = venv / "bin" / "python"
    assert _run(*inside, python, "-I", "-c", "import ostrel; print(ostrel.__version__)",
                cwd=venv) == f"{ostrel.__version__}\n"
    assert usage["version"] == version
    assert pathlib.Path(usage["module_file"]).is_relative_to(venv)
    assert any(usage["module_file"].endswith(s) for s in usage["extension_suffixes"])
    assert usage["printed"] == expected["printed"]
    assert usage["printed"].startswith("ostrel safety check: unsupported family requested: cauchy. Only ")
    assert usage["calls"] == expected["calls"]


def test_one_wheel_per_interpreter_found_and_one_sdist():
    found = [line.split()[0] for line in _run(PYTHONS, "find").splitlines()]
    built = [_wheel_tags(w)[0] for w in WHEELS]
    assert sorted(built) == sorted("cp" + v.replace(".", "") for v in found)
    if os.environ.get("REQUIRE_ALL_VERSIONS") == "1":
        # As CI asks: every supported version (3.10 to 3.15), the sid root's too.
        assert sorted(built) == sorted("cp" + v.replace(".", "") for v in _run(PYTHONS, "supported").split())
    assert len(SDISTS) == 1


@pytest.mark.parametrize("wheel", WHEELS, ids=[w.name for w in WHEELS])
def test_wheel_installs_and_runs_on_its_interpreter(wheel, expected, tmp_path):
    python_tag, abi_tag, platforms = _wheel_tags(wheel)
    version = re.fullmatch(r"cp3(\d+)", python_tag).expand(r"3.\1")
    assert abi_tag == python_tag  # a version-specific build, not the stable ABI
    if sys.platform == "linux":
        assert all(p.startswith("manylinux") for p in platforms), platforms
    interpreter = _run(PYTHONS, "check", version).strip()
    inside = _inside(interpreter)
    venv = tmp_path / "venv"
    python = _fresh_venv(interpreter, venv, inside)
    _run(*inside, python, "-m", "pip", "install", "--quiet", "--no-index", "--no-deps", wheel)
    _check_installed(_usage(python, tmp_path, inside), expected, venv, version, inside)


def _check_metadata(text, license_text):
    metadata = email.message_from_string(text)
    assert metadata["Version"] == ostrel.__version__
    assert metadata["License-Expression"] == "BSD-3-Clause"
    assert metadata.get_all("License-File") == ["LICENSE"]
    assert license_text == LICENSE.read_text()
    # The package needs nothing at run time and publishes no install option: the
    # developer's tools are a dependency group, which no distribution carries.
    assert metadata.get_all("Requires-Dist") is None and metadata.get_all("Provides-Extra") is None


@pytest.mark.parametrize("wheel", WHEELS, ids=[w.name for w in WHEELS])
def test_wheel_metadata_carries_the_version_and_the_license(wheel):
    info = f"ostrel-{ostrel.__version__}.dist-info"
    with zipfile.ZipFile(wheel) as archive:
        _check_metadata(archive.read(f"{info}/METADATA").decode(), archive.read(f"{info}/licenses/LICENSE").decode())


def test_sdist_metadata_carries_the_version_and_the_license():
    (sdist,) = SDISTS
    top = f"ostrel-{ostrel.__version__}"
    with tarfile.open(sdist) as archive:
        _check_metadata(*(archive.extractfile(f"{top}/{name}").read().decode() for name in ("PKG-INFO", "LICENSE")))


def _documented(pattern):
    """What the README's paragraph on the wheels names, read across its line breaks."""
    return re.search(pattern, " ".join(README.read_text().split())).group(1)


def _glibc(version):
    return tuple(int(part) for part in version.split("."))


@pytest.mark.skipif(sys.platform != "linux" or platform.machine() != "x86_64",
                    reason="the README names the x86_64 tag")
@pytest.mark.parametrize("wheel", WHEELS, ids=[w.name for w in WHEELS])
def test_wheel_tag_and_glibc_are_those_the_readme_names(wheel):
    tags = _documented(r"On x86_64 that is `([^`]+)`").split(".")
    floor = _documented(r"needs from glibc is `GLIBC_([0-9.]+)`")
    assert sorted(_wheel_tags(wheel)[2]) == sorted(tags)
    assert AUDITWHEEL, "OSTREL_AUDITWHEEL is not set (`make dist-check` sets it)"
    shown = " ".join(_run(AUDITWHEEL, "show", wheel, env=dict(os.environ, COLUMNS="1000")).split())
    consistent = re.search(r'consistent with the following platform tag: "([^"]+)"', shown).group(1)
    assert consistent in tags, shown
    versions = re.search(r"libc\.so\.6 with versions \{([^}]*)\}", shown).group(1)
    needed = max(_glibc(v) for v in re.findall(r"'GLIBC_([0-9.]+)'", versions))
    assert needed == _glibc(floor), shown
    # The tag's own glibc version admits what the module needs.
    assert _glibc(re.fullmatch(r"manylinux_(\d+)_(\d+)_x86_64", consistent).expand(r"\1.\2")) >= needed


def test_sdist_holds_the_sources_and_nothing_built():
    (sdist,) = SDISTS
    with tarfile.open(sdist) as archive:
        names = {name.split("/", 1)[1] for name in archive.getnames() if "/" in name}
    for needed in ("pyproject.toml", "CMakeLists.txt", "README.md", "DEVELOPING.md", "LICENSE", "CHANGELOG.md",
                   "Makefile", "tools/pythons", "fuzz/fuzz_family.py", "native/module.cpp",
                   "src/ostrel/safety/family.pyi", "src/ostrel/py.typed", "SECURITY.md", "bench/RESULTS.md", "tests/conftest.py", "tests/programs/readme_usage.py"):
        assert needed in names, needed
    built = sorted(n for n in names if re.match(r"(\.venv|build/|dist/|\.ci/)", n) or n.endswith(".so"))
    assert built == []


def test_sdist_builds_from_source_and_runs(expected, tmp_path):
    (sdist,) = SDISTS
    venv = tmp_path / "venv"
    python = _fresh_venv(sys.executable, venv)
    _run(python, "-m", "pip", "install", "--quiet", sdist)
    version = "%d.%d" % sys.version_info[:2]
    _check_installed(_usage(python, tmp_path), expected, venv, version)
