"""Instructions per call of a matrix of inputs, as valgrind's callgrind counts
them, beside each cell's limit (bench/limits.c), the call-shape adjustment,
the ratio and the plain-Python reference (bench/reference.py); then growth
series of the explicit allow-list and of refusals.

Run with `make bench-instructions` (valgrind must be installed). The cells vary,
for each of the module's three functions, what chooses a road through it: the
case of the name, its length (around the lengths that pack into two words, long
and non-ASCII text), the number of family names and their container, the
allow-list (the default, or explicit lists, tuples and sets of 2 to 10,000
names with the match first, last or nowhere), refusals, and the kinds of link
value. Not every combination is a cell: each value of each axis is in one, and
so is every combination that takes another road.

How it counts: a few callgrind processes (--jobs) share the cells. In each, for
every cell and callable, a loop of the cell's statement runs N and then 2N turns
(after a warm-up), each between callgrind's client requests to zero the counts
and to dump them (bench_limits.count_start and count_dump, PYTHONHASHSEED=0, the
collector run before each loop); the figure is the difference of the two counts
divided by N: the instructions of one turn of the loop, the call and what it
does. N is --calls for a call that walks a few items, and fewer for more (at
least 4). The callables: the native function, the cell's limit (a builtin that
does only the cell's irreducible work), the reference function, and for each
statement the identity of its own vectorcall type (the floor of `make bench`)
and the builtin identity of the limit's calling convention.

The native function is called through its own vectorcall type and the limit
through a builtin's, so the limit is compared with after the call-shape
adjustment: own-type floor minus builtin floor. The ratio is
native / (limit + adjustment); "nat/py" is native / reference.

Before counting, every limit is checked to give the native function's outcome
for each of its cells: equal results of the same types (new lists and tuples
where the native function makes them), or the same exception class, message
and traceback entries; the reference is checked to give the same result or
exception class and message; and every limit of enforce is checked to stop
answering once the module's namespace changed after setup.
"""

import argparse
import concurrent.futures
import dataclasses
import gc
import itertools
import json
import math
import os
import re
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time
from collections.abc import Callable

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, BENCH_DIR)

import bench  # noqa: E402
import reference  # noqa: E402

CALL, CALL_ALLOWED, CALL_BY_KEYWORD = bench.CALL, bench.CALL_ALLOWED, bench.CALL_BY_KEYWORD
REFUSED_CALL, REFUSED_CALL_ALLOWED = bench.REFUSED_CALL, bench.REFUSED_CALL_ALLOWED
# The statements whose limits are METH_FASTCALL | METH_KEYWORDS builtins; the
# others' are METH_O.
KEYWORD_STATEMENTS = {CALL_ALLOWED, CALL_BY_KEYWORD, REFUSED_CALL_ALLOWED}

ENFORCE, SPEC, LINK = "enforce_allowed_family", "_normalize_family_spec", "_normalize_link_value"
NATIVE, LIMIT, PYTHON, FLOOR, BUILTIN_FLOOR = "native", "limit", "python", "floor", "builtin floor"

DEFAULTS = reference.DEFAULT_ALLOWED


class ListSubclass(list):
    """A list subclass with no method of its own."""


class StrSubclass(str):
    """A str subclass with no method of its own."""


class DictSubclass(dict):
    """A dict subclass with no method of its own."""


# --- the inputs ---------------------------------------------------------------------

def family_names(n):
    """n default names in title case, a blank before every third."""
    return [(" " if i % 3 == 0 else "") + DEFAULTS[i % len(DEFAULTS)].title() for i in range(n)]


def refused_names(n):
    return [f"Cauchy{i:05d} " for i in range(n)]


REQUESTED, REFUSED = "Poisson", "cauchy"


def allowed_names(n, where):
    """n allowed names: the default names but poisson, then made-up ones, every
    fourth in title case; with poisson first, last or nowhere ("none")."""
    pool = [name for name in DEFAULTS if name != "poisson"]
    pool += [f"family{i:05d}" for i in range(n)]
    pool = [name.title() if i % 4 == 1 else name for i, name in enumerate(pool)]
    if where == "none":
        return pool[:n]
    return ["poisson", *pool[:n - 1]] if where == "first" else [*pool[:n - 1], "poisson"]


