"""The compiled module loads without the C++ runtime: the dynamic linker has
nothing to map for it but the C library (the interpreter provides the rest).

Read with the platform's own tool, readelf, from the installed file.
"""

import os
import re
import shutil
import subprocess

import pytest

from ostrel.safety import family

READELF = shutil.which("readelf")
pytestmark = [
    pytest.mark.subprocess,
    pytest.mark.skipif(READELF is None, reason="readelf is not installed"),
]

# A sanitizer build (make sanitize) links the sanitizer runtimes as well; they
# are allowed only when this process runs with them preloaded.
SANITIZER_RUNTIME = re.compile(r"lib(asan|ubsan)\.so(\.\d+)*$")


def readelf(*options):
    proc = subprocess.run([READELF, "-W", *options, family.__file__],
                          capture_output=True, text=True, timeout=60, check=True)
    return proc.stdout


def needed_libraries():
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", readelf("-d"))


def undefined_symbols():
    """(name, version) of every undefined dynamic symbol."""
    symbols = []
    for line in readelf("--dyn-syms").splitlines():
        fields = line.split()
        # Num: Value Size Type Bind Vis Ndx Name
        if len(fields) >= 8 and fields[6] == "UND":
            name, _, version = fields[7].partition("@")
            symbols.append((name, version.lstrip("@")))
    return symbols


def test_only_the_c_library_is_needed():
    needed = needed_libraries()
    assert needed, "readelf found no NEEDED entries at all"
    preloaded = os.environ.get("LD_PRELOAD", "")
    extra = [lib for lib in needed
             if lib != "libc.so.6" and not (SANITIZER_RUNTIME.match(lib) and lib.split(".so")[0] in preloaded)]
    assert extra == [], f"libraries beyond libc: {extra} (all: {needed})"


def test_no_symbol_comes_from_the_cxx_runtime():
    symbols = undefined_symbols()
    assert symbols, "readelf found no undefined symbols at all"
    cxx = [f"{name}@{version}" for name, version in symbols
           if version.startswith(("GLIBCXX", "CXXABI")) or name.startswith(("_Z", "__gxx_"))
           or (name.startswith("__cxa_") and name != "__cxa_finalize")]
    assert cxx == []
