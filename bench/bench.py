"""Times ostrel.safety.family against its plain-Python equivalent and against
str.strip().lower() on long texts, shows how each function scales with the
size of its input, checks that a million native calls leave memory where it
was, and compares import times with an empty C extension module's
(bench/import_cost.py).

Run with `make bench`. Timings are interleaved (native, Python and the floor
call take turns within every repeat) and the median of the repeats is shown;
each ratio is the median of the ratios within the repeats.
The floor is `bench_limits.identity` (bench/limits.c, built here with the
interpreter's compiler and flags), called the same way: an object of its own
type called through vectorcall, as the native functions are, that hands back
its first argument. A builtin such as `len(())` is no floor from 3.12, where the
interpreter runs it as an instruction of its own instead of a call.
"""

import argparse
import gc
import importlib.util
import math
import os
import platform
import py_compile
import random
import re
import shlex
import shutil
import statistics
import subprocess
import sys
import sysconfig
import tempfile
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
REFUSED_CALL_ALLOWED = """\
try:
    f(arg, allowed=allowed)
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
    ("enforce, 21 allowed", "enforce_allowed_family", CALL_ALLOWED,
     {"family": "Poisson"}, list(reference.DEFAULT_ALLOWED), False),
    ("enforce, refused", "enforce_allowed_family", REFUSED_CALL,
     {"family": "cauchy"}, None, True),
    ("enforce, refused, two allowed", "enforce_allowed_family", REFUSED_CALL_ALLOWED,
     {"family": "cauchy"}, ["poisson", "Binomial"], True),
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
    "enforce, two allowed": (0.25, 3),
    "enforce, 21 allowed": (None, 8),
    "enforce, refused": (0.25, 13),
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


def interleaved_samples(timers, repeat, target_seconds=0.02, least=1000):
    """ns per call of each timer in each repeat; every repeat runs each timer once,
    at least `least` calls."""
    numbers = []
    for timer in timers:
        number, elapsed = timer.autorange()
        numbers.append(max(least, int(number * target_seconds / max(elapsed, 1e-9))))
    samples = [[] for _ in timers]
    for _ in range(repeat):
        for timer, number, sample in zip(timers, numbers, samples):
            sample.append(timer.timeit(number) / number * 1e9)
    return samples


def median_ratio(numerators, denominators):
    """Median over the repeats of the ratio within each repeat: the timers of
    one repeat run next to each other, so a slow spell of the machine moves
    both and the ratio less than either median."""
    return statistics.median(a / b for a, b in zip(numerators, denominators))


def goal_text(value, goal):
    if goal is None:
        return ""
    return f"<= {goal:g} {'met' if value <= goal else 'NOT MET'}"


def timing_table(repeat, floor):
    print(f"Timing (median of {repeat} interleaved repeats, ns per call; the ratios are\n"
          f"medians of the ratios within each repeat; floor: an identity of its own\n"
          f"type called through vectorcall, with the case's arguments)")
    header = (f"  {'case':<29} {'native':>8} {'python':>8} {'floor':>7} "
              f"{'nat/py':>7} {'goal':<13} {'nat/floor':>9} {'goal':<10}")
    print(header)
    for name, function_name, statement, arg, allowed, _ in CASES:
        fast = getattr(native, function_name)
        slow = getattr(reference, function_name)
        same = outcome(fast, arg, allowed) == outcome(slow, arg, allowed)
        native_samples, python_samples, floor_samples = interleaved_samples(
            [make_timer(statement, fast, arg, allowed),
             make_timer(statement, slow, arg, allowed),
             make_timer(statement, floor, arg, allowed)],
            repeat)
        native_ns, python_ns, floor_ns = (
            statistics.median(s) for s in (native_samples, python_samples, floor_samples))
        to_python = median_ratio(native_samples, python_samples)
        to_floor = median_ratio(native_samples, floor_samples)
        python_goal, floor_goal = GOALS.get(name, (None, None))
        note = "" if same else "  (results differ!)"
        print(f"  {name:<29} {native_ns:>8.1f} {python_ns:>8.1f} {floor_ns:>7.1f} "
              f"{to_python:>7.3f} {goal_text(to_python, python_goal):<13} "
              f"{to_floor:>9.2f} {goal_text(to_floor, floor_goal):<10}{note}")


def peak_rss_bytes():
    with open("/proc/self/status") as status:
        match = re.search(r"^VmHWM:\s+(\d+) kB", status.read(), re.M)
    return int(match[1]) * 1024


def run_calls(function, arg, allowed, raises, calls):
    if raises:
        kw = {} if allowed is None else {"allowed": allowed}
        for _ in range(calls):
            try:
                function(arg, **kw)
            except SafetyError:
                pass
    elif allowed is not None:
        for _ in range(calls):
            function(arg, allowed=allowed)
    else:
        for _ in range(calls):
            function(arg)


def memory_table(calls, window):
    print(f"\nMemory ({calls:,} native calls per case; growth from the end of the first "
          f"{window:,} calls to the end of the last {window:,})")
    print(f"  {'case':<29} {'peak RSS':>10} {'blocks':>8} {'refcounts':>10}")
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
        print(f"  {name:<29} {rss_delta:>9}B {blocks_delta:>8} {refs_delta:>10}")
    print("  (refcounts: summed change on the argument, its values, the allow-list,\n"
          "   SafetyError and every value in the module's namespace)")


def build_extension(source, directory, module):
    """Builds the C extension module `module` from `source` into `directory`
    with the compiler, flags and link command that built the interpreter's
    own extension modules. Returns the path of the built module."""
    config = sysconfig.get_config_var
    link = shlex.split(config("LDSHARED") or "cc -shared")
    flags = shlex.split(config("CFLAGS") or "") + shlex.split(config("CCSHARED") or "-fPIC")
    target = os.path.join(directory, module + config("EXT_SUFFIX"))
    subprocess.run([*link, *flags, f"-I{sysconfig.get_paths()['include']}", "-o", target, source],
                   check=True)
    return target


LIMITS_SOURCE = os.path.join(BENCH_DIR, "limits.c")


def load_limits(directory):
    """bench_limits (bench/limits.c) built into `directory` and imported, with
    its setup done: the floors, and the limit of each case."""
    build_extension(LIMITS_SOURCE, directory, "bench_limits")
    if directory not in sys.path:
        sys.path.insert(0, directory)
    import bench_limits
    setup_limits(bench_limits)
    return bench_limits


def setup_limits(limits):
    code = native.enforce_allowed_family.__code__
    limits.setup(vars(native), native.enforce_allowed_family.__kwdefaults__["allowed"],
                 code.co_filename, f"{native.__name__}.{code.co_name}", code.co_firstlineno)


def reference_copies(directory):
    """The reference module alone in two directories: one without bytecode
    (imports compile the source, nothing is written), one with its .pyc."""
    from_source = os.path.join(directory, "source")
    from_pyc = os.path.join(directory, "pyc")
    for place in (from_source, from_pyc):
        os.makedirs(place)
        shutil.copy2(os.path.join(BENCH_DIR, "reference.py"), place)
    target = os.path.join(from_pyc, "reference.py")
    py_compile.compile(target, cfile=importlib.util.cache_from_source(target), doraise=True)
    return from_source, from_pyc


def import_table(runs):
    """Import times by bench/import_cost.py's method: fresh interpreters on one
    CPU taking turns, the same prelude, every finder warm, the empty extension
    module in the native module's own folder."""
    import import_cost

    cpu = import_cost.default_cpu()
    print(f"\nImport (median of {runs} fresh interpreters each, taking turns on CPU {cpu}; "
          "typing, the errors\nmodule and another C extension module imported before, "
          "every finder warm)")
    with tempfile.TemporaryDirectory() as directory:
        tree = import_cost.Tree(directory)
        from_source, from_pyc = reference_copies(directory)
        imports = {
            "ostrel.safety.family (native)": (import_cost.NATIVE,),
            "empty C extension (floor)": (import_cost.EMPTY,),
            "plain Python, from its .pyc": ("reference", from_pyc),
            "plain Python, from source": ("reference", from_source),
        }
        samples = import_cost.timed(tree, imports, runs, cpu)
    rows = {label: statistics.median(times) / 1000 for label, times in samples.items()}
    native_us, floor_us = rows["ostrel.safety.family (native)"], rows["empty C extension (floor)"]
    for name, us in rows.items():
        print(f"  {name:<32} {us:>7.1f} us  ({us / floor_us:.2f} x floor)")
    print(f"  native / floor {native_us / floor_us:.2f} {import_cost.goal_text(native_us / floor_us)}")


