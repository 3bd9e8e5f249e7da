"""Changes the docstring of one of the module's functions before anything has
read it, then reads it back twice.

Usage: doc_before_first_read.py FUNCTION ATTRIBUTE ACTION, where ATTRIBUTE is
__doc__ or func_doc and ACTION is "assign" (a new object of its own) or
"delete". Prints one line per read: "assigned" when the read gives the very
object assigned, else the repr of what it gave.
"""

import sys

import ostrel.safety.family as family

function_name, attribute, action = sys.argv[1:]
function = getattr(family, function_name)
assigned = object()
if action == "assign":
    setattr(function, attribute, assigned)
else:
    delattr(function, attribute)
for _ in range(2):
    value = getattr(function, attribute)
    print("assigned" if value is assigned else repr(value))
