#include "compat.hpp"

#include <cstddef>
#include <cstdint>
#include <iterator>

#if defined(__linux__)
#include <pthread.h>
#endif

// glibc 2.34 moved the pthread functions into libc under new symbol
// versions, keeping the old ones; bound to those, the module needs no newer
// glibc than its wheels are tagged for (the first version of each
// architecture's glibc ABI).
#if defined(__GLIBC__) && defined(__x86_64__)
#define OSTREL_GLIBC_BASELINE "GLIBC_2.2.5"
#elif defined(__GLIBC__) && defined(__aarch64__)
#define OSTREL_GLIBC_BASELINE "GLIBC_2.17"
#endif
#ifdef OSTREL_GLIBC_BASELINE
__asm__(".symver pthread_getattr_np, pthread_getattr_np@" OSTREL_GLIBC_BASELINE);
__asm__(".symver pthread_attr_getstack, pthread_attr_getstack@" OSTREL_GLIBC_BASELINE);
#endif

namespace ostrel {

// --- traceback entry frames ----------------------------------------------------

#if PY_VERSION_HEX >= 0x030B0000

namespace {

// The leading fields of a frame object and of the frame data that it owns,
// as 3.11 to 3.15 lay them out (both types are opaque in the public headers).
// The function object holds the data's globals and builtins; from 3.14 the
// data refers to it by a tagged reference, whose low bits are flags.
struct FrameObjectHead {
    PyObject_HEAD
    void* back;
    void* data;
};

#if PY_VERSION_HEX < 0x030C0000
struct FrameDataHead {
    PyObject* function;
    PyObject* globals;
    PyObject* builtins;
};
#elif PY_VERSION_HEX < 0x030E0000
struct FrameDataHead {
    PyObject* code;
    void* previous;
    PyObject* function;
    PyObject* globals;
    PyObject* builtins;
};
#else
struct FrameDataHead {
    std::uintptr_t code;
    void* previous;
    std::uintptr_t function_bits;
    PyObject* globals;
    PyObject* builtins;
};
#endif

PyObject* function_of(const FrameDataHead* data) noexcept {
#if PY_VERSION_HEX < 0x030E0000
    return data->function;
#else
    return reinterpret_cast<PyObject*>(data->function_bits & ~std::uintptr_t{3});
#endif
}

// Points `frame`, just made by PyFrame_New over `made_over`, at `globals`.
// The layout is trusted only when the frame reads back what it was made
// with; otherwise the frame keeps `made_over`.
void point_at_globals(PyObject* frame, PyObject* made_over, PyObject* globals) noexcept {
    auto* head = reinterpret_cast<FrameObjectHead*>(frame);
    const std::uintptr_t offset =
        reinterpret_cast<std::uintptr_t>(head->data) - reinterpret_cast<std::uintptr_t>(frame);
    if (offset < sizeof(FrameObjectHead) ||
        offset + sizeof(FrameDataHead) > static_cast<std::uintptr_t>(Py_TYPE(frame)->tp_basicsize))
        return;
    auto* data = static_cast<FrameDataHead*>(head->data);
    const Ref read_back = NewRef::steal(PyFrame_GetGlobals(reinterpret_cast<PyFrameObject*>(frame)));
    PyObject* const function_object = function_of(data);
    if (read_back.get() != made_over || data->globals != made_over || function_object == nullptr ||
        !PyFunction_Check(function_object))
        return;
    auto* function = reinterpret_cast<PyFunctionObject*>(function_object);
    if (function->func_globals != made_over) return;
    replace_field(function->func_globals, new_reference(globals));
    data->globals = globals;  // borrowed from the function, as the interpreter keeps it
}

}  // namespace

#endif

NewRef new_entry_frame(PyObject* code, PyObject* entry_globals, PyObject* globals,
                       int line) noexcept {
    Ref frame = NewRef::steal(reinterpret_cast<PyObject*>(PyFrame_New(
        PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), entry_globals, nullptr)));
    if (!frame) return nullptr;
#if PY_VERSION_HEX < 0x030B0000
    auto* f = reinterpret_cast<PyFrameObject*>(frame.get());
    f->f_lineno = line;
    replace_field(f->f_globals, new_reference(globals));
#else
    // A frame that has run no instruction reports its code's first line,
    // which is `line`.
    (void)line;
    point_at_globals(frame.get(), entry_globals, globals);
#endif
    return frame.take();
}

// --- the recursion guard ---------------------------------------------------------