# --- refusals of many names ----------------------------------------------------

def many_names_cases():
    """(name, argument, explicit allow-list): refusals whose message sorts and
    joins many names. The names come in a shuffled order (a fixed seed), so
    that the sort has work to do."""
    shuffled = random.Random(20270104)
    refused = [f"Cauchy{i:05d} " for i in range(10_000)]
    shuffled.shuffle(refused)
    allowed = [f"name{i}" for i in range(10_000)]
    shuffled.shuffle(allowed)
    return [
        ("refused, 10,000 names", {"family": refused}, None),
        ("refused, 10,000 allowed", {"family": "cauchy"}, allowed),
    ]


def many_names_table(repeat):
    print(f"\nRefusals of many names (median of {repeat} interleaved repeats, us per call;\n"
          f"the message sorts and joins the refused or the allowed names)")
    print(f"  {'case':<29} {'native':>10} {'python':>10} {'py/nat':>7}")
    for name, arg, allowed in many_names_cases():
        fast, slow = native.enforce_allowed_family, reference.enforce_allowed_family
        statement = REFUSED_CALL if allowed is None else REFUSED_CALL_ALLOWED
        same = outcome(fast, arg, allowed) == outcome(slow, arg, allowed)
        native_samples, python_samples = interleaved_samples(
            [make_timer(statement, fast, arg, allowed), make_timer(statement, slow, arg, allowed)],
            repeat, target_seconds=0.2, least=5)
        native_us, python_us = (statistics.median(s) / 1000 for s in (native_samples, python_samples))
        speedup = median_ratio(python_samples, native_samples)
        note = "" if same else "  (results differ!)"
        print(f"  {name:<29} {native_us:>10,.1f} {python_us:>10,.1f} {speedup:>7.2f}{note}")