LONG_TEXT = " " + ("Gaussian Poisson " * 6)[:98] + " "
NON_ASCII = "Poiss\u00f3n"
assert len(LONG_TEXT) == 100


@dataclasses.dataclass(frozen=True)
class Cell:
    name: str
    function: str
    limit: str
    statement: str
    make: Callable[[], tuple]  # () -> (arg, allowed); allowed None for the default
    size: int = 1  # items the call walks: fewer turns for more

    @property
    def raises(self):
        return self.statement in (REFUSED_CALL, REFUSED_CALL_ALLOWED)


def value(function, limit, arg, size=1, statement=CALL):
    return Cell("", function, limit, statement, lambda: (arg() if callable(arg) else arg, None), size)


def link(name, limit, arg):
    return dataclasses.replace(value(LINK, limit, arg), name="link | " + name)


def spec(name, limit, arg, size=1):
    return dataclasses.replace(value(SPEC, limit, arg, size), name="spec | " + name)


def enforce(name, limit, family, size=1, raises=False, statement=None):
    statement = statement or (REFUSED_CALL if raises else CALL)
    make = (lambda: ({"family": family()}, None)) if callable(family) else (lambda: (family, None))
    return Cell("enforce | " + name, ENFORCE, limit, statement, make, size)


def enforce_allowed(container, n, where):
    kind = {"list": list, "tuple": tuple, "set": set}[container]
    refused = where == "none"
    limit = ("enforce_allowed_refused" if refused else
             "enforce_allowed_set" if container == "set" else "enforce_allowed")
    requested = REFUSED if refused else REQUESTED
    position = where if container != "set" or refused else "held"
    return Cell(f"enforce | allowed {container} of {n:,}, {position}", ENFORCE, limit,
                REFUSED_CALL_ALLOWED if refused else CALL_ALLOWED,
                lambda: ({"family": requested}, kind(allowed_names(n, where))), n)


def sequence(kind, n, names=family_names):
    return lambda: kind(names(n))


