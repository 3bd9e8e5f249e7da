"""A walked list that grows by 100,000 items at every conversion, under an
address-space limit 400 MiB above the current size: the walk of family and of
allowed must each end in MemoryError, after which the module still works.
Prints one line of results after each.
"""

import resource

from ostrel.safety.family import _normalize_family_spec as nfs, enforce_allowed_family as eaf


class Spawner:
    # Every conversion makes the walked list longer, without end.
    def __str__(self):
        walked.extend([self] * 100_000)
        return "x"


with open("/proc/self/statm") as statm:
    size = int(statm.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (size + (400 << 20), resource.RLIM_INFINITY))
for call in (lambda: nfs(walked), lambda: eaf({"family": "x"}, allowed=walked)):
    walked = [Spawner()]
    try:
        call()
    except MemoryError:
        pass
    else:
        raise AssertionError("the walk ended")
    walked = None
    print(nfs([" A", Spawner.__name__]), eaf({"family": " Gaussian"}))
