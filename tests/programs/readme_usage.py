"""Runs the Python block of a README's "Usage" section and reports, as JSON on
stdout, what it printed and which module it ran against.

    python readme_usage.py README.md
"""

import contextlib
import importlib.machinery
import io
import json
import re
import sys

readme = open(sys.argv[1], encoding="utf-8").read()
section = readme.split("\n## Usage\n", 1)[1].split("\n## ", 1)[0]
block = re.search(r"```python\n(.*?)```", section, re.DOTALL).group(1)

printed = io.StringIO()
with contextlib.redirect_stdout(printed):
    exec(compile(block, "README.md (Usage)", "exec"), {"__name__": "__usage__"})

import ostrel.safety.family as family  # noqa: E402

json.dump(
    {
        "printed": printed.getvalue(),
        "module_file": family.__file__,
        "extension_suffixes": importlib.machinery.EXTENSION_SUFFIXES,
        "prefix": sys.prefix,
        "version": "%d.%d" % sys.version_info[:2],
        "calls": [
            family.enforce_allowed_family({"family": [" Poisson", "GAMMA "]}),
            family._normalize_family_spec(("T", None, " sn")),
            family._normalize_link_value({"model": "NegLog "}),
        ],
    },
    sys.stdout,
)
