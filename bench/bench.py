"""Times ostrel.safety.family against its plain-Python equivalent, and checks
that many native calls leave memory and reference counts where they were.

Run with `make bench`. Prints numbers only; nothing here judges them.
"""

import argparse
import gc
import os
import sys
import timeit
import tracemalloc

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import reference  # noqa: E402
from ostrel.safety import family as native  # noqa: E402
from ostrel.safety.errors import SafetyError  # noqa: E402

# name, function, argument, keyword arguments, whether the call is refused
CASES = [
    ("single name", "enforce_allowed_family", {"family": " Gaussian"}, {}, False),
    ("list of names", "enforce_allowed_family",
     {"family": ["poisson", "Gamma", " binomial", "T"]}, {}, False),
    ("custom allow-list", "enforce_allowed_family",
     {"family": "Poisson"}, {"allowed": ["poisson", "binomial"]}, False),
    ("refused request", "enforce_allowed_family", {"family": "cauchy"}, {}, True),
    ("family spec list", "_normalize_family_spec", ["Gaussian ", None, "poisson"], {}, False),
    ("link str", "_normalize_link_value", "NegLog ", {}, False),
    ("link dict", "_normalize_link_value", {"model": "neglog"}, {}, False),
]

CALL = "f(arg, **kw)"
REFUSED_CALL = """\
try:
    f(arg, **kw)
except E:
    pass
"""


def outcome(function, arg, kw):
    try:
        return ("ok", function(arg, **kw))
    except SafetyError as error:
        return ("SafetyError", str(error))


def best_ns_per_call(function, arg, kw, refused, repeat):
    namespace = {"f": function, "arg": arg, "kw": kw, "E": SafetyError}
    timer = timeit.Timer(REFUSED_CALL if refused else CALL, globals=namespace)
    number, _ = timer.autorange()
    number = max(number, 10_000)
    return min(timer.repeat(repeat=repeat, number=number)) / number * 1e9


def rss_bytes():
    try:
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except OSError:
        import resource

        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def run_calls(function, arg, kw, refused, calls):
    if refused:
        for _ in range(calls):
            try:
                function(arg, **kw)
            except SafetyError:
                pass
    else:
        for _ in range(calls):
            function(arg, **kw)


def timing_table(repeat):
    print(f"Timing (best of {repeat} repeats, ns per call)")
    print(f"  {'case':<20} {'native':>10} {'python':>10} {'speed-up':>9}")
    for name, function_name, arg, kw, refused in CASES:
        fast = getattr(native, function_name)
        slow = getattr(reference, function_name)
        same = outcome(fast, arg, kw) == outcome(slow, arg, kw)
        native_ns = best_ns_per_call(fast, arg, kw, refused, repeat)
        python_ns = best_ns_per_call(slow, arg, kw, refused, repeat)
        note = "" if same else "  (results differ!)"
        print(f"  {name:<20} {native_ns:>10.1f} {python_ns:>10.1f} "
              f"{python_ns / native_ns:>8.2f}x{note}")


def memory_table(calls):
    default_allowed = native.enforce_allowed_family.__kwdefaults__["allowed"]
    for _, function_name, arg, kw, refused in CASES:  # settle the process's own growth first
        run_calls(getattr(native, function_name), arg, kw, refused, 10_000)
    gc.collect()
    rss_bytes()  # the first read of /proc allocates buffers of its own
    print(f"\nMemory ({calls:,} native calls per case; deltas after minus before)")
    print(f"  {'case':<20} {'traced':>10} {'peak':>10} {'RSS':>10} {'refcounts':>10}")
    for name, function_name, arg, kw, refused in CASES:
        function = getattr(native, function_name)
        watched = [arg, default_allowed, SafetyError, function, *kw.values()]
        run_calls(function, arg, kw, refused, 10_000)  # warm caches, free lists and arenas
        gc.collect()
        refs_before = [sys.getrefcount(obj) for obj in watched]
        rss_before = rss_bytes()
        run_calls(function, arg, kw, refused, calls)
        gc.collect()
        rss_delta = rss_bytes() - rss_before

        tracemalloc.start()
        traced_before, _ = tracemalloc.get_traced_memory()
        tracemalloc.reset_peak()
        run_calls(function, arg, kw, refused, calls // 10)
        gc.collect()
        traced_after, peak = tracemalloc.get_traced_memory()
        tracemalloc.stop()

        refs_after = [sys.getrefcount(obj) for obj in watched]
        refs_delta = sum(refs_after) - sum(refs_before)
        print(f"  {name:<20} {traced_after - traced_before:>9}B {peak - traced_before:>9}B "
              f"{rss_delta:>9}B {refs_delta:>10}")
    print("  (traced and peak: tracemalloc over a tenth of the calls; "
          "refcounts: summed change on the argument,\n"
          "   its keyword values, the default allow-list, SafetyError and the function)")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--repeat", type=int, default=7, help="timing repeats (best is kept)")
    parser.add_argument("--calls", type=int, default=1_000_000, help="native calls per memory case")
    options = parser.parse_args()
    print(f"Python {sys.version.split()[0]}, {native.__file__}\n")
    timing_table(options.repeat)
    memory_table(options.calls)


if __name__ == "__main__":
    main()
