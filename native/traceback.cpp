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

// The dict over which entry frames are made (loading makes it first), made
// again when other code (which can reach it through the collector) has
// changed it.
PyObject* entry_globals() noexcept {
    EntryGlobals& globals = runtime.entry_globals;
    if (globals.dict != nullptr && dict_version(globals.dict) == globals.version)
        return globals.dict;
    Ref dict = Ref::steal(PyDict_New());
    if (!dict || PyDict_SetItem(dict.get(), runtime.text.builtins_key, runtime.builtins) < 0)
        return nullptr;
    globals.version = dict_version(dict.get());
    replace_field(globals.dict, std::move(dict));
    return globals.dict;
}

// Not marked cold: a refusal, which a caller may get often, ends here.
[[gnu::noinline]] void add_entry(int slot, const char* name, int line) noexcept {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);

    Ref code = entry_code(slot, name, line);
    Ref frame;
    if (code && runtime.namespace_dict != nullptr && runtime.builtins != nullptr) {
        // Held for the frame's making: finding entry_globals stale releases the old one.
        Ref made_over = Ref::borrow(entry_globals());
        if (made_over) frame = new_entry_frame(code.get(), made_over.get(), runtime.namespace_dict, line);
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

int prepare_entries() noexcept { return entry_globals() != nullptr ? 0 : -1; }

void add_function_entry(const FunctionFacts& facts) noexcept {
    add_entry(index_of(facts), facts.dotted_name, facts.first_line);
}

void add_loading_entry() noexcept {
    add_entry(function_count, "init ostrel.safety.family", 1);
}

}  // namespace ostrel
