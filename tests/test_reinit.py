"""Finalising the interpreter and initialising it again in one process.

An embedding program (native/embed_tests) runs several runtimes in a row:
a failed import, good imports with calls and rebinding, sub-interpreters
before and after the main one. Every runtime must load a fresh module that
behaves as on first use. A process that registers too many exit functions
cannot load the module.
"""

import sys
from pathlib import Path

from helpers import run_check_program

PROJECT = Path(__file__).resolve().parent.parent / "native" / "embed_tests"


def test_runtimes_in_sequence(cmake_build):
    build = cmake_build(PROJECT, f"-DPython_EXECUTABLE={sys.executable}")
    result = run_check_program(build / "reinit_test", sys.executable)
    assert (result.returncode, result.failed) == (0, 0), result.output
    assert result.passed > 0


def test_full_exit_function_table_refuses_loading(run_python):
    # Py_AtExit keeps a fixed number of functions; libc's getpid is harmless
    # to call at exit.
    out = run_python(
        """
        import ctypes, sys
        register = ctypes.pythonapi.Py_AtExit
        register.argtypes = [ctypes.c_void_p]
        getpid = ctypes.cast(ctypes.CDLL(None).getpid, ctypes.c_void_p)
        while register(getpid) == 0:
            pass
        for attempt in range(2):
            try:
                import ostrel.safety.family
            except ImportError as e:
                print(e)
        print("ostrel.safety.family" in sys.modules)
        """
    )
    refused = ("Module 'family' cannot be loaded: the runtime's table of exit functions "
               "is full.")
    assert out.stdout.splitlines() == [refused, refused, "False"]
