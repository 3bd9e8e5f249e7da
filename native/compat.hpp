// Everything that differs between the supported CPython versions (3.10 to
// 3.13), behind small functions named for what they do. The rest of native/
// calls these and holds no version conditionals of its own.
#pragma once

#include "state.hpp"
#include "version.hpp"

#include <cstdint>

#include <frameobject.h>

namespace ostrel {

// The interpreter version this build was compiled for.
constexpr int compiled_major = PY_MAJOR_VERSION;
constexpr int compiled_minor = PY_MINOR_VERSION;

// Whether the running interpreter has the major.minor this build was compiled
// for. Reads only the version string, so it is safe under any version.
inline bool compiled_for_runtime() noexcept {
    const std::uint32_t runtime = pack_version(Py_GetVersion());
    return static_cast<int>(runtime >> 24) == compiled_major &&
           static_cast<int>((runtime >> 16) & 0xFFu) == compiled_minor;
}

// Module slots of this version, after create and exec. 3.12 and later are
// told that the module cannot be shared between interpreters.
#if PY_VERSION_HEX >= 0x030C0000
#define OSTREL_VERSION_SLOTS \
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#else
#define OSTREL_VERSION_SLOTS
#endif

// A code object that describes a function's parameters and locals and holds
// no executable code: no bytecode, constants or names, an empty line table
// (and, from 3.11, an empty exception table and the plain name as qualified
// name), flags exactly CO_OPTIMIZED | CO_NEWLOCALS.
inline Ref make_function_code(int positional_count, int kwonly_count, PyObject* varnames,
                              PyObject* file_name, PyObject* name, int first_line,
                              PyObject* empty_bytes, PyObject* empty_tuple) noexcept {
    const int flags = CO_OPTIMIZED | CO_NEWLOCALS;
    const int nlocals = static_cast<int>(PyTuple_GET_SIZE(varnames));
#if PY_VERSION_HEX < 0x030B0000
    PyCodeObject* code = PyCode_NewWithPosOnlyArgs(
        positional_count, 0, kwonly_count, nlocals, 0, flags, empty_bytes, empty_tuple,
        empty_tuple, varnames, empty_tuple, empty_tuple, file_name, name, first_line, empty_bytes);
#else
#if PY_VERSION_HEX < 0x030C0000
    PyCodeObject* code = PyCode_NewWithPosOnlyArgs(
#else
    PyCodeObject* code = PyUnstable_Code_NewWithPosOnlyArgs(
#endif
        positional_count, 0, kwonly_count, nlocals, 0, flags, empty_bytes, empty_tuple,
        empty_tuple, varnames, empty_tuple, empty_tuple, file_name, name, name, first_line,
        empty_bytes, empty_bytes);
#endif
    if (code == nullptr) return nullptr;
    // 3.10's constructor adds CO_NOFREE, and 3.13's raises a stack size of 0
    // to 1; these code objects carry exactly the optimized/new-locals pair
    // and need no stack, as they are never executed.
    code->co_flags = flags;
    code->co_stacksize = 0;
    return Ref::steal(reinterpret_cast<PyObject*>(code));
}

// A frame for a traceback entry: `code` (made by PyCode_NewEmpty with
// `line` as its first line) at `line`, with `globals`. From 3.11 frames are
// opaque; a frame that has run no instruction reports its code's first line,
// which is `line`.
inline Ref new_entry_frame(PyObject* code, PyObject* globals, int line) noexcept {
    PyFrameObject* frame = PyFrame_New(PyThreadState_Get(),
                                       reinterpret_cast<PyCodeObject*>(code), globals, nullptr);
#if PY_VERSION_HEX < 0x030B0000
    if (frame != nullptr) frame->f_lineno = line;
#else
    (void)line;
#endif
    return Ref::steal(reinterpret_cast<PyObject*>(frame));
}

// Readies a str for direct access to its characters (a no-op from 3.12).
inline int ensure_ready(PyObject* text) noexcept {
#if PY_VERSION_HEX < 0x030C0000
    return PyUnicode_READY(text);
#else
    (void)text;
    return 0;
#endif
}

// Whether the runtime is finalising (not merely a sub-interpreter ending).
inline bool runtime_is_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// --- the recursion guard ------------------------------------------------------
//
// Py_EnterRecursiveCall("") and Py_LeaveRecursiveCall() with the common case
// inline. The thread state keeps the count that they change: the depth up to
// 3.10 (against the interpreter's limit), the levels that remain from 3.11
// (C levels from 3.12). Below the limit the count is changed here; at the
// limit the interpreter's own function decides, and raises its own error.

inline PyThreadState* current_thread_state() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked();
#else
    return _PyThreadState_UncheckedGet();
#endif
}

// Returns the thread state for leave_recursive_call, or null with
// RecursionError set.
inline PyThreadState* enter_recursive_call() noexcept {
    PyThreadState* thread = current_thread_state();
#if PY_VERSION_HEX < 0x030B0000
    if (thread->recursion_depth < Py_GetRecursionLimit()) {
        ++thread->recursion_depth;
        return thread;
    }
#elif PY_VERSION_HEX < 0x030C0000
    if (thread->recursion_remaining > 0) {
        --thread->recursion_remaining;
        return thread;
    }
#else
    if (thread->c_recursion_remaining > 0) {
        --thread->c_recursion_remaining;
        return thread;
    }
#endif
    return Py_EnterRecursiveCall("") == 0 ? thread : nullptr;
}

inline void leave_recursive_call(PyThreadState* thread) noexcept {
#if PY_VERSION_HEX < 0x030B0000
    --thread->recursion_depth;
#elif PY_VERSION_HEX < 0x030C0000
    ++thread->recursion_remaining;
#else
    ++thread->c_recursion_remaining;
#endif
}

// What `run()` returns (an object, or null with an exception set), run one
// level deeper; null with RecursionError set at the limit.
template <class Run>
[[gnu::always_inline]] inline auto with_recursion_level(Run&& run) noexcept -> decltype(run()) {
    PyThreadState* const thread = enter_recursive_call();
    if (thread == nullptr) return nullptr;
    auto result = run();
    leave_recursive_call(thread);
    return result;
}

// --- noticing changes of the module namespace --------------------------------
//
// The name caches key what they found by a number that changes whenever the
// namespace changes and never comes back: the dict's version tag up to 3.11,
// a counter that a dict watcher bumps from 3.12. 0 is never such a number.

#if PY_VERSION_HEX < 0x030C0000

inline int watch_namespace(PyObject*) noexcept { return 0; }
inline std::uint64_t namespace_version(PyObject* ns) noexcept {
    return reinterpret_cast<PyDictObject*>(ns)->ma_version_tag;
}

#else

// Starts watching `ns` (the watcher is registered once per runtime: its id
// and the count are kept in the runtime state). Without a free watcher slot
// in the interpreter the caches search at every use. Returns -1 with an
// exception set on failure.
int watch_namespace(PyObject* ns) noexcept;

// The watcher bumps the count just before each change of the namespace, and
// nothing of this module runs between the bump and the change (unless the
// callback of some other watcher of the same dict calls into it), so a search
// made after reading the count sees the namespace as it stays until the count
// changes again.
inline std::uint64_t namespace_version(PyObject*) noexcept {
    NamespaceChanges& changes = runtime.namespace_changes;
    if (!changes.watched) return ++changes.count;
    return changes.count;
}

#endif

}  // namespace ostrel
