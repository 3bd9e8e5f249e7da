// Everything that differs between the supported CPython versions (3.10 to
// 3.15), and every use of the interpreter's private or unstable API, behind
// small functions named for what they do. The rest of native/ calls these and
// holds no version conditionals of its own; python.hpp only decides which
// versions build and which symbols the build takes weakly.
#pragma once

#include "inline.hpp"
#include "ref.hpp"
#include "version.hpp"

#include <cstdint>
#include <cstring>
#include <frameobject.h>

namespace ostrel {

// --- versions and loading -------------------------------------------------------

// The interpreter version this build was compiled for.
constexpr int compiled_major = PY_MAJOR_VERSION;
constexpr int compiled_minor = PY_MINOR_VERSION;

// The running interpreter's version, packed (version.hpp), read from its
// version string once per process (the process keeps its interpreter library
// across runtimes): safe under any interpreter version.
extern std::uint32_t runtime_version;

inline std::uint32_t read_runtime_version() noexcept {
    if (runtime_version == 0) runtime_version = pack_version(Py_GetVersion());
    return runtime_version;
}

inline int major_of(std::uint32_t version) noexcept { return static_cast<int>(version >> 24); }
inline int minor_of(std::uint32_t version) noexcept {
    return static_cast<int>((version >> 16) & 0xFFu);
}

// Whether the running interpreter has the major.minor this build was compiled
// for.
inline bool compiled_for_runtime() noexcept {
    const std::uint32_t version = read_runtime_version();
    return major_of(version) == compiled_major && minor_of(version) == compiled_minor;
}

// Module slot numbers as every supported version reads them (3.15 gave the
// slots new numbers in its headers and still reads these).
constexpr int module_create_slot = 1;
constexpr int module_exec_slot = 2;
constexpr int module_multiple_interpreters_slot = 3;

// The module's slots after create and exec, in `slots` (room for one and
// the end marker). 3.12 and later are told that the module cannot be shared
// between interpreters, unless the build runs under another version, which
// may not know that slot: the exec step then refuses the module by its
// version check.
inline void fill_version_slots(PyModuleDef_Slot* slots) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    if (compiled_for_runtime()) {
        *slots++ = {module_multiple_interpreters_slot, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED};
    }
#endif
    *slots = {0, nullptr};
}

// Functions have `__annotate__` from 3.14 (PEP 649).
#if PY_VERSION_HEX >= 0x030E0000
#define OSTREL_FUNCTIONS_HAVE_ANNOTATE 1
#else
#define OSTREL_FUNCTIONS_HAVE_ANNOTATE 0
#endif
constexpr bool functions_have_annotate = OSTREL_FUNCTIONS_HAVE_ANNOTATE;

// A code object that describes a function's parameters and locals and holds
// no executable code: no bytecode, constants or names, an empty line table
// (and, from 3.11, an empty exception table and the plain name as qualified
// name), flags exactly CO_OPTIMIZED | CO_NEWLOCALS.
inline NewRef make_function_code(int positional_count, int kwonly_count, PyObject* varnames,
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
    return NewRef::steal(reinterpret_cast<PyObject*>(code));
}

// --- dicts, lists and exceptions ------------------------------------------------

// The value of the module text `text` (its hash computed at load time) in
// `dict`, borrowed, or null, with an exception set when the search raised.
inline PyObject* find_module_text(PyObject* dict, PyObject* text) noexcept {
    return _PyDict_GetItem_KnownHash(dict, text, reinterpret_cast<PyASCIIObject*>(text)->hash);
}

// The items of `list`, borrowed: valid until the list changes.
inline PyObject* const* list_items(PyObject* list) noexcept {
    return reinterpret_cast<PyListObject*>(list)->ob_item;
}

// The items of `tuple`, borrowed.
inline PyObject* const* tuple_items(PyObject* tuple) noexcept {
    return reinterpret_cast<PyTupleObject*>(tuple)->ob_item;
}

// The table of an exact set or frozenset, borrowed: valid until the set
// changes. Its iterator walks the slots in this order; a slot holds an item
// when it has a key whose hash is not -1 (a deleted item leaves a key of the
// interpreter's own with the hash -1). Every supported version has this
// layout.
struct SetTable {
    const setentry* slots;
    Py_ssize_t slot_count;
};

inline SetTable set_table(PyObject* set) noexcept {
    const PySetObject* const object = reinterpret_cast<const PySetObject*>(set);
    return {object->table, object->mask + 1};
}

inline bool holds_item(const setentry& slot) noexcept {
    return slot.key != nullptr && slot.hash != -1;
}

