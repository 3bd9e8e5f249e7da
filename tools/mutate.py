"""Mutation run over the module's C++ sources: how many small faults does the
test suite notice?

Generates the mutants of every native/*.cpp and native/*.hpp with
universalmutator's `mutate`, takes a sample of them with a fixed seed, and runs
the test suite against each one that compiles. A mutant is killed when the
suite fails (pytest -x stops at the first failing test) or runs past the
timeout; it survives when the whole suite passes. With valgrind installed, a
survivor of the suite is also run under memcheck in the embedding program of
tests/test_reinit.py, and killed when memcheck blames the module (memory errors,
blocks definitely lost from it: tools/memcheck_report.py). Prints the mutation
score and the diff of every survivor.

Each worker has its own copy of the project (sources, tests, package) taken
at the start, so that editing the work tree during a run changes nothing in
it, with a configured Ninja build and its own venv whose site-packages hold
the package with that build's extension; every other package comes from this
venv through a .pth file. So a mutant costs one incremental build, and also
the fresh interpreters the tests start (python -I) load the mutated extension.

Run from the project root with the venv that has universalmutator and the
test dependencies: `make mutate` (MUTATE_ARGS='--sample 20 --jobs 1').
"""

import argparse
import concurrent.futures
import difflib
import os
import random
import re
import shutil
import subprocess
import sys
import sysconfig
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
NATIVE = ROOT / "native"
BIN = Path(sys.executable).parent

# Test files that start other processes go last, so that most mutants are
# killed by the quick in-process tests first.
STARTS_PROCESSES = re.compile(r"run_python|subprocess|cmake_build|sys\.executable")


@dataclass
class Mutant:
    number: int
    source: Path  # the file of native/ it changes
    path: Path  # the mutated copy
    original: str = ""  # the source's text when the run started
    outcome: str = ""  # killed, survived, timeout, not compiled
    detail: str = ""
    seconds: float = 0.0

    @property
    def diff(self):
        before = self.original.splitlines(keepends=True)
        after = self.path.read_text().splitlines(keepends=True)
        name = f"native/{self.source.name}"
        return "".join(difflib.unified_diff(before, after, name, name, n=1))

    @property
    def line(self):
        found = re.search(r"^@@ -(\d+)", self.diff, re.M)
        return int(found[1]) + 1 if found else 0


def sources():
    return sorted([*NATIVE.glob("*.cpp"), *NATIVE.glob("*.hpp")])


def generate(work):
    """All mutants of every source, in a stable order."""
    found = []
    for source in sources():
        target = work / "mutants" / source.name
        stamp = target / ".source"
        if not stamp.exists() or stamp.read_text() != source.read_text():
            shutil.rmtree(target, ignore_errors=True)
            target.mkdir(parents=True)
            subprocess.run(
                [str(BIN / "mutate"), str(source), "cpp", "--mutantDir", str(target), "--noCheck"],
                check=True, capture_output=True, text=True, cwd=target,
            )
            stamp.write_text(source.read_text())
        pattern = re.compile(rf"^{re.escape(source.stem)}\.mutant\.(\d+){re.escape(source.suffix)}$")
        numbered = [(int(m[1]), p) for p in target.iterdir() if (m := pattern.match(p.name))]
        found += [(source, path) for _, path in sorted(numbered)]
    return found


# Tests of the packaging and the interpreter workflow: they read the installed
# distribution's metadata and the Makefile, which a worker's copy does not
# have, and no mutant of native/ changes what they check.
WORKFLOW_TESTS = {"test_supported_versions.py", "test_dist.py"}


def ordered_test_files(tests):
    files = sorted(f for f in tests.glob("test_*.py") if f.name not in WORKFLOW_TESTS)
    quick = [f for f in files if not STARTS_PROCESSES.search(f.read_text())]
    return quick + [f for f in files if f not in quick]


