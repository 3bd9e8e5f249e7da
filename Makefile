# Developer workflow: `make help` (or a bare `make`) lists every target with a
# line on each; `make demo` and `make test` are the usual two.
#
# PYTHON is the interpreter that creates the venv: a supported CPython (3.10 to
# 3.15, not free-threaded; tools/pythons checks it and says what it is when it
# is not), or a debug build of one (Py_DEBUG), named by its version with a `d`:
# 3.11d, 3.14d. By default it is the oldest supported version found, 3.10 where
# it is installed (looked for as python3.1x on PATH, in pyenv's versions
# directory, through `pyenv which` and, for the versions this system does not
# have, in the Debian sid root of tools/sid-root). Override with
# `make PYTHON=3.12` (found the same way) or `make PYTHON=/path/to/python3.12`:
# then the venvs are those of that version, .venv-3.12 (the one `make test-all`
# uses), .venv-sanitize-3.12, .venv-3.14d, ..., so that switching between
# versions keeps each one's build. A venv that another interpreter made is made
# again.
# An interpreter of the sid root (3.14 and 3.15 here, release and debug) runs
# only inside that root, and so do the venvs it makes: `make TARGET PYTHON=3.14`
# on the host makes the root if it is missing, installs there the system tools
# that TARGET needs (valgrind, clang), and runs the whole make inside it
# (`tools/sid-root run make TARGET PYTHON=3.14`); the variables given on the
# command line and the environment pass through, and the paths are the same
# inside (the project folder and /tmp are mounted at their own paths).
# WERROR=1 builds the extension with -Werror (.ci/run sets it); PYTEST_ARGS is
# passed on to pytest by `make test`, `make sanitize` and `make valgrind`, and
# TESTS (default: tests) names the test files or directories they run, e.g.
# `make test TESTS=tests/test_threads.py`.

SHELL := /bin/bash
.DEFAULT_GOAL := help

PYTHONS := $(CURDIR)/tools/pythons
SID_ROOT := $(CURDIR)/tools/sid-root
APT_INSTALL := $(CURDIR)/tools/apt-install
# The sid root of this tree, also for the makes and tests that run in a copy of it
# (the unpacked sdist of `make dist-check`), which would otherwise make their own.
export OSTREL_SID_ROOT ?= $(shell "$(SID_ROOT)" path 2>/dev/null)

