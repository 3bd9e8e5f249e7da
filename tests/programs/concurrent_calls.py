"""Threads call the module on shared lists and dicts that other threads change
meanwhile, while another thread rebinds the module's names, for SECONDS
seconds. Prints the problems found (results that no serial order of the same
operations could give) and the counts of the outcomes seen.

    concurrent_calls.py SECONDS
"""

import collections
import random
import re
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from ostrel.safety import family  # noqa: E402
from ostrel.safety.errors import SafetyError  # noqa: E402
from support import Other, Text, Yielding, interpreter_text  # noqa: E402

nfs, nlv, eaf = family._normalize_family_spec, family._normalize_link_value, family.enforce_allowed_family
normalizer = nfs
sys.setswitchinterval(1e-6)

class SleepyText(str):
    def strip(self):
        time.sleep(0)
        return self
    def lower(self):
        time.sleep(0)
        return str.strip(self).lower()

class ViaText(Text):
    def __init__(self, text):
        super().__init__(SleepyText(text))

NAMES = ["Gaussian", " poisson", "T ", "zeta", "SN\t", "\u03a3\u0391\u03a3", "beta", "Cauchy"]
CANON = {n.strip().lower() for n in NAMES}
ALLOWED_NAMES = NAMES[:3] + ["\u3000Zeta", "weibull"]
ALLOWED_CANON = {n.strip().lower() for n in ALLOWED_NAMES}
DEFAULT_CANON = set(eaf.__kwdefaults__["allowed"])

MAKERS = (str, Yielding, ViaText)
SHARED_NAMES = NAMES + ALLOWED_NAMES[:3] * 3

def fresh(rng, names=SHARED_NAMES):
    # A new item that only its container holds, so that replacing or
    # removing it frees it, maybe while a call is inside its __str__.
    return rng.choice(MAKERS)(rng.choice(names))

ITEMS = [make(n) for n in NAMES for make in MAKERS]
CAP = 30

# A list that only grows, by the items of SEQUENCE in order; when full, the
# holder gets a new empty one. A walk of it must give a prefix of SEQUENCE.
rng0 = random.Random(0)
SEQUENCE = [rng0.choice(ITEMS[:-1]) for _ in range(200)]
SEQ_CANON = [str(v).strip().lower() for v in SEQUENCE]

shared = [fresh(rng0) for _ in range(10)]
shared_set = {fresh(rng0) for _ in range(5)}
allowed = [fresh(rng0, ALLOWED_NAMES) for _ in range(5)]
kwargs = {"family": shared}
link = {"model": fresh(rng0)}
grow = [[]]
deadline = time.monotonic() + float(sys.argv[1])
seen = collections.Counter()
problems = []

MISSING = "ostrel safety check: please pass the 'family' argument explicitly."
EMPTY = "ostrel safety check: 'family' may not be empty."
DISALLOWED = re.compile(r"ostrel safety check: unsupported family requested: (.*)\. Only (.*) allowed\.", re.S)


def _grow_while_walking():
    grown = {1}
    for _ in grown:
        grown.add(object())


SET_CHANGED = (RuntimeError, interpreter_text(RuntimeError, _grow_while_walking))
NO_NORMALIZER = (NameError, "name '_normalize_family_spec' is not defined")


def names_of(text):
    return set(text.split(", ")) if text else set()

def refusal_fits(exc, allowed_canon):
    if type(exc) not in (SafetyError, Other):
        return False
    message = str(exc)
    if message in (MISSING, EMPTY):
        return True
    match = DISALLOWED.fullmatch(message)
    if not match:
        return False
    requested, allowed_text = names_of(match[1]), match[2].split(", ") if match[2] else []
    return (requested <= CANON and not requested & set(allowed_text)
            and set(allowed_text) <= allowed_canon and allowed_text == sorted(set(allowed_text)))

def check(what, call, fits, expected_errors=()):
    try:
        result = call()
    except Exception as exc:
        ok = (type(exc), str(exc)) in expected_errors or fits(exc)
        seen[what + " " + type(exc).__name__] += 1
        if not ok:
            problems.append((what, repr(exc)))
        return
    seen[what + " ok"] += 1
    if not fits(result):
        problems.append((what, repr(result)))

