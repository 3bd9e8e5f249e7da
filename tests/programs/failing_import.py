"""Fails one allocation at a time while the module is imported.

Run by test_allocation_failures.py as ``python -I failing_import.py
[errors-first]`` in a fresh interpreter that has not imported the module. For n = 0, 1, 2, ... a
forked child fails only the n-th allocation of loading ostrel.safety.family
from its spec (``_testcapi.set_nomemory(n, n + 1)``), so every run starts from
the same state, with the free lists of small tuples, lists and dicts emptied
first, so that the allocations they would serve can fail too: making the module, entering it in sys.modules and executing
it, as the import system does once it has found the ModuleSpec and taken its lock.
The load must either succeed or raise MemoryError (with no SystemError in its
chain; see out_of_memory); after a failed load, the same child imports the
module again without a failure (or finds it there, when only a first read
failed). Either way the module it ends up with must answer a set of probe calls exactly as a child that imported it
without a failure does, and the child must then exit normally (finalisation
included). The loop ends at the first n where even failing every allocation
from the n-th on lets the import succeed.

Prints one JSON line: the number of allocations and the problems found (a
child killed by a signal or exiting abnormally counts as one).
"""

import gc
import json
import os
import signal
import sys
import traceback
from pathlib import Path

import importlib
import importlib.util

import _testcapi
import typing  # noqa: F401 - imported by the module; kept out of the window

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import ostrel.safety  # noqa: E402 - the package
from support import MODULE_NAME, exception_chain, traceback_entries  # noqa: E402

# With "errors-first", the errors module is imported before; without, the
# module imports it itself inside the window.
if "errors-first" in sys.argv[1:]:
    import ostrel.safety.errors  # noqa: F401

NAME = MODULE_NAME
# More than the import allocates. The run that fails "every allocation from
# the n-th on" fails LIMIT of them: the 3.11 interpreter, unwinding an
# exception to a handler that needs its frame's offset as an int, retries
# making that int after a MemoryError, and so would loop for ever if no
# allocation could succeed again.
LIMIT = 20000
# A child that takes longer than this is killed (and reported) instead of
# holding the loop up.
CHILD_SECONDS = 60


def probes(module):
    """What a set of calls gives, as text."""
    eaf = module.enforce_allowed_family
    calls = [
        lambda: eaf({"family": " Gaussian"}),
        lambda: eaf({"family": ["t", "Poisson "]}, allowed=["T", "poisson", 7]),
        lambda: eaf({"family": ["zeta", "t", "Eta"]}),
        lambda: eaf({}),
        lambda: eaf({"family": None}),
        lambda: eaf([]),
        lambda: eaf(kwargs={"family": "sn"}),
        lambda: module._normalize_family_spec(["A ", None, 7, "\u00c9"]),
        lambda: module._normalize_family_spec(family="x"),
        lambda: module._normalize_family_spec(),
        lambda: module._normalize_link_value({"model": " NegLog"}),
        lambda: module._normalize_link_value(1, model=2),
        lambda: (eaf.__name__, eaf.__qualname__, eaf.__module__, eaf.__doc__,
                 eaf.__kwdefaults__, eaf.__annotations__, eaf.__code__.co_varnames,
                 eaf.__code__.co_filename, eaf.__code__.co_firstlineno),
        lambda: sorted(k for k in vars(module) if k not in ("__loader__", "__spec__")),
        lambda: (module.SafetyError is sys.modules["ostrel.safety.errors"].SafetyError,
                 module.Dict is typing.Dict, module.__name__, module.__package__),
    ]
    out = []
    for call in calls:
        try:
            out.append(repr(call()))
        except Exception as exc:  # noqa: BLE001 - outcomes are compared
            names = [tb.tb_frame.f_code.co_name for tb in traceback_entries(exc)]
            out.append(f"{type(exc).__name__}: {exc} {names[1:]}")
    return out


def has_system_error(exc):
    return any(isinstance(e, SystemError) for e in exception_chain(exc))