# --- scaling -------------------------------------------------------------------

def per_call_ns(statement, namespace):
    timer = timeit.Timer(statement, globals=namespace)
    number, _ = timer.autorange()
    number = max(1, number // 4)
    return min(timer.repeat(5, number)) / number * 1e9


def fitted_exponent(sizes, times):
    """Least-squares slope of log(time) against log(size)."""
    xs = [math.log(n) for n in sizes]
    ys = [math.log(t) for t in times]
    mx, my = statistics.fmean(xs), statistics.fmean(ys)
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sum((x - mx) ** 2 for x in xs)


def scaling_rows():
    """(name, sizes, statement, namespace for size n)."""
    eaf, nfs, nlv = native.enforce_allowed_family, native._normalize_family_spec, native._normalize_link_value
    defaults = reference.DEFAULT_ALLOWED

    def names(n):
        return [(" " if i % 3 == 0 else "") + defaults[i % len(defaults)].title() for i in range(n)]

    def refused(n):
        return [f"Cauchy{i:05d} " for i in range(n)]

    def text(n, extra):
        unit = " Gaussian Poisson" + extra
        return (unit * (n // len(unit) + 1))[:n]

    family_sizes = [1, 10, 100, 1_000, 10_000]
    return [
        ("spec, list of n names", family_sizes, "f(arg)", lambda n: {"f": nfs, "arg": names(n)}),
        ("enforce, family of n names", family_sizes, "f(arg)",
         lambda n: {"f": eaf, "arg": {"family": names(n)}}),
        ("enforce, n refused names", family_sizes, REFUSED_CALL,
         lambda n: {"f": eaf, "arg": {"family": refused(n)}, "E": SafetyError}),
        ("enforce, allowed of n", [10, 30, 100, 300, 1_000], CALL_ALLOWED,
         lambda n: {"f": eaf, "arg": {"family": "Name%d" % (n - 1)},
                    "allowed": [f"name{i}" for i in range(n)]}),
        ("link, ASCII text of n", [10, 1_000, 100_000, 1_000_000], "f(arg)",
         lambda n: {"f": nlv, "arg": text(n, "")}),
        ("link, non-ASCII text of n", [10, 1_000, 100_000, 1_000_000], "f(arg)",
         lambda n: {"f": nlv, "arg": text(n, "\u00e9")}),
    ]


def step_exponents(sizes, values):
    """The slope of log value on log n between each size and the next."""
    return [math.log(b / a) / math.log(m / n)
            for (n, a), (m, b) in zip(zip(sizes, values), zip(sizes[1:], values[1:]))]


def scaling_table():
    print("\nScaling (ns per call by input size n, over the sizes from 100 up: the\n"
          "least-squares slope of log time on log n, and the slope of the steepest\n"
          "step from one size to the next beside the slope that n log n has over the\n"
          "same step. The verdict is the steepest step's: a fit over all sizes hides\n"
          "a steep last step behind the flat first ones that a fixed cost makes)")
    for name, sizes, statement, namespace_for in scaling_rows():
        times = [per_call_ns(statement, namespace_for(n)) for n in sizes]
        fitted = [(n, t) for n, t in zip(sizes, times) if n >= 100]
        fitted_sizes, fitted_times = [n for n, _ in fitted], [t for _, t in fitted]
        exponent = fitted_exponent(fitted_sizes, fitted_times)
        steps = step_exponents(fitted_sizes, fitted_times)
        bounds = step_exponents(fitted_sizes, [n * math.log(n) for n in fitted_sizes])
        steepest = max(range(len(steps)), key=lambda i: steps[i] - bounds[i])
        step, bound = steps[steepest], bounds[steepest]
        span = f"{fitted_sizes[steepest]:g}-{fitted_sizes[steepest + 1]:g}"
        cells = "  ".join(f"{n:>g}: {t:,.0f}" for n, t in zip(sizes, times))
        verdict = "ok" if step <= bound + 0.05 else "GROWS FASTER THAN n log n"
        print(f"  {name:<27} fit {exponent:4.2f}, steepest step {span} {step:4.2f} "
              f"(n log n: {bound:4.2f}) {verdict}\n    {cells}")


# --- long texts against str.strip().lower() -----------------------------------

def long_text_table(repeat):
    print(f"\nCanonical form of exact ASCII str against text.strip().lower() "
          f"(median of {repeat} interleaved repeats, ns per call)")
    print(f"  {'text':<34} {'native':>11} {'python':>11} {'py/nat':>7} {'goal':<10}")
    for size in (10, 1_000, 1_000_000):
        core = ("Gaussian Poisson\t" * (size // 17 + 1))[:size - 2]
        for label, text in ((f"{size:,} chars, mixed case", " " + core + " "),
                            (f"{size:,} chars, lower, blanks", " " + core.lower() + " "),
                            (f"{size:,} chars, canonical", core.lower().strip())):
            native_samples, python_samples = interleaved_samples(
                [make_timer("f(arg)", native._normalize_link_value, text, None),
                 timeit.Timer("arg.strip().lower()", globals={"arg": text})], repeat)
            native_ns, python_ns = statistics.median(native_samples), statistics.median(python_samples)
            speedup = median_ratio(python_samples, native_samples)
            goal = f">= 3 {'met' if speedup >= 3 else 'NOT MET'}" if size >= 1_000 else ""
            print(f"  {label:<34} {native_ns:>11,.1f} {python_ns:>11,.1f} {speedup:>7.2f} {goal:<10}")


SECTIONS = ("timing", "long-text", "many-names", "scaling", "memory", "import")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--repeat", type=int, default=15, help="interleaved timing repeats")
    parser.add_argument("--calls", type=int, default=1_000_000, help="native calls per memory case")
    parser.add_argument("--window", type=int, default=100_000,
                        help="calls before the first memory reading")
    parser.add_argument("--imports", type=int, default=101, help="fresh interpreters per import")
    parser.add_argument("--only", choices=SECTIONS, action="append",
                        help="run this section only (may be given again); default: all")
    options = parser.parse_args()
    sections = options.only or SECTIONS
    print(f"Python {sys.version.split()[0]} on {platform.machine()}, {os.cpu_count()} CPUs; "
          f"{native.__file__}")
    if "timing" in sections:
        print()
        with tempfile.TemporaryDirectory() as directory:
            limits = load_limits(directory)
            timing_table(options.repeat, limits.identity)
    if "long-text" in sections:
        long_text_table(options.repeat)
    if "many-names" in sections:
        many_names_table(options.repeat)
    if "scaling" in sections:
        scaling_table()
    if "memory" in sections:
        memory_table(options.calls, options.window)
    if "import" in sections:
        import_table(options.imports)


if __name__ == "__main__":
    main()
