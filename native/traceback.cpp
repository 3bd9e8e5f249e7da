#include "traceback.hpp"

#include "ref.hpp"
#include "state.hpp"

#include <frameobject.h>

namespace ostrel {

namespace {

// Code objects of the entries made so far, kept for the runtime: a refused
// call then costs one frame, not a new code object with its texts. Names are
// the string constants of the callers, compared by address.
struct EntryCode {
    const char* function_name;
    int line;
    PyObject* code;
};

EntryCode entry_codes[4];

PyObject* entry_code(const char* function_name, int line) noexcept {
    for (EntryCode& entry : entry_codes) {
        if (entry.code != nullptr && entry.function_name == function_name && entry.line == line) {
            Py_INCREF(entry.code);
            return entry.code;
        }
    }
    PyObject* code = reinterpret_cast<PyObject*>(PyCode_NewEmpty(code_file_name, function_name, line));
    if (code == nullptr) return nullptr;
    for (EntryCode& entry : entry_codes) {
        if (entry.code == nullptr) {
            Py_INCREF(code);
            entry = {function_name, line, code};
            break;
        }
    }
    return code;
}

}  // namespace

[[gnu::cold]] void add_traceback_entry(const char* function_name, int line) noexcept {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);

    Ref code = Ref::steal(entry_code(function_name, line));
    Ref frame;
    if (code && state.namespace_dict != nullptr) {
        // The frame takes its builtins from the namespace's __builtins__ and
        // holds them only after its allocation, which may collect garbage
        // whose finalizer rebinds that name: keep the value alive meanwhile.
        Ref builtins = Ref::borrow(PyDict_GetItemString(state.namespace_dict, "__builtins__"));
        frame = Ref::steal(reinterpret_cast<PyObject*>(
            PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()),
                        state.namespace_dict, nullptr)));
    }
    // Failing to build the entry must not replace the exception it describes.
    PyErr_Restore(type, value, traceback);
    if (!frame) return;
    reinterpret_cast<PyFrameObject*>(frame.get())->f_lineno = line;
    PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

void forget_entry_codes() noexcept {
    for (EntryCode& entry : entry_codes) {
        retain_for_process(entry.code);
        entry = EntryCode{};
    }
}

}  // namespace ostrel
