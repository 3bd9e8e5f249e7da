#!/usr/bin/env python3
"""Coverage-guided fuzzing of ostrel.safety.family: the libFuzzer target that
fuzz/campaign.py (`make fuzz`) runs through atheris.

Each input's bytes are the random choices of one hostile scenario of one to
four calls (tests/hostile.py: WideBuilder, reading them through ByteRandom),
so that libFuzzer's mutations steer which objects, hooks, call roads, texts,
namespace and builtins changes and failing allocations it makes, and the
threads (of stacks from 32 KiB to 8 MiB) that it runs calls and loops on. The scenario
runs against the module and then, built afresh, against the plain-Python
model: each call's result or exception type and message, the module's
traceback entries, the hooks that ran in order and the state left behind must
agree (a call under failing allocations may also run out of memory). A
disagreement raises Divergence, which atheris reports as a crash; a sanitizer
report ends the process the same way; libFuzzer keeps the input. From 3.12 a
second, failing watcher of the module's namespace is registered first.

Only the module is instrumented (clang's sanitizer coverage of the fuzz
build): the Python code is not, so the edges that libFuzzer counts are the
module's own. The interpreter is not instrumented either, so the process runs
with atheris's asan_with_fuzzer.so preloaded (AddressSanitizer, UBSan and
libFuzzer in one library) and PYTHONMALLOC=malloc, so that the sanitizer sees
the objects' memory too.

    fuzz_family.py [libFuzzer options] [CORPUS_DIR...]
"""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

import atheris  # noqa: E402
import hostile  # noqa: E402

hostile.watch_namespace_too()


def test_one_input(data):
    hostile.compare_input(bytes(data))


if __name__ == "__main__":
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()