def load(spec):
    """The import system's steps for a module whose spec is found: make the
    module, enter it in sys.modules and execute it, removing it again if that
    fails. The import lock and the finding stay outside. Then the first reads
    of the functions' names and docstrings, which make them."""
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module
    try:
        spec.loader.exec_module(module)
    except BaseException:
        sys.modules.pop(spec.name, None)
        raise
    module = sys.modules[spec.name]
    for name in ("_normalize_family_spec", "_normalize_link_value", "enforce_allowed_family"):
        function = getattr(module, name)
        function.__name__, function.__doc__  # noqa: B018 - made on first read
    return module


def emptied_free_lists():
    """Objects that take what the interpreter's free lists of small tuples,
    lists and dicts hold, so that the import allocates each of those anew."""
    return ([tuple([None] * size) for size in range(1, 9) for _ in range(300)]
            + [[] for _ in range(100)] + [{} for _ in range(100)])


def out_of_memory(exc):
    """MemoryError, or the error the interpreter's lock type raises when it
    cannot allocate a lock (the import system takes one for the errors module
    that the module imports)."""
    return type(exc) is MemoryError or (
        type(exc) is RuntimeError and str(exc).startswith("can't allocate"))


def child(spec, start, stop, out):
    """The import under failing allocations (none for start None), then the probes."""
    report = {}
    signal.alarm(CHILD_SECONDS)
    held = emptied_free_lists()
    gc.disable()
    if start is not None:
        _testcapi.set_nomemory(start, stop)
    try:
        module = load(spec)
        failed = None
    except BaseException as exc:  # noqa: BLE001 - examined below
        failed = exc
    _testcapi.remove_mem_hooks()
    gc.enable()
    del held
    if failed is None:
        report["imported"] = True
    else:
        report["imported"] = False
        report["error"] = "".join(traceback.format_exception_only(type(failed), failed)).strip()
        report["where"] = [f"{f.name}:{f.lineno}" for f in traceback.extract_tb(failed.__traceback__)]
        if not out_of_memory(failed) or has_system_error(failed):
            report["problem"] = "the import raised " + report["error"]
        del failed
        try:
            module = importlib.import_module(NAME)
        except BaseException as exc:  # noqa: BLE001
            report["problem"] = f"importing again failed: {exc!r}"
            module = None
    report["probes"] = probes(module) if module is not None else None
    os.write(out, json.dumps(report).encode())


def run(spec, start, stop):
    """Forks a child for one import; returns its report (with its exit status)."""
    read, write = os.pipe()
    sys.stdout.flush()
    sys.stderr.flush()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        try:
            child(spec, start, stop, write)
        finally:
            os.close(write)
        return None
    os.close(write)
    chunks = []
    while True:
        chunk = os.read(read, 1 << 16)
        if not chunk:
            break
        chunks.append(chunk)
    os.close(read)
    _, status = os.waitpid(pid, 0)
    report = json.loads(b"".join(chunks)) if chunks else {"probes": None}
    if os.WIFSIGNALED(status):
        report["problem"] = f"killed by signal {os.WTERMSIG(status)}"
    elif os.WEXITSTATUS(status) != 0:
        report["problem"] = f"exited with status {os.WEXITSTATUS(status)}"
    return report


def main():
    spec = importlib.util.find_spec(NAME)
    normal = run(spec, None, None)
    if normal is None:
        return  # in a child: let it finish and exit normally
    problems = [] if normal.get("imported") else [f"the import fails by itself: {normal}"]
    count = None
    for n in range(LIMIT):
        report = run(spec, n, n + 1)
        if report is None:
            return
        if "problem" in report:
            problems.append(f"n = {n}: {report['problem']} (at {report.get('where')})")
        elif report["probes"] != normal["probes"]:
            diff = [(a, b) for a, b in zip(report["probes"], normal["probes"]) if a != b]
            problems.append(f"n = {n}: the module answers differently: {diff}")
        if report.get("imported"):
            probe = run(spec, n, n + LIMIT)
            if probe is None:
                return
            if probe.get("imported") and probe["probes"] == normal["probes"]:
                count = n
                break
    if count is None:
        problems.append(f"still allocating after {LIMIT} allocations")
    print(json.dumps({"allocations": count, "problems": problems}))


if __name__ == "__main__":
    main()
