"""What importing ostrel.safety.family costs, beside an empty C extension module
imported the same way: in instructions (callgrind) and in pinned, interleaved
wall time.

Both modules lie in one folder: a copy of the installed package (`ostrel`,
with its bytecode) in a temporary directory, to whose `ostrel/safety` the
bench adds `empty`, a multi-phase C extension module with no content (the
native module is multi-phase too), built with the interpreter's compiler and
flags as bench/limits.c is. The two imports then meet the same finder, with
the same folder listing cached.

Every run is a fresh interpreter (PYTHONHASHSEED=0, no bytecode written) that
runs one prelude and then one import. The prelude does what the native
module's import needs done but is not its own work: it imports typing and
ostrel.safety.errors (the module binds names from both), which also lists
`ostrel/safety` into its finder's cache (and every folder of PYTHONPATH into
theirs), and a second C extension module from another folder, so that the
measured import is not the process's first load of one. A run ends with
os._exit, so that no teardown is counted.

Instructions: callgrind counts only inside the warming module's `call`
(--toggle-collect), which runs the import: `__import__(name)` and nothing
else. Time: fresh interpreters pinned with taskset to one CPU (`--cpu`),
the native module's import and the empty one's taking turns, `--runs` of
each; each process times its own import with perf_counter_ns. The medians
are shown, and their ratio.

Run with `make bench-instructions` (after the per-call table) or alone:
  .venv-3.12/bin/python bench/import_cost.py [--runs 201] [--cpu N]
`--module FILE` measures FILE in place of the installed module (an unstripped
build, for callgrind_annotate), and `--keep DIR` keeps the callgrind files
(DIR/callgrind.family, DIR/callgrind.empty).
"""

import argparse
import concurrent.futures
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, BENCH_DIR)

import bench  # noqa: E402

NATIVE = "ostrel.safety.family"
EMPTY = "ostrel.safety.empty"
WARM = "import_cost_warm"
GOAL = 1.25

EMPTY_EXTENSION = """\
#include <Python.h>
static PyModuleDef_Slot slots[] = {{0, NULL}};
static struct PyModuleDef def = {PyModuleDef_HEAD_INIT, "empty", NULL, 0, NULL, slots};
PyMODINIT_FUNC PyInit_empty(void) { return PyModuleDef_Init(&def); }
"""

# The warming module, whose one function runs the measured import: callgrind
# counts only inside that function.
COUNTED_FUNCTION = "import_cost_counted_call"
WARM_EXTENSION = f"""\
#include <Python.h>
/* call(f, arg): f(arg) */
static PyObject* {COUNTED_FUNCTION}(PyObject* self, PyObject* const* args, Py_ssize_t n) {{
    (void)self;
    if (n != 2) {{ PyErr_SetString(PyExc_TypeError, "call(f, arg)"); return NULL; }}
    return PyObject_CallOneArg(args[0], args[1]);
}}
static PyMethodDef methods[] = {{
    {{"call", (PyCFunction)(void (*)(void)){COUNTED_FUNCTION}, METH_FASTCALL, NULL}},
    {{NULL, NULL, 0, NULL}},
}};
static PyModuleDef_Slot slots[] = {{{{0, NULL}}}};
static struct PyModuleDef def = {{PyModuleDef_HEAD_INIT, "{WARM}", NULL, 0, methods, slots}};
PyMODINIT_FUNC PyInit_{WARM}(void) {{ return PyModuleDef_Init(&def); }}
"""

# argv: the module to import, and "1" to print the import's time in ns.
CHILD = f"""\
import os, sys, time
import typing, ostrel.safety, ostrel.safety.errors, {WARM}
name = sys.argv[1]
start = time.perf_counter_ns()
{WARM}.call(__import__, name)
end = time.perf_counter_ns()
if sys.argv[2] == "1":
    sys.stdout.write(str(end - start))
    sys.stdout.flush()
os._exit(0)
"""


def build(directory, name, source_text):
    source = os.path.join(directory, f"{name}.c")
    with open(source, "w") as out:
        out.write(source_text)
    return bench.build_extension(source, directory, name)


