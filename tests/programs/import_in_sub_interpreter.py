"""Imports ostrel.safety.family in a new sub-interpreter of each kind named
on the command line ("isolated": its own GIL where the interpreter offers
it, "legacy": sharing the main interpreter's), optionally after importing it
in the main interpreter ("main" as an argument, in order). Prints one line
per step: the step and "ok" or the ImportError's message."""

import sys

try:
    import _interpreters as interpreters  # 3.13
except ImportError:
    import _xxsubinterpreters as interpreters


def new_interpreter(kind):
    if sys.version_info >= (3, 13):
        return interpreters.create(kind)
    return interpreters.create(isolated=(kind == "isolated"))


def run(kind):
    interp = new_interpreter(kind)
    try:
        failure = interpreters.run_string(interp, "import ostrel.safety.family")
    except interpreters.RunFailedError as e:  # up to 3.12
        failure = str(e).split(": ", 1)[1]
    else:
        failure = failure and failure.msg  # 3.13 returns the exception's description
    finally:
        interpreters.destroy(interp)
    return failure or "ok"


for step in sys.argv[1:]:
    if step == "main":
        try:
            import ostrel.safety.family
        except ImportError as e:
            print(step, e)
        else:
            print(step, "ok")
    else:
        print(step, run(step))