// `list` as a tuple, as PyList_AsTuple makes it; when the list is the
// caller's alone, its items move instead of being copied.
inline NewRef tuple_from_list(PyObject* list) noexcept {
    if (Py_REFCNT(list) != 1) return NewRef::steal(PyList_AsTuple(list));
    const Py_ssize_t size = PyList_GET_SIZE(list);
    Ref tuple = NewRef::steal(PyTuple_New(size));
    if (!tuple) return nullptr;
    // The allocation may collect garbage, whose finalizers can reach the list.
    if (Py_REFCNT(list) != 1 || PyList_GET_SIZE(list) != size)
        return NewRef::steal(PyList_AsTuple(list));
    PyObject** items = reinterpret_cast<PyListObject*>(list)->ob_item;
    for (Py_ssize_t i = 0; i < size; ++i) PyTuple_SET_ITEM(tuple.get(), i, items[i]);
    Py_SET_SIZE(list, 0);  // the tuple owns the items now
    return tuple.take();
}

// The pending exception, taken so that it survives calls that may raise, and
// put back (PyErr_GetRaisedException and PyErr_SetRaisedException from 3.12;
// type, value and traceback before).
class PendingException {
public:
    PendingException() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
        value_ = PyErr_GetRaisedException();
#else
        PyErr_Fetch(&type_, &value_, &traceback_);
#endif
    }
    PendingException(const PendingException&) = delete;
    PendingException& operator=(const PendingException&) = delete;
    ~PendingException() {
#if PY_VERSION_HEX < 0x030C0000
        Py_XDECREF(type_);
        Py_XDECREF(traceback_);
#endif
        Py_XDECREF(value_);
    }

    // Makes a copy of it pending again, keeping the one held here.
    void restore_copy() const noexcept {
#if PY_VERSION_HEX >= 0x030C0000
        PyErr_SetRaisedException(new_reference(value_).release());
#else
        PyErr_Restore(new_reference(type_).release(), new_reference(value_).release(),
                      new_reference(traceback_).release());
#endif
    }

private:
#if PY_VERSION_HEX < 0x030C0000
    PyObject* type_ = nullptr;
    PyObject* traceback_ = nullptr;
#endif
    PyObject* value_ = nullptr;
};

// A frame for a traceback entry: `code` (made by PyCode_NewEmpty with `line`
// as its first line) at `line`, whose globals are `globals` and whose builtins
// are the dict of the module `builtins`. The interpreter's constructor looks
// its builtins (and, from 3.12, `__name__`) up in the globals it is given,
// where a key of the caller's could run code and free what it finds; so the
// frame is made over `entry_globals`, a dict of the module's own that maps
// only "__builtins__" to `builtins`, and then pointed at `globals`. Returns
// null with an exception set on failure.
NewRef new_entry_frame(PyObject* code, PyObject* entry_globals, PyObject* globals,
                       int line) noexcept;

// Whether the str `text` is compact and ASCII: its characters follow its
// header, one byte each. The two bits of its state are tested at once.
inline bool is_compact_ascii(PyObject* text) noexcept {
    PyASCIIObject probe{};
    probe.state.compact = 1;
    probe.state.ascii = 1;
    unsigned int mask, state;
    static_assert(sizeof probe.state == sizeof mask);
    std::memcpy(&mask, &probe.state, sizeof mask);
    std::memcpy(&state, &reinterpret_cast<PyASCIIObject*>(text)->state, sizeof state);
    return (state & mask) == mask;
}

