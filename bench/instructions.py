"""Instructions per call of each benchmark case, as valgrind's callgrind counts
them, beside the case's limit and the two floors (bench/limits.c).

Run with `make bench-instructions` (valgrind must be installed). For each case
it counts, in fresh interpreters with PYTHONHASHSEED=0, a loop of the case's
statement over CALLS and over 2 * CALLS turns, for four callables: the native
function, the case's limit (a builtin that does only the case's irreducible
work), the identity of its own vectorcall type (the floor of `make bench`) and
the builtin identity of the limit's calling convention. Each figure is the
difference of the two counts divided by CALLS, so that start-up cancels: the
instructions of one turn of the loop, the call and what it does.

The native function is called through its own vectorcall type and the limit
through a builtin's, so the limit is compared with after the call-shape
adjustment: own-type floor minus builtin floor. The table's ratio is
native / (limit + adjustment), and "excess" is native - (limit + adjustment).

Before counting, every limit is checked to give the native function's outcome
for its case: equal results of the same types (new lists and tuples where the
native function makes them), or the same exception class, message and
traceback entries; and every limit of enforce is checked to stop answering
once the module's namespace changed after setup.
"""

import argparse
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile
import textwrap

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, BENCH_DIR)

import bench  # noqa: E402

# Case name: the limit in bench_limits. The limits of calls with a keyword are
# METH_FASTCALL | METH_KEYWORDS builtins, the others METH_O.
LIMITS = {
    "enforce, one name": "enforce_one_name",
    "enforce, three names": "enforce_name_list",
    "enforce, two allowed": "enforce_allowed",
    "enforce, 21 allowed": "enforce_allowed",
    "enforce, refused": "enforce_refused",
    "enforce, refused, two allowed": "enforce_allowed_refused",
    "enforce, missing": "enforce_missing",
    "enforce, by keyword": "enforce_by_keyword",
    "spec, bare string": "spec_string",
    "spec, three names": "spec_list",
    "link, string": "link_string",
    "link, dict": "link_dict",
}

KEYWORD_STATEMENTS = {bench.CALL_ALLOWED, bench.CALL_BY_KEYWORD, bench.REFUSED_CALL_ALLOWED}

NATIVE, LIMIT, FLOOR, BUILTIN_FLOOR = "native", "limit", "floor", "builtin floor"


def cases():
    return {case[0]: case for case in bench.CASES}


def callable_for(limits, case, who):
    name, function_name, statement = case[:3]
    if who == NATIVE:
        return getattr(bench.native, function_name)
    if who == LIMIT:
        return getattr(limits, LIMITS[name])
    if who == FLOOR:
        return limits.identity
    return limits.identity_fastcall if statement in KEYWORD_STATEMENTS else limits.identity_o


def loop_function(statement):
    """loop(f, arg, allowed, E, n) runs `statement` n times, with locals only."""
    source = ("def loop(f, arg, allowed, E, n):\n"
              "    for _ in range(n):\n" + textwrap.indent(statement, " " * 8))
    namespace = {}
    exec(compile(source, "<loop>", "exec"), namespace)
    return namespace["loop"]


# --- the check that each limit gives the native function's outcome -------------

def entries(traceback):
    found = []
    while traceback is not None:
        frame = traceback.tb_frame
        found.append((frame.f_code.co_name, frame.f_code.co_filename, traceback.tb_lineno,
                      frame.f_globals is vars(bench.native)))
        traceback = traceback.tb_next
    return found


def outcome(function, case):
    """What one call gives, in a form that compares equal for equal outcomes."""
    _, _, statement, arg, allowed, _ = case
    call = statement.replace("try:\n", "").split("\n")[0].strip()
    kw = {} if allowed is None else {"allowed": allowed}
    calls = {"f(arg)": lambda: function(arg), "f(arg, allowed=allowed)": lambda: function(arg, **kw),
             "f(kwargs=arg)": lambda: function(kwargs=arg)}[call]
    try:
        first = calls()
    except Exception as error:  # the outcome being compared
        return ("raised", type(error), str(error), error.args, entries(error.__traceback__)[1:])
    second = calls()
    items = tuple(type(item) for item in first) if isinstance(first, (list, tuple)) else ()
    fresh = first is not second if isinstance(first, (list, tuple)) else None
    return ("returned", type(first), first, items, fresh)


def check_limits(limits):
    differing = []
    for name, case in cases().items():
        expected = outcome(callable_for(limits, case, NATIVE), case)
        got = outcome(callable_for(limits, case, LIMIT), case)
        if got != expected:
            differing.append(f"  {name}: native {expected!r}\n  {'':{len(name)}}  limit  {got!r}")
    if differing:
        sys.exit("limits that do not give the native outcome:\n" + "\n".join(differing))
    check_namespace_test(limits)


OUTSIDE_CASE = ("raised", RuntimeError)