class Tree:
    """The package tree the runs import from (in `directory`), with `empty`
    beside the native module (or `module_file` in its place), the warming
    module in a folder of its own, and the child script."""

    def __init__(self, directory, module_file=None):
        import ostrel
        import ostrel.safety.family as native

        self.root = os.path.join(directory, "tree")
        shutil.copytree(os.path.dirname(ostrel.__file__), os.path.join(self.root, "ostrel"))
        safety = os.path.join(self.root, "ostrel", "safety")
        if module_file is not None:
            shutil.copy2(module_file, os.path.join(safety, os.path.basename(native.__file__)))
        build_dir = os.path.join(directory, "empty-build")
        os.makedirs(build_dir)
        built = build(build_dir, "empty", EMPTY_EXTENSION)
        shutil.copy2(built, os.path.join(safety, os.path.basename(built)))
        self.warm = os.path.join(directory, "warm")
        os.makedirs(self.warm)
        build(self.warm, WARM, WARM_EXTENSION)
        self.child = os.path.join(directory, "child.py")
        with open(self.child, "w") as out:
            out.write(CHILD)
        self.check()

    def environment(self, *more_paths):
        env = {key: value for key, value in os.environ.items() if not key.startswith("PYTHON")}
        env.update(PYTHONPATH=os.pathsep.join([self.root, self.warm, *more_paths]),
                   PYTHONHASHSEED="0", PYTHONDONTWRITEBYTECODE="1")
        return env

    def check(self):
        """Both modules load from the same folder of the copied tree."""
        script = (f"import {NATIVE}, {EMPTY}, os; "
                  f"print(os.path.dirname({NATIVE}.__file__), os.path.dirname({EMPTY}.__file__))")
        proc = subprocess.run([sys.executable, "-c", script], env=self.environment(),
                              capture_output=True, text=True, check=True)
        native_dir, empty_dir = proc.stdout.split()
        if native_dir != empty_dir or native_dir != os.path.join(self.root, "ostrel", "safety"):
            sys.exit(f"the modules are not loaded from one folder of the copied tree: {proc.stdout}")
        for name in (NATIVE, EMPTY):
            subprocess.run([sys.executable, self.child, name, "0"], env=self.environment(), check=True)


def count(valgrind, tree, name, out_file):
    """Instructions of one import, counted inside the warming module's call."""
    proc = subprocess.run(
        [valgrind, "--tool=callgrind", f"--toggle-collect={COUNTED_FUNCTION}",
         f"--callgrind-out-file={out_file}", sys.executable, tree.child, name, "0"],
        capture_output=True, text=True, env=tree.environment())
    match = re.search(r"Collected : (\d+)", proc.stderr)
    if proc.returncode != 0 or match is None:
        sys.exit(f"callgrind failed for {name}:\n{proc.stderr[-3000:]}")
    return int(match[1])


def instructions(valgrind, tree, out_dir):
    """Instructions of the import of each module, by name."""
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        runs = {name: pool.submit(count, valgrind, tree, name,
                                  os.path.join(out_dir, f"callgrind.{name.rsplit('.', 1)[1]}"))
                for name in (NATIVE, EMPTY)}
    return {name: run.result() for name, run in runs.items()}


def timed(tree, imports, runs, cpu):
    """Nanoseconds of each import in `imports` (label: (module, extra path)),
    `runs` fresh interpreters each, pinned to `cpu`, taking turns (the order
    of each turn rotates). Returns {label: [ns, ...]}."""
    samples = {label: [] for label in imports}
    labels = list(imports)
    # taskset where it is installed, else the same affinity set in the child
    pin = ["taskset", "-c", str(cpu)] if shutil.which("taskset") else []
    pin_child = None if pin else (lambda: os.sched_setaffinity(0, {cpu}))
    for turn in range(runs):
        shift = turn % len(labels)
        for label in labels[shift:] + labels[:shift]:
            name, *more_paths = imports[label]
            proc = subprocess.run([*pin, sys.executable, tree.child, name, "1"],
                                  capture_output=True, text=True, check=True,
                                  env=tree.environment(*more_paths), preexec_fn=pin_child)
            samples[label].append(int(proc.stdout))
    return samples


def default_cpu():
    return max(os.sched_getaffinity(0))


def goal_text(ratio):
    return f"<= {GOAL:g} {'met' if ratio <= GOAL else 'NOT MET'}"


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--valgrind", default=os.environ.get("VALGRIND", "valgrind"))
    parser.add_argument("--runs", type=int, default=201, help="timed interpreters per module")
    parser.add_argument("--cpu", type=int, default=None,
                        help="the CPU of the timed runs (default: the last one this process may use)")
    parser.add_argument("--module", default=None, help="a build to measure in place of the installed one")
    parser.add_argument("--keep", default=None, help="a folder to keep the callgrind files in")
    parser.add_argument("--no-time", action="store_true", help="count instructions only")
    parser.add_argument("--no-count", action="store_true", help="time only")
    options = parser.parse_args()
    cpu = options.cpu if options.cpu is not None else default_cpu()
    version = sys.version.split()[0]

    with tempfile.TemporaryDirectory() as directory:
        tree = Tree(directory, options.module)
        if not options.no_count:
            out_dir = options.keep if options.keep is not None else directory
            os.makedirs(out_dir, exist_ok=True)
            counted = instructions(options.valgrind, tree, out_dir)
            native, empty = counted[NATIVE], counted[EMPTY]
            print(f"import: {native:,} instructions, empty extension {empty:,}, "
                  f"ratio {native / empty:.2f} {goal_text(native / empty)} "
                  f"(callgrind, Python {version})")
        if not options.no_time:
            samples = timed(tree, {NATIVE: (NATIVE,), EMPTY: (EMPTY,)}, options.runs, cpu)
            native_us = statistics.median(samples[NATIVE]) / 1000
            empty_us = statistics.median(samples[EMPTY]) / 1000
            print(f"import: {native_us:.1f} us, empty extension {empty_us:.1f} us, "
                  f"ratio {native_us / empty_us:.2f} {goal_text(native_us / empty_us)} "
                  f"(medians of {options.runs} fresh interpreters each, taking turns on CPU {cpu}, "
                  f"Python {version})")


if __name__ == "__main__":
    main()