CELLS = [
    # _normalize_link_value: the case, the length, and the kinds of value.
    link("'gaussian', canonical, 8", "link_short_text", "gaussian"),
    link("'Gaussian', mixed case, 8", "link_short_text", "Gaussian"),
    link("' weibullSurv ', blanks, 13", "link_short_text", " weibullSurv "),
    link("'Sn', 2", "link_short_text", "Sn"),
    link("'Poisson', 7", "link_short_text", "Poisson"),
    link("'LogLogisticSurv', 15", "link_short_text", "LogLogisticSurv"),
    link("'NegativeBinomial', 16", "link_short_text", "NegativeBinomial"),
    link("100 characters, mixed case", "link_ascii_text", LONG_TEXT),
    link("'Poiss\u00f3n', non-ASCII", "link_latin1_text", NON_ASCII),
    link("dict {'model': 'gaussian'}", "link_dict", lambda: {"model": "gaussian"}),
    link("dict subclass {'model': 'gaussian'}", "link_dict_subclass",
         lambda: DictSubclass(model="gaussian")),
    link("None", "link_none", None),
    # _normalize_family_spec: the same texts, then the containers and counts.
    spec("'gaussian', canonical", "spec_short_text", "gaussian"),
    spec("'Gaussian', mixed case", "spec_short_text", "Gaussian"),
    spec("' weibullSurv ', blanks", "spec_short_text", " weibullSurv "),
    spec("'T', 1", "spec_short_text", "T"),
    spec("'NegativeBinomial', 16", "spec_short_text", "NegativeBinomial"),
    spec("100 characters, mixed case", "spec_ascii_text", LONG_TEXT),
    spec("'Poiss\u00f3n', non-ASCII", "spec_latin1_text", NON_ASCII),
    spec("str subclass 'Gaussian'", "spec_str_subclass", lambda: StrSubclass("Gaussian")),
    spec("list of 1", "spec_sequence", sequence(list, 1)),
    spec("list of 3", "spec_sequence", sequence(list, 3), 3),
    spec("tuple of 3", "spec_sequence", sequence(tuple, 3), 3),
    spec("set of 3", "spec_set", sequence(set, 3), 3),
    spec("list subclass of 3", "spec_sequence", sequence(ListSubclass, 3), 3),
    spec("list of 100", "spec_sequence", sequence(list, 100), 100),
    spec("list of 10,000", "spec_sequence", sequence(list, 10_000), 10_000),
    # enforce_allowed_family with the default allow-list: one name of each case
    # and length, the containers and counts, the refusals.
    enforce("'gaussian', canonical", "enforce_one_name", lambda: "gaussian"),
    enforce("'Gaussian', mixed case", "enforce_one_name", lambda: "Gaussian"),
    enforce("' weibullSurv ', blanks", "enforce_one_name", lambda: " weibullSurv "),
    enforce("'Sn', 2", "enforce_one_name", lambda: "Sn"),
    enforce("'Poisson', 7", "enforce_one_name", lambda: "Poisson"),
    enforce("'Lognormal', 9", "enforce_one_name", lambda: "Lognormal"),
    enforce("'LogLogisticSurv', 15", "enforce_one_name", lambda: "LogLogisticSurv"),
    enforce("' LogLogisticSurv', 16", "enforce_one_name", lambda: " LogLogisticSurv"),
    enforce("100 characters, refused", "enforce_refused_text", lambda: LONG_TEXT, raises=True),
    enforce("'Poiss\u00f3n', non-ASCII, refused", "enforce_refused_text", lambda: NON_ASCII,
            raises=True),
    enforce("str subclass 'Gaussian'", "enforce_str_subclass", lambda: StrSubclass("Gaussian")),
    enforce("list of 1", "enforce_sequence", sequence(list, 1)),
    enforce("list of 3", "enforce_sequence", sequence(list, 3), 3),
    enforce("tuple of 3", "enforce_sequence", sequence(tuple, 3), 3),
    enforce("set of 3", "enforce_set", sequence(set, 3), 3),
    enforce("list subclass of 3", "enforce_sequence", sequence(ListSubclass, 3), 3),
    enforce("list of 10", "enforce_sequence", sequence(list, 10), 10),
    enforce("list of 100", "enforce_sequence", sequence(list, 100), 100),
    enforce("list of 10,000", "enforce_sequence", sequence(list, 10_000), 10_000),
    enforce("refused 'cauchy'", "enforce_refused", lambda: REFUSED, raises=True),
    enforce("refused, 10 names", "enforce_refused_names", sequence(list, 10, refused_names), 10,
            raises=True),
    enforce("missing 'family'", "enforce_missing", {"link": "log"}, raises=True),
    enforce("empty list", "enforce_empty", lambda: [], raises=True),
    enforce("by keyword", "enforce_by_keyword", {"family": "gaussian"},
            statement=CALL_BY_KEYWORD),
    # An explicit allow-list: each container and size, the match first, last,
    # or nowhere (a refusal).
    enforce_allowed("list", 2, "first"),
    enforce_allowed("list", 2, "last"),
    enforce_allowed("list", 2, "none"),
    enforce_allowed("tuple", 2, "first"),
    enforce_allowed("set", 2, "first"),
    enforce_allowed("list", 21, "last"),
    enforce_allowed("tuple", 21, "first"),
    enforce_allowed("tuple", 21, "none"),
    enforce_allowed("set", 21, "first"),
    enforce_allowed("list", 100, "first"),
    enforce_allowed("list", 100, "last"),
    enforce_allowed("list", 100, "none"),
    enforce_allowed("tuple", 100, "last"),
    enforce_allowed("set", 100, "first"),
    enforce_allowed("set", 100, "none"),
    enforce_allowed("list", 10_000, "first"),
    enforce_allowed("list", 10_000, "last"),
    enforce_allowed("tuple", 10_000, "none"),
    enforce_allowed("set", 10_000, "first"),
]


@dataclasses.dataclass(frozen=True)
class Series:
    name: str
    sizes: tuple
    cell: Callable[[int], Cell]


def series_cell(name, limit, statement, make, n):
    return Cell(f"{name}, n={n}", ENFORCE, limit, statement, make, n)


