"""Loads the extension module file given as the first argument as
ostrel.safety.family into this interpreter, whatever version it was built
for, under the warning filter action given as the second ("default" if
none), and prints what happened: the warnings issued, then "loaded" or the
exception's type and message."""

import importlib.machinery
import importlib.util
import sys
import warnings

path = sys.argv[1]
action = sys.argv[2] if len(sys.argv) > 2 else "default"
loader = importlib.machinery.ExtensionFileLoader("ostrel.safety.family", path)
spec = importlib.util.spec_from_file_location("ostrel.safety.family", path, loader=loader)
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter(action)
    try:
        module = importlib.util.module_from_spec(spec)
        loader.exec_module(module)
    except Exception as e:
        outcome = f"{type(e).__name__}: {e}"
    else:
        outcome = "loaded"
for warning in caught:
    print(f"{warning.category.__name__}: {warning.message}")
print(outcome)