// The characters of a str that is_compact_ascii: they follow its header (the
// same layout in every version), read with no test of its state.
inline const unsigned char* compact_ascii_chars(PyObject* text) noexcept {
    return reinterpret_cast<const unsigned char*>(reinterpret_cast<PyASCIIObject*>(text) + 1);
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

// Whether a str's characters can be read directly (every str, from 3.12).
inline bool is_ready(PyObject* text) noexcept {
#if PY_VERSION_HEX < 0x030C0000
    return PyUnicode_IS_READY(text);
#else
    (void)text;
    return true;
#endif
}

// The interpreter's own character tables, as str.strip() and str.lower()
// read them: whether `c` is whitespace, and its simple lower case (one
// character; the full lower case of a character can be longer, but of none
// of Latin-1's). The macros name private functions on every version, so they
// are reached through here only.
inline bool is_unicode_space(Py_UCS4 c) noexcept { return Py_UNICODE_ISSPACE(c); }
inline Py_UCS4 simple_lower_case(Py_UCS4 c) noexcept { return Py_UNICODE_TOLOWER(c); }

// Whether str() of `value`, an instance of a str subclass, is str's own: a
// copy of its characters as an exact str, which runs no code. A subclass
// that defines __str__ (or has one assigned later) has the slot that calls
// it instead; one that takes str.__str__ itself gets str's own slot back.
inline bool has_str_own_conversion(PyObject* value) noexcept {
    return Py_TYPE(value)->tp_str == PyUnicode_Type.tp_str;
}

// Whether `object` is immortal (3.12+): the interpreter keeps it for the rest
// of the process, whatever references are released.
inline bool is_immortal(PyObject* object) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return _Py_IsImmortal(object);
#else
    (void)object;
    return false;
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
// Py_EnterRecursiveCall("") and Py_LeaveRecursiveCall(), with the common case
// inline where the thread state keeps a count: the depth up to 3.10 (against
// the interpreter's limit), the levels that remain from 3.11 (C levels in 3.12
// and 3.13). Below the limit the count is changed here; at the limit the
// interpreter's own function decides, and raises its own error. From 3.14 the
// interpreter bounds C recursion by the stack pointer itself, against each
// thread's own stack, so the public functions are the whole guard there.
//
// Up to 3.13 the count alone does not bound the C stack: from 3.12 the C
// limit is a fixed number of levels (10000 on 3.13), which a loop through the
// module and the slots of a caller's objects can exceed in a thread with a
// small stack. So there every entry also checks that the stack it runs on
// keeps a reserve below it (`stack_reserve`, compat.cpp), against the bounds
// of the stack that the last entry ran on.

#if PY_VERSION_HEX < 0x030E0000
constexpr bool interpreter_bounds_stack = false;
#else
constexpr bool interpreter_bounds_stack = true;
#endif

inline PyThreadState* current_thread_state() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked();
#else
    return _PyThreadState_UncheckedGet();
#endif
}

// References to the pending exception (its value from 3.12; type, value and
// traceback before), read from the thread state, where it stays pending: a
// call made meanwhile that replaces it can have it put back.
class HeldException {
public:
    HeldException() noexcept {
        PyThreadState* const thread = current_thread_state();
#if PY_VERSION_HEX >= 0x030C0000
        value_ = Py_XNewRef(thread->current_exception);
#else
        type_ = Py_XNewRef(thread->curexc_type);
        value_ = Py_XNewRef(thread->curexc_value);
        traceback_ = Py_XNewRef(thread->curexc_traceback);
#endif
    }
    HeldException(const HeldException&) = delete;
    HeldException& operator=(const HeldException&) = delete;
    ~HeldException() {
#if PY_VERSION_HEX < 0x030C0000
        Py_XDECREF(type_);
        Py_XDECREF(traceback_);
#endif
        Py_XDECREF(value_);
    }

    // Whether it is still the exception pending.
    bool pending() const noexcept {
        PyThreadState* const thread = current_thread_state();
#if PY_VERSION_HEX >= 0x030C0000
        return thread->current_exception == value_;
#else
        return thread->curexc_type == type_ && thread->curexc_value == value_;
#endif
    }
    // Makes a copy of it pending again, in place of what is pending.
    void put_back() const noexcept {
#if PY_VERSION_HEX >= 0x030C0000
        PyErr_SetRaisedException(Py_XNewRef(value_));
#else
        PyErr_Restore(Py_XNewRef(type_), Py_XNewRef(value_), Py_XNewRef(traceback_));
#endif
    }

private:
#if PY_VERSION_HEX < 0x030C0000
    PyObject* type_;
    PyObject* traceback_;
#endif
    PyObject* value_;
};

// Whether an entry frame (new_entry_frame) can be made while an exception is
// pending: not on 3.12, whose function constructor takes a pending exception
// for a failed look-up of `__name__` in the globals (the entry frame's have
// none).
constexpr bool entry_frames_made_while_pending =
    PY_VERSION_HEX < 0x030C0000 || PY_VERSION_HEX >= 0x030D0000;

// The part of a thread's stack that an entry may use: `usable_span` bytes
// from `floor` up (the stack's lowest address plus the reserve).
struct UsableStack {
    std::uintptr_t floor;
    std::uintptr_t usable_span;
};

// The thread of the last entry (0 until the first) and its stack, under the GIL.
struct LastStack {
    std::uint64_t thread_id;
    UsableStack usable;
};
extern LastStack last_stack;

