"""Runs the fuzz target fuzz/fuzz_family.py for a given time and reports
(`make fuzz` calls it with the fuzz venv's interpreter).

JOBS libFuzzer processes run side by side for SECONDS, each from the stored
corpus (fuzz/corpus), with its own seed and a work corpus of its own for what
it finds; with --cpus each is pinned to one CPU of the list. Every status line
is stamped with its time into WORK/progress.tsv. With --merge the inputs of
the work corpora that bring a feature the stored corpus lacks are then added
to it (`-merge=1`), so that the next run starts where this one ended; the
stored corpus is shared by the interpreters, and what one of them needs stays.
Findings (a divergence from the model, a sanitizer report, a timeout or
running out of memory) are the files that libFuzzer leaves in WORK/findings;
the run fails if there is one. At the end it prints the executions, the rate,
the edges of the module that were covered (of all instrumented ones), the CPU
time and the findings; with --coverage also the edges of each file of native/
that the stored corpus covers.

    campaign.py --seconds S [--jobs N] [--cpus 0,1,...] [--merge] [--coverage] [--work DIR]
"""

import argparse
import os
import re
import resource
import shutil
import subprocess
import sys
import threading
import time
from pathlib import Path

FUZZ = Path(__file__).resolve().parent
TARGET = FUZZ / "fuzz_family.py"
CORPUS = FUZZ / "corpus"
STATUS = re.compile(r"^#(\d+)\s+(\w+)\s+cov: (\d+) ft: (\d+) corp: (\d+)/\S+.*exec/s: (\d+)")
COUNTERS = re.compile(r"INFO: Loaded \d+ modules\s+\((\d+) inline 8-bit counters\)")
FINDING_KINDS = ("crash-", "leak-", "timeout-", "oom-")
LIBFUZZER_OPTIONS = [
    "-max_len=1024",  # a scenario reads a few hundred bytes at most
    "-timeout=60",
    "-rss_limit_mb=6144",
    "-detect_leaks=0",  # the interpreter keeps memory of its own between inputs
    "-print_final_stats=1",
]


def sanitizer_environment():
    """The environment of a target process: the interpreter is not
    instrumented, so the library that holds the sanitizers and libFuzzer is
    preloaded, and PYTHONMALLOC=malloc lets AddressSanitizer see objects.
    libFuzzer runs the target itself for a merge, through its #! line: the
    venv's interpreter comes first on PATH."""
    import atheris

    runtime = Path(atheris.__file__).resolve().parents[1] / "asan_with_fuzzer.so"
    if not runtime.exists():
        sys.exit(f"error: {runtime} is missing: atheris was installed without its sanitizer runtimes")
    return {
        **os.environ,
        "PATH": os.pathsep.join([str(Path(sys.executable).parent), os.environ.get("PATH", "")]),
        "LD_PRELOAD": str(runtime),
        "PYTHONMALLOC": "malloc",
        "ASAN_OPTIONS": "detect_leaks=0:abort_on_error=1:halt_on_error=1:quarantine_size_mb=64",
        "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1",
    }


class Job:
    """One libFuzzer process and what its output said."""

    def __init__(self, index, args, work, env, started):
        self.index = index
        self.corpus = work / f"corpus-{index}"
        self.corpus.mkdir(parents=True, exist_ok=True)
        self.log = work / f"job-{index}.log"
        self.started = started
        self.counters = None
        self.statuses = []  # (seconds since start, executions, edges, features, corpus size, exec/s)
        self.stats = {}
        command = [str(TARGET), *LIBFUZZER_OPTIONS,
                   f"-max_total_time={args.seconds}", f"-seed={args.seed + index}",
                   f"-artifact_prefix={work / 'findings'}/", str(self.corpus), str(CORPUS)]
        if args.cpus:
            command = ["taskset", "-c", args.cpus[index % len(args.cpus)], *command]
        # atheris prints an uncaught exception on stdout.
        self.process = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                        errors="replace")
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        with self.log.open("w") as log:
            for line in self.process.stdout:
                log.write(line)
                now = time.monotonic() - self.started
                if match := STATUS.match(line):
                    self.statuses.append((round(now, 1), *map(int, match.group(1, 3, 4, 5, 6))))
                elif match := COUNTERS.match(line):
                    self.counters = int(match[1])
                elif line.startswith("stat::"):
                    key, _, value = line[len("stat::"):].partition(":")
                    self.stats[key] = value.strip()

    def wait(self):
        code = self.process.wait()
        self.reader.join()
        return code


def run_target(work, name, *arguments):
    env = sanitizer_environment()
    done = subprocess.run([str(TARGET), *arguments, *LIBFUZZER_OPTIONS,
                           f"-artifact_prefix={work / 'findings'}/"],
                          env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          errors="replace")
    (work / f"{name}.log").write_text(done.stdout + done.stderr)
    return done


def merge(work):
    """Adds to the stored corpus the inputs of the work corpora that bring a
    feature it lacks; returns how many."""
    done = run_target(work, "merge", "-merge=1", str(CORPUS), *map(str, sorted(work.glob("corpus-*"))))
    found = re.search(r"MERGE-OUTER: (\d+) new files with", done.stderr)
    if done.returncode != 0 or not found:
        sys.exit(f"error: the merge failed (exit status {done.returncode}); see {work / 'merge.log'}")
    return int(found[1])