SERIES = [
    Series("allowed list of n, match last", (10, 32, 33, 100, 1_000, 10_000),
           lambda n: series_cell("allowed list of n, match last", "enforce_allowed", CALL_ALLOWED,
                                 lambda: ({"family": REQUESTED}, allowed_names(n, "last")), n)),
    Series("refusal, n allowed names", (10, 32, 33, 100, 1_000, 10_000),
           lambda n: series_cell("refusal, n allowed names", "enforce_allowed_refused",
                                 REFUSED_CALL_ALLOWED,
                                 lambda: ({"family": REFUSED}, allowed_names(n, "none")), n)),
    Series("refusal, n refused names", (10, 100, 1_000, 10_000),
           lambda n: series_cell("refusal, n refused names", "enforce_refused_names", REFUSED_CALL,
                                 lambda: ({"family": refused_names(n)}, None), n)),
]


def series_cells():
    return [series.cell(n) for series in SERIES for n in series.sizes]


def all_cells():
    return {cell.name: cell for cell in CELLS + series_cells()}


def callable_for(limits, cell, who):
    if who == NATIVE:
        return getattr(bench.native, cell.function)
    if who == LIMIT:
        return getattr(limits, cell.limit)
    if who == PYTHON:
        return getattr(reference, cell.function)
    if who == FLOOR:
        return limits.identity
    return limits.identity_fastcall if cell.statement in KEYWORD_STATEMENTS else limits.identity_o


def loop_function(statement):
    """loop(f, arg, allowed, E, n) runs `statement` n times, with locals only.
    The turns are counted by itertools.repeat, which makes no object per turn
    (range(n) makes an int per turn above 256, whose allocation costs more or
    less by the state of the allocator's pool)."""
    source = ("def loop(f, arg, allowed, E, n):\n"
              "    for _ in repeat(None, n):\n" + textwrap.indent(statement, " " * 8))
    namespace = {"repeat": itertools.repeat}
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


def one_call(function, cell, arg, allowed):
    if cell.statement == CALL_BY_KEYWORD:
        return function(kwargs=arg)
    return function(arg) if allowed is None else function(arg, allowed=allowed)


def outcome(function, cell, with_entries=True):
    """What one call gives, in a form that compares equal for equal outcomes."""
    arg, allowed = cell.make()
    try:
        first = one_call(function, cell, arg, allowed)
    except Exception as error:  # the outcome being compared
        found = entries(error.__traceback__)[1:] if with_entries else None
        return ("raised", type(error), str(error), error.args, found)
    second = one_call(function, cell, arg, allowed)
    items = tuple(type(item) for item in first) if isinstance(first, (list, tuple)) else ()
    fresh = first is not second if isinstance(first, (list, tuple)) else None
    return ("returned", type(first), first, items, fresh)


def check_limits(limits, cells):
    differing = []
    for cell in cells:
        expected = outcome(callable_for(limits, cell, NATIVE), cell)
        got = outcome(callable_for(limits, cell, LIMIT), cell)
        if got != expected:
            differing.append(f"  {cell.name} (limit {cell.limit}):\n    native {expected!r:.600}\n"
                             f"    limit  {got!r:.600}")
        if cell.raises != (expected[0] == "raised"):
            differing.append(f"  {cell.name}: the native function "
                             f"{'returned' if cell.raises else 'raised'} ({expected!r:.300})")
        python = outcome(callable_for(limits, cell, PYTHON), cell, with_entries=False)
        if python[:4] != expected[:4]:
            differing.append(f"  {cell.name}: the reference gives {python!r:.300}\n"
                             f"    native {expected!r:.300}")
    if differing:
        sys.exit("outcomes that differ from the native function's:\n" + "\n".join(differing))
    check_namespace_test(limits, cells)


OUTSIDE_CASE = ("raised", RuntimeError)


def check_namespace_test(limits, cells):
    """The limits of enforce find the normaliser and SafetyError only while the
    namespace is as setup saw it: after a name is bound there and deleted
    again, each of them takes its cell for another one."""
    namespace = vars(bench.native)
    probe = "_limits_probe"
    namespace[probe] = None
    del namespace[probe]
    try:
        answered = [cell.name for cell in cells if cell.function == ENFORCE
                    and outcome(callable_for(limits, cell, LIMIT), cell)[:2] != OUTSIDE_CASE]
    finally:
        bench.setup_limits(limits)
    if answered:
        sys.exit(f"limits that answer for a namespace changed after setup: {answered}")