namespace {

// C stack kept free below the deepest entry: enough for the calls between two
// entries of a loop (slots, method calls, a Python frame) and for raising and
// unwinding the RecursionError. Sanitizer builds have frames several times
// larger.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::uintptr_t stack_reserve = std::uintptr_t{1} << 20;
#else
constexpr std::uintptr_t stack_reserve = std::uintptr_t{128} << 10;
#endif

// The stacks that entries ran on, as the C library describes them, so that
// each is asked for once: a few threads at a time call into the module. A
// stack is found by the id of the thread state that runs on it, which no
// other thread state of the runtime gets (a thread's stack, or its thread
// state's memory, may be reused by a later thread; its id is not).
struct ThreadStack {
    std::uint64_t thread_id = 0;  // 0: an empty slot (ids start at 1)
    UsableStack usable{0, 0};
};
ThreadStack known_stacks[8];
int next_known_stack = 0;

// The usable part of the running thread's stack; everything when the C
// library cannot describe it or it is no larger than the reserve (entries
// of that thread then only count).
UsableStack describe_stack() noexcept {
    constexpr UsableStack count_only = {0, ~std::uintptr_t{0}};
#if defined(__linux__)
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return count_only;
    void* lowest = nullptr;
    std::size_t size = 0;
    const int got = pthread_attr_getstack(&attributes, &lowest, &size);
    pthread_attr_destroy(&attributes);
    if (got != 0 || size <= stack_reserve) return count_only;
    const std::uintptr_t floor = reinterpret_cast<std::uintptr_t>(lowest) + stack_reserve;
    return {floor, size - stack_reserve};
#else
    return count_only;
#endif
}

// The known stack of the thread `thread_id`, described now if it is new.
const UsableStack& stack_of(std::uint64_t thread_id) noexcept {
    for (const ThreadStack& stack : known_stacks)
        if (stack.thread_id == thread_id) return stack.usable;
    ThreadStack& slot = known_stacks[next_known_stack];
    next_known_stack = (next_known_stack + 1) % static_cast<int>(std::size(known_stacks));
    slot = {thread_id, describe_stack()};
    return slot.usable;
}

}  // namespace

std::uint32_t runtime_version = 0;

LastStack last_stack = {0, {0, 0}};

void forget_thread_stacks() noexcept {
    for (ThreadStack& stack : known_stacks) stack = ThreadStack{};
    last_stack = {0, {0, 0}};
}

PyThreadState* enter_on_other_stack(PyThreadState* thread, std::uintptr_t here) noexcept {
    const std::uint64_t thread_id = thread_id_of(thread);
    const UsableStack usable = stack_of(thread_id);
    if (here - usable.floor >= usable.usable_span) {
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
        return nullptr;
    }
    last_stack = {thread_id, usable};
    return count_recursive_call(thread);
}

// --- dict watchers ----------------------------------------------------------------

namespace {

DictChangeHandler dict_change_handler = nullptr;

#if PY_VERSION_HEX >= 0x030C0000
int on_dict_event(PyDict_WatchEvent event, PyObject* dict, PyObject* key, PyObject* value) noexcept {
    DictChange change = DictChange::other;
    switch (event) {
        case PyDict_EVENT_ADDED:
        case PyDict_EVENT_MODIFIED:
            change = DictChange::set;
            break;
        case PyDict_EVENT_DELETED:
            change = DictChange::deleted;
            break;
        case PyDict_EVENT_CLEARED:
            change = DictChange::cleared;
            break;
        default:
            break;
    }
    if (dict_change_handler != nullptr) dict_change_handler(change, dict, key, value);
    return 0;
}
#endif

}  // namespace

int watch_dict(PyObject* dict, DictChangeHandler handler) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    const int id = PyDict_AddWatcher(on_dict_event);
    if (id < 0) {
        PyErr_Clear();  // every id is taken: the caller does without
        return -1;
    }
    if (PyDict_Watch(id, dict) < 0) {
        PyErr_Clear();
        PyDict_ClearWatcher(id);
        PyErr_Clear();
        return -1;
    }
    dict_change_handler = handler;
    return id;
#else
    (void)dict;
    (void)handler;
    return -1;
#endif
}

void stop_watching_dict(int id) noexcept {
    dict_change_handler = nullptr;
#if PY_VERSION_HEX >= 0x030C0000
    if (id < 0) return;
    const PendingException pending;
    if (PyDict_ClearWatcher(id) < 0) PyErr_Clear();
    pending.restore_copy();
#else
    (void)id;
#endif
}

}  // namespace ostrel
