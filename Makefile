# Developer workflow: `make demo`, `make test`, `make bench`, `make sanitize`,
# `make valgrind`.
#
# PYTHON is the CPython 3.10 that creates .venv. By default it is the first of
# these that actually runs as 3.10: python3.10 on PATH, pyenv's 3.10 install,
# `pyenv which` with 3.10 selected. Override with `make PYTHON=/path/to/python3.10`.
# WERROR=1 builds the extension with -Werror (.ci/run sets it); PYTEST_ARGS is
# passed on to pytest by `make test` and `make sanitize`.

SHELL := /bin/bash
.DEFAULT_GOAL := test

ifeq ($(origin PYTHON),undefined)
PYTHON := $(shell \
  is310() { "$$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 10))' >/dev/null 2>&1; }; \
  root=$$(pyenv root 2>/dev/null || echo "$$HOME/.pyenv"); \
  for p in python3.10 $$(ls -d "$$root"/versions/3.10*/bin/python3.10 2>/dev/null | sort -V -r) \
           "$$(PYENV_VERSION=3.10 pyenv which python3.10 2>/dev/null)"; do \
    if [ -n "$$p" ] && is310 "$$p"; then "$$p" -c 'import sys; print(sys.executable)'; break; fi; \
  done)
endif

VENV := $(CURDIR)/.venv
VPY := $(VENV)/bin/python
LOCK := $(CURDIR)/build/install.lock
PIP_FLAGS := --quiet --disable-pip-version-check
ifeq ($(SANITIZE),1)
# Unstripped, so that sanitizer reports name the module's functions and lines.
PIP_FLAGS += --config-settings=cmake.define.OSTREL_SANITIZE=ON --config-settings=install.strip=false
endif
ifeq ($(WERROR),1)
PIP_FLAGS += --config-settings=cmake.define.OSTREL_WERROR=ON
endif

.PHONY: venv install _install demo test bench sanitize valgrind clean check-python
.PHONY: valgrind-present valgrind-embed mutate

check-python:
	@if [ -z "$(PYTHON)" ]; then \
	  echo "error: no runnable CPython 3.10 found (tried python3.10, pyenv's 3.10); pass PYTHON=..." >&2; \
	  exit 1; \
	fi

# Creates .venv (again, if the one there does not run as 3.10) and upgrades pip.
venv: check-python
	@if ! "$(VPY)" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 10))' >/dev/null 2>&1; then \
	  echo "creating $(VENV) with $(PYTHON)"; \
	  rm -rf "$(VENV)"; \
	  "$(PYTHON)" -m venv "$(VENV)" && \
	  "$(VPY)" -m pip install $(PIP_FLAGS) --upgrade pip; \
	fi

# Builds the package from the current tree and installs it, with its test
# dependencies, into .venv. Serialised by a lock so concurrent calls are safe.
install:
	@mkdir -p "$(dir $(LOCK))"
	@flock "$(LOCK)" $(MAKE) --no-print-directory _install PYTHON="$(PYTHON)"

_install: venv
	"$(VPY)" -m pip install $(PIP_FLAGS) "$(CURDIR)[test]"

demo: install
	"$(VPY)" examples/demo.py

test: install
	"$(VPY)" -m pytest tests $(PYTEST_ARGS)

bench: install
	"$(VPY)" bench/bench.py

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
SANITIZE_VENV := $(CURDIR)/.venv-sanitize
SANITIZER_RUNTIMES = $(shell g++ -print-file-name=libasan.so) $(shell g++ -print-file-name=libubsan.so)
sanitize:
	@$(MAKE) --no-print-directory install SANITIZE=1 VENV="$(SANITIZE_VENV)"
	LD_PRELOAD="$(SANITIZER_RUNTIMES)" PYTHONMALLOC=malloc \
	  ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=1:print_summary=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  "$(SANITIZE_VENV)/bin/python" -m pytest --capture=sys --hypothesis-profile=instrumented tests $(PYTEST_ARGS)

# The test files that run in the pytest process itself, under valgrind's
# memcheck with the ordinary build. Fails on any memory error and on memory
# definitely lost; tools/valgrind.supp hides a glibc false positive and one
# leak in CPython's parser. The full report is written to build/valgrind.log.
VALGRIND_TESTS := $(addprefix tests/test_,$(addsuffix .py,call_binding enforce_allowed_family \
  function_attributes normalize_family_spec normalize_link_value threads tooling))