# --- counting -------------------------------------------------------------------

CHILD = """\
import sys
sys.path[:0] = [{bench_dir!r}, {ext_dir!r}]
import instructions
instructions.run_jobs(sys.argv[1])
"""


def run_jobs(path):
    """In a callgrind process: each job's loop over N and 2N turns, each
    between a zeroing and a dump of the counts labelled "job:turns"."""
    import bench_limits
    bench.setup_limits(bench_limits)
    with open(path) as jobs_file:
        jobs = json.load(jobs_file)
    cells = all_cells()
    for _ in range(3):  # the first dumps of a process count a little more than their loop
        bench_limits.count_label("settle")
        bench_limits.count_start()
        bench_limits.count_dump()
    for job, cell_name, who, calls, warm in jobs:
        cell = cells[cell_name]
        arg, allowed = cell.make()
        function = callable_for(bench_limits, cell, who)
        loop = loop_function(cell.statement)
        loop(function, arg, allowed, bench.SafetyError, warm)
        for turns in (calls, 2 * calls):
            gc.collect()
            bench_limits.count_label(f"{job}:{turns}")
            bench_limits.count_start()
            loop(function, arg, allowed, bench.SafetyError, turns)
            bench_limits.count_dump()


def read_dumps(prefix):
    """{label: instructions} of the dumps of one callgrind process."""
    counts = {}
    directory, base = os.path.split(prefix)
    for name in os.listdir(directory):
        if not re.fullmatch(re.escape(base) + r"\.\d+", name):
            continue
        with open(os.path.join(directory, name)) as dump:
            text = dump.read()
        label = re.search(r"^desc: Trigger: Client Request: (\S+)", text, re.M)
        summary = re.search(r"^summary: (\d+)", text, re.M)
        if label and summary and label[1] != "settle":
            counts[label[1]] = int(summary[1])
    return counts


def run_worker(valgrind, child, jobs, directory, index, annotated=False):
    jobs_path = os.path.join(directory, f"jobs.{index}.json")
    with open(jobs_path, "w") as out:
        json.dump(jobs, out)
    prefix = os.path.join(directory, f"callgrind.{index}")
    env = dict(os.environ, PYTHONHASHSEED="0", PYTHONDONTWRITEBYTECODE="1")
    # Names written in full in every dump, for callgrind_annotate, when kept.
    names = ["--compress-strings=no"] if annotated else []
    proc = subprocess.run(
        [valgrind, "--tool=callgrind", f"--callgrind-out-file={prefix}", "--dump-line=no", *names,
         sys.executable, child, jobs_path],
        capture_output=True, text=True, env=env)
    if proc.returncode != 0:
        sys.exit(f"callgrind failed (worker {index}):\n{proc.stderr[-3000:]}")
    return read_dumps(prefix)


# Rough instructions per call by callable, (fixed, per item): only to share the
# work out evenly between the processes.
COST_GUESS = {NATIVE: (1_500, 300), LIMIT: (1_000, 60), PYTHON: (8_000, 1_500),
              FLOOR: (500, 0), BUILTIN_FLOOR: (500, 0)}