FUNCTION_COVERAGE = re.compile(r"^(?:UN)?COVERED_FUNC: hits: \d+ edges: (\d+)/(\d+) .* (\S+):\d+$")


def replay(work):
    """Runs the stored corpus once; returns the edges that it covers and
    {file of native/: [edges covered, edges]} from libFuzzer's listing."""
    done = run_target(work, "replay", "-runs=0", "-print_coverage=1", str(CORPUS))
    edges = re.findall(r"^#\d+\s+(?:INITED|DONE)\s+cov: (\d+)", done.stderr, re.M)
    if done.returncode != 0 or not edges:
        sys.exit(f"error: the stored corpus did not run (exit status {done.returncode}); "
                 f"see {work / 'replay.log'}")
    native = FUZZ.parent / "native"
    files = {}
    for line in done.stderr.splitlines():
        if (match := FUNCTION_COVERAGE.match(line)) and Path(match[3]).parent == native:
            counts = files.setdefault(Path(match[3]).name, [0, 0])
            counts[0] += int(match[1])
            counts[1] += int(match[2])
    return int(edges[-1]), files


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=int, required=True)
    parser.add_argument("--jobs", type=int, default=1)
    parser.add_argument("--cpus", type=lambda text: [c for c in text.split(",") if c], default=[],
                        help="comma-separated CPUs to pin the jobs to, one each in turn")
    parser.add_argument("--seed", type=int, default=int(time.time()) % 100_000)
    parser.add_argument("--merge", action="store_true", help="add what was found to fuzz/corpus")
    parser.add_argument("--coverage", action="store_true",
                        help="list the edges of each file of native/ that the stored corpus covers")
    parser.add_argument("--work", type=Path, default=FUZZ.parent / "build" / "fuzz")
    args = parser.parse_args()

    work = args.work.resolve()
    shutil.rmtree(work, ignore_errors=True)
    (work / "findings").mkdir(parents=True)
    CORPUS.mkdir(exist_ok=True)
    env = sanitizer_environment()
    print(f"fuzzing for {args.seconds} s with {args.jobs} job(s), seeds {args.seed}.., "
          f"from {len(list(CORPUS.iterdir()))} stored inputs; logs in {work}", flush=True)
    started = time.monotonic()
    # libFuzzer takes -max_total_time=0 for no limit: 0 seconds runs nothing.
    jobs = [Job(i, args, work, env, started) for i in range(args.jobs if args.seconds > 0 else 0)]
    codes = [job.wait() for job in jobs]
    elapsed = time.monotonic() - started

    with (work / "progress.tsv").open("w") as progress:
        progress.write("job\tseconds\texecutions\tedges\tfeatures\tcorpus\texec/s\n")
        for job in jobs:
            for status in job.statuses:
                progress.write("\t".join(map(str, (job.index, *status))) + "\n")
    executions = sum(int(job.stats.get("number_of_executed_units", 0)) for job in jobs)
    counters = next((job.counters for job in jobs if job.counters), None)
    first = [job.statuses[0][2] for job in jobs if job.statuses]
    last = [job.statuses[-1][2] for job in jobs if job.statuses]
    findings = sorted(p for p in (work / "findings").iterdir() if p.name.startswith(FINDING_KINDS))
    edges = f"{max(last)} (the best job)" if last else "?"
    files = {}
    if args.merge and not findings:
        added = merge(work)
        covered, files = replay(work)
        edges = f"{covered} (the stored corpus, now {len(list(CORPUS.iterdir()))} inputs, {added} new)"
    elif args.coverage:
        covered, files = replay(work)
        edges = f"{covered} (the stored corpus)"
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    print(f"executions: {executions} in {elapsed:.0f} s ({executions / max(elapsed, 1):.0f}/s over "
          f"{args.jobs} job(s))")
    print(f"edges: {min(first) if first else '?'} at the start, {edges} at the end, "
          f"of {counters or '?'} instrumented")
    print(f"cpu: {usage.ru_utime + usage.ru_stime:.0f} s")
    print(f"findings: {len(findings)}")
    for path in findings:
        print(f"  {path}: {path.read_bytes().hex()}")
    if args.coverage:
        total = [sum(c[0] for c in files.values()), sum(c[1] for c in files.values())]
        print("edges of native/ covered by the stored corpus, by file:")
        for name, (covered, edges) in sorted(files.items()) + [("total", total)]:
            print(f"  {name:24} {covered:5}/{edges:<5} {100 * covered / max(edges, 1):5.1f}%")
    for job, code in zip(jobs, codes):
        if code != 0:
            print(f"job {job.index} exited {code}; its output: {job.log}")
            text = job.log.read_text(errors="replace")
            start = [i for i in (text.find("==ERROR"), text.find(" === Uncaught")) if i >= 0]
            print(text[min(start) if start else -6000:][:6000])
    if findings or any(codes):
        sys.exit(1)


if __name__ == "__main__":
    main()
