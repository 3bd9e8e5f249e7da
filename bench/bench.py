"""Times ostrel.safety.family against its plain-Python equivalent, checks that
a million native calls leave memory where it was, and compares import times.

Run with `make bench`. Timings are interleaved (native, Python and the floor
call take turns within every repeat) and the median of the repeats is shown.
The floor is a call of a one-argument builtin, `len(())`, made the same way.
"""

import argparse
import gc
import os
import platform
import re
import statistics
import subprocess
import sys
import timeit

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, BENCH_DIR)

import reference  # noqa: E402
from ostrel.safety import family as native  # noqa: E402
from ostrel.safety.errors import SafetyError  # noqa: E402

CALL = "f(arg)"
CALL_ALLOWED = "f(arg, allowed=allowed)"
CALL_BY_KEYWORD = "f(kwargs=arg)"
REFUSED_CALL = """\
try:
    f(arg)
except E:
    pass
"""

# name, function, statement, argument, explicit allow-list, whether it raises
CASES = [
    ("enforce, one name", "enforce_allowed_family", CALL,
     {"family": " Gaussian "}, None, False),
    ("enforce, three names", "enforce_allowed_family", CALL,
     {"family": ["Poisson", " gamma", "T "]}, None, False),
    ("enforce, two allowed", "enforce_allowed_family", CALL_ALLOWED,
     {"family": "Poisson"}, ["poisson", "Binomial"], False),
    ("enforce, refused", "enforce_allowed_family", REFUSED_CALL,
     {"family": "cauchy"}, None, True),
    ("enforce, missing", "enforce_allowed_family", REFUSED_CALL,
     {"link": "log"}, None, True),
    ("enforce, by keyword", "enforce_allowed_family", CALL_BY_KEYWORD,
     {"family": "gaussian"}, None, False),
    ("spec, bare string", "_normalize_family_spec", CALL, " Gaussian", None, False),
    ("spec, three names", "_normalize_family_spec", CALL,
     ["Gaussian ", "poisson", " T"], None, False),
    ("link, string", "_normalize_link_value", CALL, "NegLog ", None, False),
    ("link, dict", "_normalize_link_value", CALL, {"model": "neglog"}, None, False),
]

# Case name: (most native / Python, most native / floor); None where no goal is set.
GOALS = {
    "enforce, one name": (0.05, 6),
    "enforce, three names": (0.06, 8),
    "enforce, two allowed": (0.25, None),
    "enforce, refused": (0.25, None),
    "spec, bare string": (0.30, 3),
    "link, dict": (0.30, 3),
}


def outcome(function, arg, allowed):
    kw = {} if allowed is None else {"allowed": allowed}
    try:
        return ("ok", function(arg, **kw))
    except SafetyError as error:
        return ("SafetyError", str(error))


def make_timer(statement, function, arg, allowed):
    namespace = {"f": function, "arg": arg, "allowed": allowed, "E": SafetyError}
    return timeit.Timer(statement, globals=namespace)


def interleaved_ns(timers, repeat, target_seconds=0.02):
    """Median ns per call of each timer; every repeat runs each timer once."""
    numbers = []
    for timer in timers:
        number, elapsed = timer.autorange()
        numbers.append(max(1000, int(number * target_seconds / max(elapsed, 1e-9))))
    samples = [[] for _ in timers]
    for _ in range(repeat):
        for timer, number, sample in zip(timers, numbers, samples):
            sample.append(timer.timeit(number) / number * 1e9)
    return [statistics.median(sample) for sample in samples]


def goal_text(value, goal):
    if goal is None:
        return ""
    return f"<= {goal:g} {'met' if value <= goal else 'NOT MET'}"


def timing_table(repeat):
    print(f"Timing (median of {repeat} interleaved repeats, ns per call)")
    header = (f"  {'case':<22} {'native':>8} {'python':>8} {'floor':>7} "
              f"{'nat/py':>7} {'goal':<13} {'nat/floor':>9} {'goal':<10}")
    print(header)
    floor_timer = make_timer(CALL, len, (), None)
    for name, function_name, statement, arg, allowed, _ in CASES:
        fast = getattr(native, function_name)
        slow = getattr(reference, function_name)
        same = outcome(fast, arg, allowed) == outcome(slow, arg, allowed)
        native_ns, python_ns, floor_ns = interleaved_ns(
            [make_timer(statement, fast, arg, allowed),
             make_timer(statement, slow, arg, allowed),
             floor_timer],
            repeat)
        to_python = native_ns / python_ns
        to_floor = native_ns / floor_ns
        python_goal, floor_goal = GOALS.get(name, (None, None))
        note = "" if same else "  (results differ!)"
        print(f"  {name:<22} {native_ns:>8.1f} {python_ns:>8.1f} {floor_ns:>7.1f} "
              f"{to_python:>7.3f} {goal_text(to_python, python_goal):<13} "
              f"{to_floor:>9.2f} {goal_text(to_floor, floor_goal):<10}{note}")