def turns_for(cell, calls):
    """N, and the warm-up turns: N is `calls` up to four items, fewer for more."""
    turns = max(4, min(calls, calls * 4 // max(cell.size, 1)))
    return turns, max(2, min(100, turns // 4))


def measure(valgrind, jobs_wanted, directory, workers, keep=None):
    """{(cell name, who): instructions per call} for the (cell, who, calls) wanted."""
    jobs = []
    for index, (cell, who, calls) in enumerate(jobs_wanted):
        turns, warm = turns_for(cell, calls)
        fixed, per_item = COST_GUESS[who]
        jobs.append((index, cell, who, turns, warm, (3 * turns + warm) * (fixed + per_item * cell.size)))
    # Longest first, each to the least loaded process.
    shares = [[] for _ in range(max(1, min(workers, len(jobs))))]
    loads = [0] * len(shares)
    for job in sorted(jobs, key=lambda job: -job[5]):
        k = loads.index(min(loads))
        shares[k].append([job[0], job[1].name, job[2], job[3], job[4]])
        loads[k] += job[5]
    child = os.path.join(directory, "child.py")
    with open(child, "w") as out:
        out.write(CHILD.format(bench_dir=BENCH_DIR, ext_dir=directory))
    counts = {}
    with concurrent.futures.ThreadPoolExecutor(len(shares)) as pool:
        for found in pool.map(lambda k: run_worker(valgrind, child, shares[k], directory, k,
                                                   keep is not None),
                              range(len(shares))):
            counts.update(found)
    if keep:
        os.makedirs(keep, exist_ok=True)
        for name in os.listdir(directory):
            if name.startswith(("callgrind.", "jobs.")):
                os.replace(os.path.join(directory, name), os.path.join(keep, name))
    figures = {}
    for index, cell, who, turns, _, _ in jobs:
        short, long = counts.get(f"{index}:{turns}"), counts.get(f"{index}:{2 * turns}")
        if short is None or long is None:
            sys.exit(f"no counts for {cell.name} / {who}")
        figures[cell.name, who] = (long - short) / turns
    return figures


# --- the report --------------------------------------------------------------------

def fitted_exponent(sizes, values):
    """Least-squares slope of log value against log size."""
    xs = [math.log(n) for n in sizes]
    ys = [math.log(v) for v in values]
    mx, my = statistics.fmean(xs), statistics.fmean(ys)
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sum((x - mx) ** 2 for x in xs)


BUDGET = 1.15


def matrix_report(cells, figures):
    def adjustment(cell):
        return figures[cell.name, FLOOR] - figures[cell.name, BUILTIN_FLOOR]

    ratios = {}
    print(f"  {'cell':<47} {'native':>9} {'limit':>9} {'adjust':>6} {'ratio':>6} "
          f"{'python':>10} {'nat/py':>6}")
    function = None
    for cell in cells:
        if cell.function != function:
            function = cell.function
            print(f"  {function}")
        native, limit, python = (figures[cell.name, who] for who in (NATIVE, LIMIT, PYTHON))
        ratio = native / (limit + adjustment(cell))
        ratios[cell.name] = ratio
        mark = " *" if ratio > BUDGET else ""
        print(f"  {cell.name:<47} {native:>9,.0f} {limit:>9,.0f} {adjustment(cell):>6.0f} "
              f"{ratio:>6.2f} {python:>10,.0f} {native / python:>6.3f}{mark}")
    print("  (adjust = own-type floor - builtin floor of the limit's convention;\n"
          "   ratio = native / (limit + adjust); nat/py = native / reference; * above "
          f"{BUDGET})")
    print("\nLimit functions (bench/limits.c) and their cells:")
    by_limit = {}
    for cell in cells:
        by_limit.setdefault(cell.limit, []).append(cell.name)
    for limit, names in by_limit.items():
        print(f"  {limit} ({len(names)}): " + "; ".join(names))
    return ratios


def summary_report(ratios):
    worst = max(ratios, key=ratios.get)
    print(f"\nWorst cell: {worst}, ratio {ratios[worst]:.2f}")
    over = sorted((name for name in ratios if ratios[name] > BUDGET), key=lambda n: -ratios[n])
    print(f"Cells above {BUDGET}: {len(over)} of {len(ratios)}")
    for name in over:
        print(f"  {ratios[name]:5.2f}  {name}")


def series_report(all_series, figures):
    print("\nGrowth (instructions per call and per item by n; the exponent is the\n"
          "least-squares slope of log instructions on log n over the sizes from 100 up;\n"
          "limit with the call-shape adjustment, ratio = native / that)")
    for series in all_series:
        rows = [(n, series.cell(n)) for n in series.sizes]
        native = [figures[cell.name, NATIVE] for _, cell in rows]
        limit = [figures[cell.name, LIMIT] + figures[cell.name, FLOOR] -
                 figures[cell.name, BUILTIN_FLOOR] for _, cell in rows]
        fit = [(n, v, l) for (n, _), v, l in zip(rows, native, limit) if n >= 100]
        exponent = fitted_exponent([n for n, _, _ in fit], [v for _, v, _ in fit])
        limit_exponent = fitted_exponent([n for n, _, _ in fit], [l for _, _, l in fit])
        last_n, last_cell = rows[-1]
        python = figures[last_cell.name, PYTHON]
        print(f"  {series.name}: exponent {exponent:.2f} (limit {limit_exponent:.2f}); at "
              f"n={last_n:,} native / Python {native[-1] / python:.3f} "
              f"({native[-1]:,.0f} / {python:,.0f})")
        print(f"    {'n':>7} {'native':>12} {'per item':>9} {'limit':>11} {'per item':>9} "
              f"{'ratio':>6}")
        for (n, _), v, l in zip(rows, native, limit):
            print(f"    {n:>7,} {v:>12,.0f} {v / n:>9.1f} {l:>11,.0f} {l / n:>9.1f} {v / l:>6.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--calls", type=int, default=2_000,
                        help="N, the turns of the shorter loop for a call of up to four items "
                             "(the longer has 2N; fewer for more items)")
    parser.add_argument("--jobs", type=int, default=3, help="callgrind processes at a time")
    parser.add_argument("--valgrind", default=os.environ.get("VALGRIND", "valgrind"))
    parser.add_argument("--dumps", metavar="DIR",
                        help="keep callgrind's dumps there, for callgrind_annotate: each dump's "
                             "label is job:turns, and jobs.K.json lists process K's jobs "
                             "(number, cell, callable, N, warm-up turns)")
    parser.add_argument("--no-series", action="store_true", help="the matrix only")
    parser.add_argument("cells", nargs="*",
                        help="only the cells whose names hold one of these texts (default: all)")
    options = parser.parse_args()

    def chosen(cell):
        return not options.cells or any(text in cell.name for text in options.cells)

    cells = [cell for cell in CELLS if chosen(cell)]
    extra = [] if options.no_series else [cell for cell in series_cells() if chosen(cell)]
    if not cells and not extra:
        sys.exit(f"no cell holds {options.cells}; the cells: {[cell.name for cell in CELLS]}")
    started = time.monotonic()
    with tempfile.TemporaryDirectory() as directory:
        limits = bench.load_limits(directory)
        if not limits.COUNTS:
            sys.exit("bench_limits was built without valgrind/callgrind.h: install valgrind")
        check_limits(limits, cells + extra)
        wanted = []
        floors = {}  # by statement: the floors do not depend on the arguments
        for cell in cells:
            wanted += [(cell, who, options.calls) for who in (NATIVE, LIMIT, PYTHON)]
        for cell in extra:
            wanted += [(cell, who, options.calls) for who in (NATIVE, LIMIT)]
        for cell in cells + extra:
            floors.setdefault(cell.statement, cell)
        series_python = {series.cell(series.sizes[-1]).name for series in SERIES}
        wanted += [(cell, PYTHON, options.calls) for cell in extra if cell.name in series_python]
        floor_cells = {statement: dataclasses.replace(cell, size=1)
                       for statement, cell in floors.items()}
        wanted += [(cell, who, options.calls) for cell in floor_cells.values()
                   for who in (FLOOR, BUILTIN_FLOOR)]
        figures = measure(options.valgrind, wanted, directory, options.jobs, options.dumps)
    for cell in cells + extra:
        floor_cell = floor_cells[cell.statement]
        for who in (FLOOR, BUILTIN_FLOOR):
            figures[cell.name, who] = figures[floor_cell.name, who]

    print(f"Instructions per call (callgrind, Python {sys.version.split()[0]}, PYTHONHASHSEED=0; "
          f"2N - N turns, N = {options.calls:,}\nfor up to four items and fewer for more, "
          f"at least 4)")
    ratios = matrix_report(cells, figures) if cells else None
    complete = [series for series in SERIES
                if all((series.cell(n).name, NATIVE) in figures for n in series.sizes)]
    if complete:
        series_report(complete, figures)
    if ratios:
        summary_report(ratios)
    print(f"\n({len(wanted)} callables counted in {time.monotonic() - started:.0f} s, "
          f"{options.jobs} processes)")


if __name__ == "__main__":
    main()