def canonical_names(result, kind, allowed_canon=CANON):
    return type(result) is kind and set(result) <= (CANON & allowed_canon)

def prefix(result, kind):
    return type(result) is kind and list(result) == SEQ_CANON[:len(result)]

def caller(seed):
    rng = random.Random(seed)
    while time.monotonic() < deadline:
        op = rng.randrange(7)
        if op == 0:
            check("list", lambda: nfs(shared), lambda r: canonical_names(r, list) and len(r) <= CAP)
        elif op == 1:
            check("growing", lambda: nfs(grow[0]), lambda r: prefix(r, list))
        elif op == 2:
            check("set", lambda: nfs(shared_set), lambda r: canonical_names(r, list), [SET_CHANGED])
        elif op == 3:
            check("enforce", lambda: eaf(kwargs, allowed=allowed),
                  lambda r: canonical_names(r, tuple, ALLOWED_CANON) if type(r) is tuple else refusal_fits(r, ALLOWED_CANON),
                  [SET_CHANGED, NO_NORMALIZER])
        elif op == 4:
            check("enforce default", lambda: eaf(kwargs),
                  lambda r: canonical_names(r, tuple, DEFAULT_CANON) if type(r) is tuple else refusal_fits(r, DEFAULT_CANON),
                  [SET_CHANGED, NO_NORMALIZER])
        elif op == 5:
            check("enforce growing", lambda: eaf({"family": grow[0]}, allowed=NAMES),
                  lambda r: prefix(r, tuple) if type(r) is tuple else (type(r) in (SafetyError, Other) and str(r) == EMPTY),
                  [NO_NORMALIZER])
        else:
            check("link", lambda: nlv(link), lambda r: r is None or r in CANON)

def mutator(seed):
    rng = random.Random(seed)
    while time.monotonic() < deadline:
        op = rng.randrange(11)
        target = shared if rng.random() < 0.6 else allowed
        names = SHARED_NAMES if target is shared else ALLOWED_NAMES
        length = len(target)  # the other mutator may shrink it meanwhile
        try:
            if op == 0 and length < CAP:
                target.append(fresh(rng, names))
            elif op == 1 and length:
                target.pop(rng.randrange(length))
            elif op == 2 and rng.random() < 0.2:
                target.clear()
            elif op == 3 and length:
                target[rng.randrange(length)] = fresh(rng, names)
        except IndexError:
            pass
        if op == 4:
            kwargs["family"] = rng.choice(
                [shared, tuple(shared[:2]), shared_set, [fresh(rng), None, fresh(rng)]] + [fresh(rng)] * 3)
        elif op == 5:
            kwargs.pop("family", None)
        elif op == 6 and len(shared_set) < CAP:
            shared_set.add(fresh(rng))
        elif op == 7 and shared_set:
            try:
                shared_set.pop()
            except KeyError:
                pass
        elif op == 8:
            link["model"] = fresh(rng)
        elif op == 9:
            link.pop("model", None)
        else:
            time.sleep(0)

def appender():
    index = 0
    while time.monotonic() < deadline:
        if len(grow[0]) >= len(SEQUENCE):
            grow[0] = []
        grow[0].append(SEQUENCE[len(grow[0])])
        time.sleep(0)

def rebinder(seed):
    rng = random.Random(seed)
    while time.monotonic() < deadline:
        family.SafetyError = Other
        time.sleep(0)
        family.SafetyError = SafetyError
        if rng.random() < 0.05:
            del family._normalize_family_spec
            time.sleep(0)
            family._normalize_family_spec = normalizer
        time.sleep(0)

threading.excepthook = lambda args: problems.append(("thread", repr(args.exc_value)))
threads = [threading.Thread(target=caller, args=(i,)) for i in range(4)]
threads += [threading.Thread(target=mutator, args=(10 + i,)) for i in range(2)]
threads += [threading.Thread(target=appender), threading.Thread(target=rebinder, args=(20,))]
for t in threads:
    t.start()
for t in threads:
    t.join()

assert family.SafetyError is SafetyError and family._normalize_family_spec is normalizer
assert eaf({"family": " Gaussian"}) == ("gaussian",)
print(problems[:5])
print(dict(seen))