def peak_rss_bytes():
    with open("/proc/self/status") as status:
        match = re.search(r"^VmHWM:\s+(\d+) kB", status.read(), re.M)
    return int(match[1]) * 1024


def run_calls(function, arg, allowed, raises, calls):
    if allowed is not None:
        for _ in range(calls):
            function(arg, allowed=allowed)
    elif raises:
        for _ in range(calls):
            try:
                function(arg)
            except SafetyError:
                pass
    else:
        for _ in range(calls):
            function(arg)


def memory_table(calls, window):
    print(f"\nMemory ({calls:,} native calls per case; growth from the end of the first "
          f"{window:,} calls to the end of the last {window:,})")
    print(f"  {'case':<22} {'peak RSS':>10} {'blocks':>8} {'refcounts':>10}")
    default_allowed = native.enforce_allowed_family.__kwdefaults__["allowed"]
    namespace_values = list(vars(native).values())
    for name, function_name, _, arg, allowed, raises in CASES:
        function = getattr(native, function_name)
        watched = [arg, allowed, default_allowed, SafetyError, *namespace_values]
        if isinstance(arg, dict):
            watched += arg.values()
        watched = [obj for obj in watched if obj is not None]  # None's count moves anyway
        run_calls(function, arg, allowed, raises, window)
        gc.collect()
        refs_before = [sys.getrefcount(obj) for obj in watched]
        rss_before = peak_rss_bytes()
        blocks_before = sys.getallocatedblocks()
        run_calls(function, arg, allowed, raises, calls - window)
        gc.collect()
        blocks_delta = sys.getallocatedblocks() - blocks_before
        rss_delta = peak_rss_bytes() - rss_before
        refs_delta = sum(sys.getrefcount(obj) for obj in watched) - sum(refs_before)
        print(f"  {name:<22} {rss_delta:>9}B {blocks_delta:>8} {refs_delta:>10}")
    print("  (refcounts: summed change on the argument, its values, the allow-list,\n"
          "   SafetyError and every value in the module's namespace)")


IMPORT_SNIPPET = "import typing, ostrel.safety.errors; import {module}"


def import_self_us(module, runs, path):
    """Median self time, in microseconds, of importing `module` in fresh interpreters."""
    samples = []
    env = dict(os.environ, PYTHONPATH=path)
    for _ in range(runs):
        proc = subprocess.run(
            [sys.executable, "-X", "importtime", "-c", IMPORT_SNIPPET.format(module=module)],
            capture_output=True, text=True, env=env, check=True)
        for line in proc.stderr.splitlines():
            fields = [field.strip() for field in line.split("|")]
            if len(fields) == 3 and fields[2] == module:
                samples.append(int(fields[0].split(":")[-1]))
    return statistics.median(samples)


def import_table(runs):
    print(f"\nImport (self time, median of {runs} fresh interpreters; "
          "typing and the errors module already imported)")
    native_us = import_self_us("ostrel.safety.family", runs, "")
    python_us = import_self_us("reference", runs, BENCH_DIR)
    print(f"  native {native_us:.0f} us, plain Python {python_us:.0f} us "
          f"(ratio {native_us / python_us:.2f})")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--repeat", type=int, default=15, help="interleaved timing repeats")
    parser.add_argument("--calls", type=int, default=1_000_000, help="native calls per memory case")
    parser.add_argument("--window", type=int, default=100_000,
                        help="calls before the first memory reading")
    parser.add_argument("--imports", type=int, default=21, help="fresh interpreters per import")
    options = parser.parse_args()
    print(f"Python {sys.version.split()[0]} on {platform.machine()}, {os.cpu_count()} CPUs; "
          f"{native.__file__}\n")
    timing_table(options.repeat)
    memory_table(options.calls, options.window)
    import_table(options.imports)


if __name__ == "__main__":
    main()
