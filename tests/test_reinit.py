"""Finalising the interpreter and initialising it again in one process.

An embedding program (native/embed_tests) runs several runtimes in a row:
a failed import, good imports with calls and rebinding, sub-interpreters
before and after the main one. Every runtime must load a fresh module that
behaves as on first use, also when the runtime's table of exit functions is
full.
"""

import sys
from pathlib import Path

import pytest

import ostrel
from helpers import run_check_program

PROJECT = Path(__file__).resolve().parent.parent / "native" / "embed_tests"


@pytest.mark.subprocess
def test_runtimes_in_sequence(cmake_build):
    build = cmake_build(PROJECT, f"-DPython_EXECUTABLE={sys.executable}")
    packages = Path(ostrel.__file__).resolve().parent.parent
    result = run_check_program(build / "reinit_test", sys.executable, packages)
    assert (result.returncode, result.failed) == (0, 0), result.output
    assert result.passed > 0


@pytest.mark.subprocess
def test_full_exit_function_table_does_not_hinder_loading(run_python):
    # Py_AtExit keeps a fixed number of functions; libc's getpid is harmless
    # to call at exit.
    out = run_python(
        """
        import ctypes, sys
        register = ctypes.pythonapi.Py_AtExit
        register.argtypes = [ctypes.c_void_p]
        getpid = ctypes.cast(ctypes.CDLL(None).getpid, ctypes.c_void_p)
        taken = 0
        while register(getpid) == 0:
            taken += 1
        print(taken > 0, register(getpid))
        from ostrel.safety.family import enforce_allowed_family
        print(enforce_allowed_family({"family": " Gaussian"}))
        """
    )
    assert out.stdout.splitlines() == ["True -1", "('gaussian',)"]


@pytest.mark.subprocess
def test_finalizers_call_the_functions_while_the_runtime_finalises(run_python):
    # Objects that die at different stages of finalisation call the three
    # functions: in __main__, in the module's own namespace, in builtins, in
    # a reference cycle, and in the main interpreter's dict after the module's
    # own entry there. The namespace may hold None for the names by then.
    out = run_python(
        """
        import builtins, ctypes, os
        import ostrel.safety.family as family

        class Late:
            def __init__(self, where, write=os.write, functions=(
                    (family.enforce_allowed_family, {"family": [" T"]}),
                    (family._normalize_family_spec, " Poisson"),
                    (family._normalize_link_value, {"model": "NegLog"}))):
                self.where, self.write, self.functions = where, write, functions
            def __del__(self, type=type, Exception=Exception):
                got = []
                for function, argument in self.functions:
                    try:
                        got.append(function(argument))
                    except Exception as error:
                        got.append(type(error).__name__)
                self.write(1, f"{self.where} {got}\\n".encode())

        main_late = Late("main")
        family.late = Late("module")
        builtins.late = Late("builtins")
        cycle = Late("cycle")
        cycle.cycle = cycle
        del cycle
        api = ctypes.pythonapi
        api.PyInterpreterState_Main.restype = ctypes.c_void_p
        api.PyInterpreterState_GetDict.argtypes = [ctypes.c_void_p]
        api.PyInterpreterState_GetDict.restype = ctypes.py_object
        interpreter_dict = api.PyInterpreterState_GetDict(api.PyInterpreterState_Main())
        api.Py_IncRef(ctypes.py_object(interpreter_dict))  # a borrowed reference
        interpreter_dict["late"] = Late("interpreter")
        """
    )
    lines = sorted(out.stdout.splitlines())
    assert [line.split(" ", 1)[0] for line in lines] == [
        "builtins", "cycle", "interpreter", "main", "module"]
    for line in lines:
        enforced, normalized, link = eval(line.split(" ", 1)[1])
        assert enforced in (("t",), "TypeError"), line
        assert (normalized, link) == (["poisson"], "neglog"), line