# One line per target, for `make help`.
define HELP
Targets (PYTHON=3.1x or 3.1xd picks the interpreter; DEVELOPING.md says more):
  make demo                build, install into the venv, run examples/demo.py
  make test                build, install into the venv, run the whole suite (TESTS=, PYTEST_ARGS=)
  make install             build and install into the venv, with the developer tools (dependency group test)
  make venv                make the venv of PYTHON (again when another interpreter made it)
  make test-all            the suite on every supported release build found, one venv each, side by side
  make test-debug          the suite on every debug build (3.Xd) found, one venv each
  make sanitize            the suite against an AddressSanitizer + UBSan build
  make valgrind            the in-process tests and the embedding program under memcheck
  make valgrind-embed      the embedding program (several runtimes in one process) under memcheck
  make coverage            line and branch coverage of native/ under the suite (gcovr)
  make fuzz                coverage-guided fuzzing for FUZZ_SECONDS (default 600)
  make bench               times against plain Python and a floor, scaling, memory, import time
  make bench-instructions  instructions per call of a matrix of inputs against their limits, and of the import (callgrind)
  make wheels              a wheel per supported interpreter found, and an sdist, in dist/
  make dist-check          make wheels, each installed into a fresh venv and run, the suite from the sdist
  make mutate              mutants of native/ against the suite (a developer's check, not in CI)
  make clean               remove build/ (but the sid root), dist/ and the caches; not the venvs
  make help                this list
endef
export HELP

.PHONY: help
help:
	@echo "$$HELP"

# On the host, an interpreter of the sid root: every goal runs inside the root.
ifneq ($(OSTREL_IN_SID_ROOT),1)
ifneq ($(origin PYTHON),undefined)
SID_ROOT_PYTHON := $(shell "$(PYTHONS)" in-sid-root "$(PYTHON)" 2>/dev/null)
endif
endif

ifneq ($(SID_ROOT_PYTHON),)

DELEGATED := $(filter-out help,$(MAKECMDGOALS))
# The system tools that these goals need, installed in the root from the host, one
# install at a time, before any make runs there.
SID_ROOT_PACKAGES := $(if $(filter valgrind valgrind-embed bench-instructions,$(DELEGATED)),valgrind) \
  $(if $(filter fuzz,$(DELEGATED)),clang llvm)
.PHONY: $(DELEGATED)
ifneq ($(DELEGATED),)
$(firstword $(DELEGATED)):
	@"$(SID_ROOT)" ensure
	$(if $(strip $(SID_ROOT_PACKAGES)),@"$(SID_ROOT)" install $(SID_ROOT_PACKAGES))
	$(if $(filter fuzz,$(DELEGATED)),@"$(SID_ROOT)" install "libclang-rt-$$("$(SID_ROOT)" run clang -dumpversion | cut -d. -f1)-dev")
	@echo "=== in the sid root: make $(DELEGATED) PYTHON=$(SID_ROOT_PYTHON)"
	+@cd "$(CURDIR)" && "$(SID_ROOT)" run make --no-print-directory $(DELEGATED) PYTHON="$(SID_ROOT_PYTHON)"
$(wordlist 2,$(words $(DELEGATED)),$(DELEGATED)): $(firstword $(DELEGATED)) ; @:
endif

else

ifeq ($(origin PYTHON),undefined)
PYTHON := $(shell "$(PYTHONS)" default)
VENV_SUFFIX :=
else
# Empty when PYTHON is not supported; check-python then stops with the reason.
VENV_SUFFIX := -$(shell "$(PYTHONS)" version "$(PYTHON)" 2>/dev/null)
endif

TESTS ?= tests
VENV := $(CURDIR)/.venv$(VENV_SUFFIX)
VPY := $(VENV)/bin/python
# One lock per venv: installs into different venvs may run side by side.
LOCK := $(CURDIR)/build/$(notdir $(VENV)).lock
PIP_FLAGS := --quiet --disable-pip-version-check
ifeq ($(SANITIZE),1)
# Unstripped, so that sanitizer reports name the module's functions and lines.
PIP_FLAGS += --config-settings=cmake.define.OSTREL_SANITIZE=ON --config-settings=install.strip=false
endif
COVERAGE_BUILD := $(CURDIR)/build/coverage
ifeq ($(COVERAGE),1)
# Built in a known directory, where the counters' notes stay for gcovr.
PIP_FLAGS += --config-settings=cmake.define.OSTREL_COVERAGE=ON --config-settings=install.strip=false \
  --config-settings=build-dir="$(COVERAGE_BUILD)"
endif
ifeq ($(FUZZ),1)
# With clang, and unstripped, so that reports and coverage name the module's lines.
PIP_FLAGS += --config-settings=cmake.define.OSTREL_FUZZ=ON --config-settings=cmake.define.CMAKE_CXX_COMPILER=clang++ \
  --config-settings=install.strip=false
endif
ifeq ($(WERROR),1)
PIP_FLAGS += --config-settings=cmake.define.OSTREL_WERROR=ON
endif

.PHONY: venv install _install demo test bench bench-instructions sanitize valgrind clean check-python coverage check-valgrind test-all test-debug wheels dist-check valgrind-embed mutate check-clang fuzz

check-python:
	@"$(PYTHONS)" check "$(PYTHON)" >/dev/null

# Creates $(VENV), again if the one there was made by another interpreter than
# PYTHON (another executable, or another build of it), and upgrades pip.
# Debian's own interpreters (/usr/bin/python3.X, python3.Xd) make venvs and build
# modules only with their -venv and -dev packages, which are installed when missing.
venv: check-python
	@python=$$("$(PYTHONS)" check "$(PYTHON)") || exit 1; \
	if ! "$(PYTHONS)" same-as "$(VENV)" "$$python"; then \
	  case "$$python" in /usr/bin/python3.*) \
	    minor=$$("$$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])') || exit 1; \
	    packages=; \
	    "$$python" -c 'import ensurepip' 2>/dev/null || packages="python$$minor-venv"; \
	    [ -e "$$("$$python" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')/Python.h" ] || \
	      packages="$$packages python$$minor-dev"; \
	    [ -z "$$packages" ] || "$(APT_INSTALL)" $$packages || exit 1;; \
	  esac; \
	  echo "creating $(VENV) with $$python"; \
	  rm -rf "$(VENV)"; \
	  { "$$python" -m venv "$(VENV)" && \
	    "$(VPY)" -m pip install $(PIP_FLAGS) --upgrade pip; } || { rm -rf "$(VENV)"; exit 1; }; \
	fi

# Builds the package from the current tree and installs it into $(VENV), with
# the developer's tools of the dependency group `test` (pyproject.toml), which
# `pip install --group` reads from pip 25.1 on: an older pip is upgraded first.
# Serialised by a lock so concurrent calls are safe.
install:
	@mkdir -p "$(dir $(LOCK))"
	@flock "$(LOCK)" $(MAKE) --no-print-directory _install PYTHON="$(PYTHON)" VENV="$(VENV)"

# $(call pip_with_groups,PYTHON): a pip that reads dependency groups in that venv.
pip_with_groups = "$(1)" -c 'import sys, pip; sys.exit(tuple(map(int, pip.__version__.split(".")[:2])) < (25, 1))' || \
  "$(1)" -m pip install $(PIP_FLAGS) --upgrade "pip>=25.1"
TEST_GROUP := --group "$(CURDIR)/pyproject.toml:test"

_install: venv
	@$(call pip_with_groups,$(VPY))
	"$(VPY)" -m pip install $(PIP_FLAGS) $(TEST_GROUP) "$(CURDIR)"

demo: install
	"$(VPY)" examples/demo.py

test: install
	"$(VPY)" -m pytest $(TESTS) $(PYTEST_ARGS)

# BENCH_ARGS is passed on (e.g. BENCH_ARGS='--only many-names' times the
# refusals of many names alone).
bench: install
	"$(VPY)" bench/bench.py $(BENCH_ARGS)

# Instructions per call under callgrind (needs valgrind) of a matrix of inputs
# (bench/instructions.py: each function by the case, length, count and
# container of the names, the allow-list, refusals and link values), each cell
# beside its limit (bench/limits.c: a builtin that does only the cell's
# irreducible work, with the same result or exception), the plain-Python
# reference and the two floors (an identity of its own vectorcall type, and one
# as a builtin of the limit's convention): each the difference of two loop
# lengths (N and 2N turns, PYTHONHASHSEED=0) counted between callgrind's client
# requests in a few processes, and the ratio native / (limit + floor - builtin
# floor); then growth series of explicit allow-lists and refusals up to 10,000
# names. BENCH_ARGS is passed on (e.g. BENCH_ARGS='--jobs 6 "link |"').
# Then the import beside an empty C extension module in the same folder, after
# the same prelude (bench/import_cost.py): instructions, and the medians of
# IMPORT_RUNS fresh interpreters each, pinned to one CPU, taking turns.
IMPORT_RUNS ?= 201
bench-instructions: check-valgrind install
	"$(VPY)" bench/instructions.py --valgrind "$(VALGRIND)" $(BENCH_ARGS)
	"$(VPY)" bench/import_cost.py --valgrind "$(VALGRIND)" --runs "$(IMPORT_RUNS)"

# The whole suite against an AddressSanitizer + UBSan build, in its own venv
# (.venv-sanitize) so that .venv keeps the ordinary build. The interpreter is
# not instrumented, so the sanitizer runtimes are preloaded. Every process the
# tests start inherits them: the fresh interpreters of the loading and leak
# tests load the instrumented module too, and cmake, ninja, the compiler and
# mypy run unharmed with them. PYTHONMALLOC=malloc sends the pytest process's
# allocations through malloc, where AddressSanitizer sees them (the fresh
# interpreters run isolated, with the interpreter's own allocator). Any report
# aborts the process it is in and so fails the run; pytest captures at the
# Python level only, so a report from its own process reaches the terminal.
# Leak checking stays off: the interpreter does not free everything at exit,
# and with its short stacks a suppression could not tell the module's
# allocations from the interpreter's. tests/test_leaks.py and `make valgrind`
# look for leaks instead.
# `-rs` lists every skipped test with its reason (a test that cannot run
# against the sanitizer runtimes says so).
SANITIZE_VENV := $(CURDIR)/.venv-sanitize$(VENV_SUFFIX)
SANITIZER_RUNTIMES = $(shell g++ -print-file-name=libasan.so) $(shell g++ -print-file-name=libubsan.so)
sanitize:
	@$(MAKE) --no-print-directory install SANITIZE=1 VENV="$(SANITIZE_VENV)"
	LD_PRELOAD="$(SANITIZER_RUNTIMES)" PYTHONMALLOC=malloc \
	  ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=1:print_summary=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  "$(SANITIZE_VENV)/bin/python" -m pytest --capture=sys --hypothesis-profile=instrumented -rs $(TESTS) $(PYTEST_ARGS)

# The tests that run in the pytest process itself (all but those marked
# `subprocess`), under valgrind's memcheck with the ordinary build. Fails on
# any memory error and on memory definitely lost; tools/valgrind.supp hides a
# glibc false positive and one leak in CPython's parser. The full report is
# written to build/valgrind.log (build/valgrind-3.12.log with PYTHON=3.12, so that
# runs for two versions may go side by side). VALGRIND names the valgrind to run.
VALGRIND ?= valgrind
VALGRIND_LOG := $(CURDIR)/build/valgrind$(VENV_SUFFIX).log
check-valgrind:
	@if [ "$(VALGRIND)" = valgrind ] && ! command -v valgrind >/dev/null 2>&1; then \
	  "$(APT_INSTALL)" valgrind; \
	fi
	@if ! command -v "$(VALGRIND)" >/dev/null 2>&1; then \
	  echo "error: valgrind not found ('$(VALGRIND)'): install it (apt-get install valgrind) or pass VALGRIND=/path/to/valgrind" >&2; \
	  exit 1; \
	fi
valgrind: check-valgrind install valgrind-embed
	@mkdir -p build
	@rm -f "$(VALGRIND_LOG)"
	PYTHONMALLOC=malloc "$(VALGRIND)" --error-exitcode=9 --leak-check=full --show-leak-kinds=definite \
	  --errors-for-leak-kinds=definite --suppressions=tools/valgrind.supp --num-callers=40 \
	  --log-file="$(VALGRIND_LOG)" "$(VPY)" -m pytest -p no:cacheprovider --hypothesis-profile=instrumented \
	  -m "not subprocess" $(TESTS) $(PYTEST_ARGS); \
	  status=$$?; grep -E "ERROR SUMMARY|definitely lost:" "$(VALGRIND_LOG)"; exit $$status

# Line and branch coverage of native/ under the whole suite, from a build with
# gcov counters in its own venv (.venv-coverage). The build directory is made
# afresh, so the counts start at zero; every process that loads the module
# (the fresh interpreters of the subprocess tests too) adds its counts to the
# same .gcda files at exit. gcovr prints a table per file, once with lines and
# once with branches. Branches that the compiler adds for exceptions
# (throw/cleanup) and ones it proves unreachable are left out: the module
# throws none, so they cannot be taken.
COVERAGE_VENV := $(CURDIR)/.venv-coverage$(VENV_SUFFIX)
GCOVR_FLAGS = --root "$(CURDIR)" --filter '$(CURDIR)/native/[^/]*$$' \
  --exclude-unreachable-branches --exclude-throw-branches --merge-lines \
  --gcov-ignore-parse-errors=suspicious_hits.warn_once_per_file "$(COVERAGE_BUILD)"
coverage:
	rm -rf "$(COVERAGE_BUILD)"
	@$(MAKE) --no-print-directory install COVERAGE=1 VENV="$(COVERAGE_VENV)"
	"$(COVERAGE_VENV)/bin/python" -m pip install $(PIP_FLAGS) gcovr
	"$(COVERAGE_VENV)/bin/python" -m pytest --hypothesis-profile=instrumented tests $(PYTEST_ARGS); \
	  status=$$?; \
	  "$(COVERAGE_VENV)/bin/gcovr" $(GCOVR_FLAGS) --txt-metric line && \
	  "$(COVERAGE_VENV)/bin/gcovr" $(GCOVR_FLAGS) --txt-metric branch || status=1; \
	  exit $$status

# Coverage-guided fuzzing of the module (fuzz/fuzz_family.py says how the
# harness works): atheris on libFuzzer, against a clang build with sanitizer
# coverage, AddressSanitizer and UBSan, in its own venv (.venv-fuzz, or
# .venv-fuzz-3.12 with PYTHON=3.12, and so on). Runs FUZZ_JOBS processes
# (default 1) for FUZZ_SECONDS (default 600), pinned to the comma-separated
# FUZZ_CPUS if given, from the stored corpus fuzz/corpus; then, with
# FUZZ_MERGE=1 (the default), adds to that corpus the inputs that bring a
# feature it lacks, for the next run to start from (commit it; the corpus is
# shared by the interpreters). Prints the executions, the rate, the module's
# edges covered, the CPU time and the findings (divergences from the model,
# sanitizer reports, timeouts, running out of memory), and fails if there is
# one; logs, the timed progress of the edges and the findings are in
# build/fuzz (build/fuzz-3.12 with PYTHON=3.12). FUZZ_COVERAGE=1 also lists, for
# each file of native/, the edges that the stored corpus covers (with
# FUZZ_SECONDS=0 that alone). Installs clang, its compiler runtime and
# llvm-symbolizer from Debian when missing (in the sid root for its versions);
# atheris comes from PyPI: 2.3.0 on 3.10 (later versions do not run there),
# the latest 3.x elsewhere; where no release of it runs (3.15 so far: its sources
# build there but refuse the version), the run stops with that said.
FUZZ_VENV := $(CURDIR)/.venv-fuzz$(VENV_SUFFIX)
FUZZ_SECONDS ?= 600
FUZZ_JOBS ?= 1
FUZZ_CPUS ?=
FUZZ_MERGE ?= 1
FUZZ_COVERAGE ?= 0
check-clang:
	@if ! command -v clang++ >/dev/null 2>&1 || ! command -v llvm-symbolizer >/dev/null 2>&1 || \
	  [ ! -e "$$(clang++ -print-file-name=libclang_rt.fuzzer_no_main-x86_64.a)" ]; then \
	  "$(APT_INSTALL)" clang llvm && \
	  "$(APT_INSTALL)" "libclang-rt-$$(clang -dumpversion | cut -d. -f1)-dev"; \
	fi
fuzz: check-clang
	@$(MAKE) --no-print-directory install FUZZ=1 VENV="$(FUZZ_VENV)"
	CC=clang CXX=clang++ "$(FUZZ_VENV)/bin/python" -m pip install --quiet --disable-pip-version-check \
	  "atheris==2.3.0; python_version < '3.11'" "atheris>=3.0,<4; python_version >= '3.11'"
	@"$(FUZZ_VENV)/bin/python" -c "import atheris" || { \
	  echo "error: atheris, installed from PyPI, does not run on $$("$(FUZZ_VENV)/bin/python" -c 'import sys; print(sys.version.split()[0])'): no release of it supports this version yet; fuzz with an older PYTHON" >&2; \
	  exit 1; }
	"$(FUZZ_VENV)/bin/python" fuzz/campaign.py --seconds "$(FUZZ_SECONDS)" --jobs "$(FUZZ_JOBS)" \
	  --cpus "$(FUZZ_CPUS)" $(if $(filter 1,$(FUZZ_MERGE)),--merge) $(if $(filter 1,$(FUZZ_COVERAGE)),--coverage) \
	  --work "$(CURDIR)/build/fuzz$(VENV_SUFFIX)"

# --- every supported interpreter ---------------------------------------------
# `make test-all` runs the whole suite on each supported CPython that
# tools/pythons finds, each in its own venv (.venv-3.X), several at a time
# (TEST_ALL_JOBS, default: the number of CPUs), and prints a line per version;
# it fails if any run failed (REQUIRE_ALL_VERSIONS=1: or any version is
# missing). TEST_ALL_DEBUG=1 adds the debug builds found (3.11d, ...: venvs
# .venv-3.11d, ...); `make test-debug` runs those alone; TEST_ALL_VERSIONS="3.11d
# 3.14d" names the versions instead (tools/test-all says more).
# `make wheels` puts a wheel per supported release interpreter found
# (manylinux-tagged by auditwheel where it can; those of the sid root built
# there) and an sdist into dist/. `make dist-check` builds
# them, installs each wheel and the sdist into a fresh venv of its interpreter
# and runs the README's usage example there, checks their metadata and the
# wheels' tags against `auditwheel show` (tests/test_dist.py), then runs the
# whole suite from the unpacked sdist and says so in a last line.
test-all test-debug: export TEST_ALL_PYTEST_ARGS = $(PYTEST_ARGS)
test-all:
	@MAKE="$(MAKE)" "$(CURDIR)/tools/test-all"
test-debug:
	@MAKE="$(MAKE)" TEST_ALL_DEBUG=only "$(CURDIR)/tools/test-all"

wheels: export WHEEL_PIP_FLAGS = $(PIP_FLAGS)
wheels:
	@MAKE="$(MAKE)" "$(CURDIR)/tools/wheels"

SDIST_TREE := $(CURDIR)/build/sdist-check
dist-check: wheels install
	OSTREL_DIST="$(CURDIR)/dist" OSTREL_AUDITWHEEL="$(CURDIR)/.venv-dist/bin/auditwheel" "$(VPY)" -m pytest -p no:cacheprovider tests/test_dist.py $(PYTEST_ARGS)
	rm -rf "$(SDIST_TREE)" && mkdir -p "$(SDIST_TREE)"
	tar -xzf dist/ostrel-*.tar.gz -C "$(SDIST_TREE)"
	$(MAKE) --no-print-directory -C "$(SDIST_TREE)"/ostrel-* test PYTHON="$(PYTHON)" PYTEST_ARGS="$(PYTEST_ARGS)"
	@echo "dist-check passed: $$(cd dist && ls ostrel-*.whl | wc -l) wheels and the sdist in dist/ installed and ran in fresh venvs; the suite passed in the unpacked sdist"

# The embedding program of tests/test_reinit.py (several runtimes in one
# process) under memcheck. The interpreter loses some blocks of its own when it
# finalises, so only memory errors and blocks definitely lost whose allocation
# stack passes through the module fail the run (tools/memcheck_report.py).
# The program's own output is in build/embed/output.txt, memcheck's report in
# build/valgrind-embed.xml (build/embed-3.12/ and build/valgrind-embed-3.12.xml with
# PYTHON=3.12).
EMBED_BUILD := $(CURDIR)/build/embed$(VENV_SUFFIX)
EMBED_XML := $(CURDIR)/build/valgrind-embed$(VENV_SUFFIX).xml
valgrind-embed: check-valgrind install
	@mkdir -p "$(EMBED_BUILD)"
	"$(VENV)/bin/cmake" -S native/embed_tests -B "$(EMBED_BUILD)" -G Ninja \
	  -DCMAKE_MAKE_PROGRAM="$(VENV)/bin/ninja" -DCMAKE_BUILD_TYPE=Release \
	  -DPython_EXECUTABLE="$(VPY)" >/dev/null
	"$(VENV)/bin/cmake" --build "$(EMBED_BUILD)" >/dev/null
	@rm -f "$(EMBED_XML)"
	PYTHONMALLOC=malloc "$(VALGRIND)" --leak-check=full --show-leak-kinds=definite \
	  --errors-for-leak-kinds=none --suppressions=tools/valgrind.supp --num-callers=40 \
	  --xml=yes --xml-file="$(EMBED_XML)" \
	  "$(EMBED_BUILD)/reinit_test" "$(VPY)" "$$("$(VPY)" -c 'import ostrel, os; print(os.path.dirname(os.path.dirname(ostrel.__file__)))')" >"$(EMBED_BUILD)/output.txt" 2>&1; \
	  status=$$?; tail -n 1 "$(EMBED_BUILD)/output.txt"; \
	  "$(VPY)" tools/memcheck_report.py "$(EMBED_XML)" || exit 1; \
	  if [ $$status -ne 0 ]; then echo "the embedding program exited $$status" >&2; exit 1; fi

# Mutation run over native/ (a developer's check, not part of CI): a sample of
# generated mutants against the test suite, with the score and each survivor's
# diff; see "Mutation run" in DEVELOPING.md. .venv-mutate holds universalmutator
# and the test dependencies; MUTATE_ARGS is passed on to tools/mutate.py
# (e.g. MUTATE_ARGS='--sample 20 --jobs 1').
MUTATE_VENV := $(CURDIR)/.venv-mutate$(VENV_SUFFIX)
mutate: check-python
	@python=$$("$(PYTHONS)" check "$(PYTHON)") || exit 1; \
	if ! "$(PYTHONS)" same-as "$(MUTATE_VENV)" "$$python"; then \
	  rm -rf "$(MUTATE_VENV)"; "$$python" -m venv "$(MUTATE_VENV)"; fi
	@if [ ! -f "$(MUTATE_VENV)/deps.stamp" ] || [ pyproject.toml -nt "$(MUTATE_VENV)/deps.stamp" ]; then \
	  { $(call pip_with_groups,$(MUTATE_VENV)/bin/python); } && \
	  "$(MUTATE_VENV)/bin/python" -m pip install $(PIP_FLAGS) universalmutator==1.14.1 $(TEST_GROUP) "$(CURDIR)" && \
	  "$(MUTATE_VENV)/bin/python" -m pip uninstall $(PIP_FLAGS) -y ostrel && \
	  touch "$(MUTATE_VENV)/deps.stamp"; fi
	"$(MUTATE_VENV)/bin/python" tools/mutate.py $(MUTATE_ARGS)

# The sid root (build/sid-root, with its interpreter scripts in build/sid-root-bin)
# stays: making it again takes a minute and a download; `rm -rf build/sid-root*`
# removes it.
clean:
	@[ ! -d build ] || find build -mindepth 1 -maxdepth 1 ! -name 'sid-root*' -exec rm -rf {} +
	rm -rf dist _skbuild .pytest_cache .hypothesis .mypy_cache

endif
