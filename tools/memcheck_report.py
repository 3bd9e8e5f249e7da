"""Reads memcheck's XML report of a run and fails on what the module is to blame for.

Usage: memcheck_report.py REPORT.xml [--module PATH]

Fails (exit status 1) when the report has any memory error (an invalid read or
write, a use of an uninitialised value, ...), or a block definitely lost whose
allocation stack passes through the module's shared object. A process that
finalises the interpreter also shows blocks that the interpreter itself loses;
their stacks never reach the module, and they are only counted. PATH is the
module's shared object; by default the one that this Python would import.
"""

import argparse
import importlib.util
import os
import sys
import xml.etree.ElementTree as ET

DEFINITE = "Leak_DefinitelyLost"
OTHER_LEAKS = {"Leak_IndirectlyLost", "Leak_PossiblyLost", "Leak_StillReachable"}


def module_path():
    spec = importlib.util.find_spec("ostrel.safety.family")
    if spec is None or spec.origin is None:
        sys.exit("memcheck_report: ostrel.safety.family is not installed for this Python")
    return spec.origin


def describe(error):
    what = error.find("xwhat")
    text = what.findtext("text") if what is not None else error.findtext("what")
    lines = [text or error.findtext("kind")]
    for frame in error.iter("frame"):
        fn = frame.findtext("fn") or "???"
        where = frame.findtext("file")
        where = f"{where}:{frame.findtext('line')}" if where else frame.findtext("obj") or "?"
        lines.append(f"    {fn} ({where})")
    return "\n".join(lines)


def leaked_bytes(error):
    what = error.find("xwhat")
    return int(what.findtext("leakedbytes", "0")) if what is not None else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("report")
    parser.add_argument("--module", default=None)
    args = parser.parse_args()
    module = os.path.realpath(args.module or module_path())

    try:
        root = ET.parse(args.report).getroot()
    except (OSError, ET.ParseError) as error:
        sys.exit(f"memcheck_report: cannot read {args.report}: {error}")
    if "FINISHED" not in [state.text for state in root.iter("state")]:
        sys.exit(f"memcheck_report: {args.report} holds no finished run")

    memory_errors, module_leaks, other_definite = [], [], []
    for error in root.findall("error"):
        kind = error.findtext("kind")
        if kind == DEFINITE:
            objects = {os.path.realpath(f.findtext("obj") or "") for f in error.iter("frame")}
            (module_leaks if module in objects else other_definite).append(error)
        elif kind not in OTHER_LEAKS:
            memory_errors.append(error)

    for error in memory_errors + module_leaks:
        print(describe(error), end="\n\n")
    module_bytes = sum(leaked_bytes(e) for e in module_leaks)
    other_bytes = sum(leaked_bytes(e) for e in other_definite)
    print(f"memory errors: {len(memory_errors)}")
    print(f"definitely lost from the module: {module_bytes} bytes in {len(module_leaks)} records")
    print(f"definitely lost elsewhere (not counted): {other_bytes} bytes in "
          f"{len(other_definite)} records")
    return 1 if memory_errors or module_leaks else 0


if __name__ == "__main__":
    sys.exit(main())