// The thread state's id: never reused by the interpreter while its runtime
// lasts (a new runtime counts from 1 again: forget_thread_stacks).
inline std::uint64_t thread_id_of(PyThreadState* thread) noexcept {
#if PY_VERSION_HEX < 0x030E0000
    return thread->id;
#else
    (void)thread;
    return 0;
#endif
}

// Forgets the stacks known by thread id, when the runtime state is emptied.
void forget_thread_stacks() noexcept;

// An entry of another thread than the last one, or below its stack's floor:
// RecursionError when its own stack is short of the reserve, else as the
// inline entry. Returns the thread state, or null with RecursionError set.
PyThreadState* enter_on_other_stack(PyThreadState* thread, std::uintptr_t here) noexcept;

// Counts the level in the thread state; at the limit the interpreter's own
// check decides. Returns the thread state, or null with RecursionError set.
inline PyThreadState* count_recursive_call(PyThreadState* thread) noexcept {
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
#elif PY_VERSION_HEX < 0x030E0000
    if (thread->c_recursion_remaining > 0) {
        --thread->c_recursion_remaining;
        return thread;
    }
#endif
    return Py_EnterRecursiveCall("") == 0 ? thread : nullptr;
}

// Returns the thread state for leave_recursive_call, or null with
// RecursionError set.
inline PyThreadState* enter_recursive_call() noexcept {
    PyThreadState* const thread = current_thread_state();
    if constexpr (!interpreter_bounds_stack) {
        // The stack grows down on every platform the module builds for.
        const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
        if (thread_id_of(thread) != last_stack.thread_id ||
            here - last_stack.usable.floor >= last_stack.usable.usable_span) [[unlikely]]
            return enter_on_other_stack(thread, here);
    }
    return count_recursive_call(thread);
}

inline void leave_recursive_call(PyThreadState* thread) noexcept {
#if PY_VERSION_HEX < 0x030B0000
    --thread->recursion_depth;
#elif PY_VERSION_HEX < 0x030C0000
    ++thread->recursion_remaining;
#elif PY_VERSION_HEX < 0x030E0000
    ++thread->c_recursion_remaining;
#else
    (void)thread;
    Py_LeaveRecursiveCall();
#endif
}

// A level of the recursion limit taken at most once, by the first enter()
// that succeeds, and left when the guard ends.
class RecursionGuard {
public:
    RecursionGuard() noexcept = default;
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
    ~RecursionGuard() {
        if (thread_ != nullptr) leave_recursive_call(thread_);
    }

    // False with RecursionError set at the limit.
    bool enter() noexcept {
        if (thread_ == nullptr) thread_ = enter_recursive_call();
        return thread_ != nullptr;
    }

private:
    PyThreadState* thread_ = nullptr;
};

// What `run()` returns (an object, or null with an exception set), run one
// level deeper; null with RecursionError set at the limit.
template <class Run>
OSTREL_INLINE auto with_recursion_level(Run&& run) noexcept -> decltype(run()) {
    PyThreadState* const thread = enter_recursive_call();
    if (thread == nullptr) return nullptr;
    auto result = run();
    leave_recursive_call(thread);
    return result;
}

// --- noticing changes of a dict ---------------------------------------------
//
// Up to 3.11 a dict's version tag is a number that changes with every change
// of the dict and never comes back (0 is never one). The interpreter gives a
// dict its new tag after making the change, so a search made after the tag
// was read is never taken for a later state of the dict, whatever code runs
// in between. From 3.12 dict watchers tell of a change before it is made (the
// tag is deprecated there and gone from 3.14).

#if PY_VERSION_HEX < 0x030C0000
constexpr bool dicts_have_version_tags = true;
#else
constexpr bool dicts_have_version_tags = false;
#endif

inline std::uint64_t dict_version(PyObject* dict) noexcept {
#if PY_VERSION_HEX < 0x030C0000
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#else
    (void)dict;
    return 0;
#endif
}

// What a dict watcher is told, before the change is made: `key` is set to
// `value` (added or replaced), `key` is deleted, the dict is emptied, or
// anything else (copied into while empty, freed).
enum class DictChange { set, deleted, cleared, other };
using DictChangeHandler = void (*)(DictChange change, PyObject* dict, PyObject* key,
                                   PyObject* value) noexcept;

// Starts telling `handler` of every change of `dict` (one dict, one handler
// at a time). Returns the watcher's id, or -1 (no exception set) when there
// is none: the version has no watchers, or every id is taken.
int watch_dict(PyObject* dict, DictChangeHandler handler) noexcept;

// Stops the watcher `id` (-1: none) that watch_dict started.
void stop_watching_dict(int id) noexcept;

}  // namespace ostrel