VALGRIND_TESTS += tests/test_tuple_allocation_reentry.py tests/test_kwargs_subclass_mro.py \
  tests/test_name_lookup_cache.py
valgrind: valgrind-present install valgrind-embed
	@mkdir -p build
	PYTHONMALLOC=malloc valgrind --error-exitcode=9 --leak-check=full --show-leak-kinds=definite \
	  --errors-for-leak-kinds=definite --suppressions=tools/valgrind.supp --num-callers=40 \
	  --log-file=build/valgrind.log "$(VPY)" -m pytest -p no:cacheprovider --hypothesis-profile=instrumented $(VALGRIND_TESTS) $(PYTEST_ARGS); \
	  status=$$?; grep -E "ERROR SUMMARY|definitely lost:" build/valgrind.log; exit $$status

# Without valgrind there is nothing to check: say so and fail, rather than
# leave an earlier run's report on show.
valgrind-present:
	@command -v valgrind >/dev/null 2>&1 || { \
	  echo "error: valgrind is not installed, so no memcheck run took place (apt-get install valgrind)" >&2; \
	  exit 1; }

# The embedding program of tests/test_reinit.py (several runtimes in one
# process) under memcheck. The interpreter loses some blocks of its own when it
# finalises, so only memory errors and blocks definitely lost whose allocation
# stack passes through the module fail the run (tools/memcheck_report.py).
# The program's own output is in build/embed/output.txt, memcheck's report in
# build/valgrind-embed.xml.
EMBED_BUILD := $(CURDIR)/build/embed
valgrind-embed: valgrind-present install
	@mkdir -p "$(EMBED_BUILD)"
	"$(VENV)/bin/cmake" -S native/embed_tests -B "$(EMBED_BUILD)" -G Ninja \
	  -DCMAKE_MAKE_PROGRAM="$(VENV)/bin/ninja" -DCMAKE_BUILD_TYPE=Release \
	  -DPython_EXECUTABLE="$(VPY)" >/dev/null
	"$(VENV)/bin/cmake" --build "$(EMBED_BUILD)" >/dev/null
	@rm -f build/valgrind-embed.xml
	PYTHONMALLOC=malloc valgrind --leak-check=full --show-leak-kinds=definite \
	  --errors-for-leak-kinds=none --suppressions=tools/valgrind.supp --num-callers=40 \
	  --xml=yes --xml-file=build/valgrind-embed.xml \
	  "$(EMBED_BUILD)/reinit_test" "$(VPY)" >"$(EMBED_BUILD)/output.txt" 2>&1; \
	  status=$$?; tail -n 1 "$(EMBED_BUILD)/output.txt"; \
	  "$(VPY)" tools/memcheck_report.py build/valgrind-embed.xml || exit 1; \
	  if [ $$status -ne 0 ]; then echo "the embedding program exited $$status" >&2; exit 1; fi

# Mutation run over native/ (a developer's check, not part of CI): a sample of
# generated mutants against the test suite, with the score and each survivor's
# diff; see "Mutation run" in the README. .venv-mutate holds universalmutator
# and the test dependencies; MUTATE_ARGS is passed on to tools/mutate.py
# (e.g. MUTATE_ARGS='--sample 20 --jobs 1').
MUTATE_VENV := $(CURDIR)/.venv-mutate
mutate: check-python
	@if ! "$(MUTATE_VENV)/bin/python" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 10))' >/dev/null 2>&1; then \
	  rm -rf "$(MUTATE_VENV)"; "$(PYTHON)" -m venv "$(MUTATE_VENV)"; fi
	@if [ ! -f "$(MUTATE_VENV)/deps.stamp" ] || [ pyproject.toml -nt "$(MUTATE_VENV)/deps.stamp" ]; then \
	  "$(MUTATE_VENV)/bin/python" -m pip install $(PIP_FLAGS) universalmutator==1.14.1 "$(CURDIR)[test]" && \
	  "$(MUTATE_VENV)/bin/python" -m pip uninstall $(PIP_FLAGS) -y ostrel && \
	  touch "$(MUTATE_VENV)/deps.stamp"; fi
	"$(MUTATE_VENV)/bin/python" tools/mutate.py $(MUTATE_ARGS)

clean:
	rm -rf build dist _skbuild .pytest_cache .hypothesis .mypy_cache