@dataclass
class Worker:
    root: Path
    tree: Path = field(init=False)
    build: Path = field(init=False)
    venv: Path = field(init=False)

    def __post_init__(self):
        self.tree = self.root / "tree"
        self.build = self.root / "build"
        self.venv = self.root / "venv"

    @property
    def python(self):
        return self.venv / "bin" / "python"

    @property
    def installed(self):
        site = Path(subprocess.run(
            [str(self.python), "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
            check=True, capture_output=True, text=True).stdout.strip())
        return site / "ostrel" / "safety"

    def set_up(self):
        shutil.rmtree(self.root, ignore_errors=True)
        self.tree.mkdir(parents=True)
        # The suite also reads the documents, the bench's cases and the
        # fuzzer's stored inputs.
        for name in ("CMakeLists.txt", "pyproject.toml", "README.md", "DEVELOPING.md", "CHANGELOG.md", "LICENSE"):
            shutil.copy2(ROOT / name, self.tree)
        skip = shutil.ignore_patterns("__pycache__", ".hypothesis")
        for name in ("native", "tests", "src", "bench", "tools", "fuzz"):
            shutil.copytree(ROOT / name, self.tree / name, ignore=skip)
        subprocess.run(
            [str(BIN / "cmake"), "-S", str(self.tree), "-B", str(self.build), "-G", "Ninja",
             f"-DCMAKE_MAKE_PROGRAM={BIN / 'ninja'}", "-DCMAKE_BUILD_TYPE=Release",
             f"-DPython_EXECUTABLE={sys.executable}"],
            check=True, capture_output=True, text=True)
        subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(self.venv)],
                       check=True, capture_output=True, text=True)
        site = self.installed.parent.parent
        (site / "mutate-deps.pth").write_text(sysconfig.get_paths()["purelib"] + "\n")
        shutil.copytree(self.tree / "src" / "ostrel", site / "ostrel")
        for tool in ("cmake", "ninja"):
            (self.venv / "bin" / tool).symlink_to(BIN / tool)
        if not self.compile():
            raise SystemExit(f"the unchanged sources do not build in {self.build}")

    def compile(self):
        done = subprocess.run([str(BIN / "ninja"), "-C", str(self.build), "-j", "1"],
                              capture_output=True, text=True)
        if done.returncode != 0:
            return False
        (built,) = self.build.glob("family*.so")
        shutil.copy2(built, self.installed / built.name)
        return True

    def run_suite(self, timeout):
        """(passed, detail); a run past `timeout` counts as failed."""
        shutil.rmtree(self.root / ".hypothesis", ignore_errors=True)
        command = [str(self.python), "-m", "pytest", "-x", "-q", "-p", "no:cacheprovider",
                   "--hypothesis-profile=instrumented", "--tb=no", "-o", "console_output_style=classic",
                   *map(str, ordered_test_files(self.tree / "tests"))]
        try:
            done = subprocess.run(command, cwd=self.root, capture_output=True, text=True,
                                  timeout=timeout)
        except subprocess.TimeoutExpired:
            return False, f"timeout after {timeout:.0f} s"
        failed = re.findall(r"^(?:FAILED|ERROR) (?:\S*/)?(tests/\S+)", done.stdout, re.M)
        if done.returncode == 0:
            return True, ""
        return False, failed[0] if failed else f"pytest exited {done.returncode}"

    def set_up_memcheck(self):
        embed = self.root / "embed"
        subprocess.run(
            [str(BIN / "cmake"), "-S", str(self.tree / "native" / "embed_tests"), "-B", str(embed),
             "-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={BIN / 'ninja'}", "-DCMAKE_BUILD_TYPE=Release",
             f"-DPython_EXECUTABLE={self.python}"],
            check=True, capture_output=True, text=True)
        subprocess.run([str(BIN / "cmake"), "--build", str(embed)], check=True,
                       capture_output=True, text=True)

    def run_memcheck(self, timeout):
        """(passed, detail) of the embedding program under memcheck."""
        report = self.root / "memcheck.xml"
        report.unlink(missing_ok=True)
        command = ["valgrind", "--leak-check=full", "--show-leak-kinds=definite",
                   "--errors-for-leak-kinds=none", f"--suppressions={ROOT / 'tools' / 'valgrind.supp'}",
                   "--num-callers=40", "--xml=yes", f"--xml-file={report}",
                   str(self.root / "embed" / "reinit_test"), str(self.python)]
        try:
            ran = subprocess.run(command, capture_output=True, text=True, timeout=timeout,
                                 env={**os.environ, "PYTHONMALLOC": "malloc"})
        except subprocess.TimeoutExpired:
            return False, f"timeout after {timeout:.0f} s under memcheck"
        (built,) = self.build.glob("family*.so")
        judged = subprocess.run(
            [sys.executable, str(ROOT / "tools" / "memcheck_report.py"), str(report),
             "--module", str(self.installed / built.name)], capture_output=True, text=True)
        if judged.returncode != 0:
            lines = judged.stdout.strip().splitlines()
            return False, "memcheck: " + "; ".join(lines[-3:-1] if len(lines) > 2 else lines)
        if ran.returncode != 0:
            return False, f"embedding program exited {ran.returncode} under memcheck"
        return True, ""

    def try_mutant(self, mutant, timeout, memcheck=False):
        start = time.monotonic()
        target = self.tree / "native" / mutant.source.name
        try:
            shutil.copyfile(mutant.path, target)
            if not self.compile():
                mutant.outcome = "not compiled"
            else:
                passed, mutant.detail = self.run_suite(timeout)
                if passed and memcheck:
                    passed, mutant.detail = self.run_memcheck(timeout)
                mutant.outcome = "survived" if passed else (
                    "timeout" if mutant.detail.startswith("timeout") else "killed")
        finally:
            target.write_text(mutant.original)
        mutant.seconds = time.monotonic() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sample", type=int, default=160, help="mutants to try (default 160)")
    parser.add_argument("--seed", type=int, default=13, help="seed of the sample (default 13)")
    parser.add_argument("--jobs", type=int, default=2, help="mutants tried at once (default 2)")
    parser.add_argument("--work", type=Path, default=ROOT / "build" / "mutate")
    parser.add_argument("--only", type=lambda text: {int(n) for n in text.split(",")},
                        help="try only these numbers of the sample, e.g. 33,60")
    args = parser.parse_args()

    args.work.mkdir(parents=True, exist_ok=True)
    every = generate(args.work)
    chosen = random.Random(args.seed).sample(every, min(args.sample, len(every)))
    mutants = [Mutant(i + 1, s, p, s.read_text()) for i, (s, p) in enumerate(chosen)]
    if args.only:
        mutants = [m for m in mutants if m.number in args.only]
    print(f"{len(every)} mutants of {len(sources())} files; trying {len(mutants)} (seed {args.seed})")

    workers = [Worker(args.work / f"worker{i}") for i in range(max(1, args.jobs))]
    memcheck = shutil.which("valgrind") is not None
    with concurrent.futures.ThreadPoolExecutor(len(workers)) as pool:
        list(pool.map(Worker.set_up, workers))
        if memcheck:
            list(pool.map(Worker.set_up_memcheck, workers))
    if not memcheck:
        print("valgrind is not installed: survivors are not run under memcheck")
    start = time.monotonic()
    passed, detail = workers[0].run_suite(timeout=3600)
    baseline = time.monotonic() - start
    if not passed:
        raise SystemExit(f"the suite fails on the unchanged sources: {detail}")
    timeout = 3 * baseline + 60
    print(f"unchanged sources: suite passes in {baseline:.0f} s; timeout per mutant {timeout:.0f} s")

    lock = threading.Lock()
    pending = list(reversed(mutants))

    def work(worker):
        while True:
            with lock:
                if not pending:
                    return
                mutant = pending.pop()
            worker.try_mutant(mutant, timeout, memcheck)
            with lock:
                print(f"[{mutant.number:3}/{len(mutants)}] {mutant.source.name}:{mutant.line} "
                      f"{mutant.outcome} {mutant.detail} ({mutant.seconds:.0f} s)", flush=True)

    with concurrent.futures.ThreadPoolExecutor(len(workers)) as pool:
        list(pool.map(work, workers))

    survivors = [m for m in mutants if m.outcome == "survived"]
    counted = [m for m in mutants if m.outcome != "not compiled"]
    print()
    for mutant in survivors:
        print(f"--- survivor {mutant.number} ({mutant.path.name})")
        print(mutant.diff)
    killed = len(counted) - len(survivors)
    score = 100.0 * killed / len(counted) if counted else 0.0
    print(f"mutation score: {killed}/{len(counted)} killed ({score:.1f}%); "
          f"{len(survivors)} survived, {len(mutants) - len(counted)} did not compile "
          f"and do not count; {time.monotonic() - start:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
