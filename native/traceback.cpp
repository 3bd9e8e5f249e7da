#include "traceback.hpp"

#include "compat.hpp"

namespace ostrel {

namespace {

// The code object of the entries kept in `runtime.entry_code[slot]`, made on
// first use: a refused call then costs one frame, not a code object.
Ref entry_code(int slot, const char* name, int line) noexcept {
    PyObject*& code = runtime.entry_code[slot];
    if (code == nullptr) {
        Ref made = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(code_file_name, name, line)));
        if (!made) return nullptr;
        replace_field(code, std::move(made));
    }
    return Ref::borrow(code);
}

// Not marked cold: a refusal, which a caller may get often, ends here.
[[gnu::noinline]] void add_entry(int slot, const char* name, int line) noexcept {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);

    Ref code = entry_code(slot, name, line);
    Ref frame;
    if (code && runtime.namespace_dict != nullptr) {
        // The frame takes its builtins from the namespace's __builtins__ and
        // holds them only after its allocation, which may collect garbage
        // whose finalizer rebinds that name: keep the value alive meanwhile.
        PyObject* found = PyDict_GetItemWithError(runtime.namespace_dict, runtime.text.builtins_key);
        if (found == nullptr) PyErr_Clear();  // the frame's own look-up reports what this one found
        Ref builtins = Ref::borrow(found);
        frame = new_entry_frame(code.get(), runtime.namespace_dict, line);
    }
    // Failing to build the entry must not replace the exception it describes.
    if (!frame) {
        PyErr_Restore(type, value, traceback);
        return;
    }
    Py_XINCREF(type);
    Py_XINCREF(value);
    Py_XINCREF(traceback);
    PyErr_Restore(type, value, traceback);
    if (PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get())) < 0) {
        // It raised MemoryError in place of the exception: put that back.
        PyErr_Clear();
        PyErr_Restore(type, value, traceback);
        return;
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
}

}  // namespace

void add_function_entry(const FunctionFacts& facts) noexcept {
    add_entry(index_of(facts), facts.dotted_name, facts.first_line);
}

void add_loading_entry() noexcept {
    add_entry(function_count, "init ostrel.safety.family", 1);
}

}  // namespace ostrel
