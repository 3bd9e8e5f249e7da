"""Reads or changes the code object or the annotations of one of the module's
functions before anything else has read them, then reads them back twice.

Usage: introspection_before_first_read.py FUNCTION ACTION, where ACTION is one
of ACTIONS below. Prints one line per read: for a code object, its fields and
whether every name in co_varnames is interned; for annotations, their items,
or "assigned" when the read gives the very object assigned. A last line says
whether the two reads gave one object (and, for the code object, whether
func_code gives it too).
"""

import sys

import ostrel.safety.family as family


def code_line(code):
    interned = all(sys.intern(name) is name for name in code.co_varnames)
    return repr((code.co_name, code.co_varnames, code.co_argcount, code.co_kwonlyargcount,
                 code.co_firstlineno, interned))


function_name, action = sys.argv[1:]
function = getattr(family, function_name)
assigned = {"x": "int"}
if action == "code":
    reads = [function.__code__, function.__code__]
    print(*(code_line(code) for code in reads), sep="\n")
    print(reads[0] is reads[1] and function.func_code is reads[0])
elif action == "code-by-alias":
    reads = [function.func_code, function.func_code]
    print(*(code_line(code) for code in reads), sep="\n")
    print(reads[0] is reads[1] and function.__code__ is reads[0])
else:
    if action == "assign":
        function.__annotations__ = assigned
    elif action == "delete":
        del function.__annotations__
    elif action == "none":
        function.__annotations__ = None
    elif action == "annotate":  # 3.14 and later
        function.__annotate__ = lambda format: {"made": format}
    elif action == "annotate-none":  # 3.14 and later
        function.__annotate__ = None
    elif action != "read":
        sys.exit(f"unknown action {action}")
    reads = [function.__annotations__, function.__annotations__]
    for value in reads:
        print("assigned" if value is assigned else repr(list(value.items())))
    print(reads[0] is reads[1] and type(reads[0]) is dict)
