"""Builds and runs the C++ table test of the interpreter-version packing."""

from pathlib import Path

from helpers import run_check_program

PROJECT = Path(__file__).resolve().parent.parent / "native" / "tests"


def test_pack_version_table(cmake_build):
    build = cmake_build(PROJECT)
    result = run_check_program(build / "pack_version_test")
    assert (result.returncode, result.failed) == (0, 0), result.output
    assert result.passed > 0
