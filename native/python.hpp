// The interpreter's headers, as every file of native/ includes them (through
// ref.hpp): the supported versions, and the symbols that must stay weak.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#if PY_VERSION_HEX < 0x030A0000 || PY_VERSION_HEX >= 0x03100000 || defined(Py_GIL_DISABLED)
#error "ostrel.safety.family builds for CPython 3.10 to 3.15 with the global interpreter lock only"
#endif

// The functions that this build calls and some other supported version does
// not export are weak references, so that the build, loaded into another
// interpreter version, gets as far as the version check of the exec step
// and is refused there instead of by the dynamic loader. None of them is
// called before that check. Every file of native/ includes this header
// (through ref.hpp), so no reference stays strong; tests/test_versions.py
// loads the build into the other versions and would find one.
#if PY_VERSION_HEX < 0x030C0000
#pragma weak PyCode_NewWithPosOnlyArgs
#pragma weak _PyUnicode_Ready
#endif
#if PY_VERSION_HEX < 0x030D0000
#pragma weak _Py_IsFinalizing
#pragma weak _PyThreadState_UncheckedGet
#else
#pragma weak Py_IsFinalizing
#pragma weak PyThreadState_GetUnchecked
#endif
#if PY_VERSION_HEX >= 0x030B0000
#pragma weak PyObject_Vectorcall
#pragma weak PyFrame_GetGlobals
#endif
#if PY_VERSION_HEX >= 0x030C0000
#pragma weak PyUnstable_Code_NewWithPosOnlyArgs
#pragma weak PyErr_GetRaisedException
#pragma weak PyErr_SetRaisedException
#endif
#if PY_VERSION_HEX >= 0x030C0000
#pragma weak PyDict_AddWatcher
#pragma weak PyDict_ClearWatcher
#pragma weak PyDict_Watch
#endif