def check_namespace_test(limits):
    """The limits of enforce find the normaliser and SafetyError only while the
    namespace is as setup saw it: after a name is bound there and deleted
    again, each of them takes its case for another one."""
    namespace = vars(bench.native)
    probe = "_limits_probe"
    namespace[probe] = None
    del namespace[probe]
    try:
        answered = [name for name, case in cases().items() if LIMITS[name].startswith("enforce")
                    and outcome(callable_for(limits, case, LIMIT), case)[:2] != OUTSIDE_CASE]
    finally:
        bench.setup_limits(limits)
    if answered:
        sys.exit(f"limits that answer for a namespace changed after setup: {answered}")


# --- counting -------------------------------------------------------------------

CHILD = """\
import sys
sys.path[:0] = [{bench_dir!r}, {ext_dir!r}]
import bench, bench_limits, instructions
bench.setup_limits(bench_limits)
case = instructions.cases()[sys.argv[1]]
function = instructions.callable_for(bench_limits, case, sys.argv[2])
loop = instructions.loop_function(case[2])
loop(function, case[3], case[4], bench.SafetyError, int(sys.argv[3]))
"""


def count_instructions(valgrind, child, case_name, who, calls, out_dir):
    env = dict(os.environ, PYTHONHASHSEED="0", PYTHONDONTWRITEBYTECODE="1")
    out_file = os.path.join(out_dir, f"callgrind.{abs(hash((case_name, who, calls)))}")
    proc = subprocess.run(
        [valgrind, "--tool=callgrind", f"--callgrind-out-file={out_file}",
         sys.executable, child, case_name, who, str(calls)],
        capture_output=True, text=True, env=env)
    match = re.search(r"Collected : (\d+)", proc.stderr)
    if proc.returncode != 0 or match is None:
        sys.exit(f"callgrind failed for {case_name} / {who}:\n{proc.stderr[-3000:]}")
    os.unlink(out_file)
    return int(match[1])


def per_call(valgrind, child, case_name, who, calls, out_dir, pool):
    short = pool.submit(count_instructions, valgrind, child, case_name, who, calls, out_dir)
    long = pool.submit(count_instructions, valgrind, child, case_name, who, 2 * calls, out_dir)
    return lambda: (long.result() - short.result()) / calls


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--calls", type=int, default=20_000,
                        help="turns of the shorter loop (the longer has twice as many)")
    parser.add_argument("--jobs", type=int, default=3, help="callgrind runs at a time")
    parser.add_argument("--valgrind", default=os.environ.get("VALGRIND", "valgrind"))
    parser.add_argument("cases", nargs="*", help="case names (default: every case)")
    options = parser.parse_args()
    selected = options.cases or list(LIMITS)
    unknown = [name for name in selected if name not in LIMITS]
    if unknown:
        sys.exit(f"unknown cases: {unknown}; known: {list(LIMITS)}")

    with tempfile.TemporaryDirectory() as directory:
        limits = bench.load_limits(directory)
        check_limits(limits)
        child = os.path.join(directory, "child.py")
        with open(child, "w") as out:
            out.write(CHILD.format(bench_dir=BENCH_DIR, ext_dir=directory))
        with concurrent.futures.ThreadPoolExecutor(options.jobs) as pool:
            figures = {}
            floors = {}  # by statement: the floors do not depend on the arguments
            for name in selected:
                case = cases()[name]
                for who in (NATIVE, LIMIT):
                    figures[name, who] = per_call(options.valgrind, child, name, who,
                                                  options.calls, directory, pool)
                for who in (FLOOR, BUILTIN_FLOOR):
                    key = (case[2], who)
                    if key not in floors:
                        floors[key] = per_call(options.valgrind, child, name, who,
                                               options.calls, directory, pool)
                    figures[name, who] = floors[key]
            figures = {key: value() for key, value in figures.items()}

    print(f"Instructions per call (callgrind, Python {sys.version.split()[0]}, "
          f"{2 * options.calls:,} - {options.calls:,} turns, PYTHONHASHSEED=0)")
    print(f"  {'case':<29} {'native':>7} {'limit':>7} {'floor':>7} {'builtin':>7} "
          f"{'adjust':>6} {'excess':>7} {'ratio':>6}")
    for name in selected:
        native, limit, floor, builtin = (figures[name, who]
                                         for who in (NATIVE, LIMIT, FLOOR, BUILTIN_FLOOR))
        adjusted = limit + floor - builtin
        print(f"  {name:<29} {native:>7.0f} {limit:>7.0f} {floor:>7.0f} {builtin:>7.0f} "
              f"{floor - builtin:>6.0f} {native - adjusted:>7.0f} {native / adjusted:>6.2f}")
    print("  (floor: the identity of its own vectorcall type; builtin: the identity as a\n"
          "   builtin of the limit's convention; adjust = floor - builtin;\n"
          "   ratio = native / (limit + adjust); excess = native - (limit + adjust))")


if __name__ == "__main__":
    main()
