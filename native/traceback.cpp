#include "traceback.hpp"

#include "compat.hpp"
#include "inline.hpp"

#include <cstdint>
#include <cstdio>

namespace ostrel {

namespace {

// The code object of the entries kept in `runtime.entry_code[slot]`, made on
// first use (a refused call then costs one frame, not a code object): named
// by the function's name after the module's, or for loading.
NewRef entry_code(int slot, const FunctionFacts* facts, int line) noexcept {
    PyObject*& code = runtime.entry_code[slot];
    if (code == nullptr) {
        char name[96];
        if (facts != nullptr)
            std::snprintf(name, sizeof name, "%s.%s", module_full_name, facts->name);
        else
            std::snprintf(name, sizeof name, "init %s", module_full_name);
        PyObject* const made = reinterpret_cast<PyObject*>(PyCode_NewEmpty(code_file_name, name, line));
        if (made == nullptr) return nullptr;
        replace_field(code, NewRef::steal(made));
    }
    return new_reference(code);
}

// Whether `dict` still maps only "__builtins__" (the module's own text) to
// the builtins module: read without a search, so no caller code runs.
bool maps_only_builtins(PyObject* dict) noexcept {
    Py_ssize_t position = 0;
    PyObject *key, *value;
    return PyDict_GET_SIZE(dict) == 1 && PyDict_Next(dict, &position, &key, &value) &&
           key == runtime.text.builtins_key && value == runtime.builtins;
}

bool still_maps_only_builtins(PyObject* dict) noexcept {
    if constexpr (dicts_have_version_tags) {
        // The dict and version tag that maps_only_builtins last found true,
        // up to 3.11 (whose tags change with every change of a dict and never
        // come back, whatever dict it is): the same pair again needs no
        // reading. (Constant-initialised: no guard.)
        static PyObject* verified_globals = nullptr;
        static std::uint64_t verified_version = 0;
        if (dict == verified_globals && dict_version(dict) == verified_version) return true;
        if (!maps_only_builtins(dict)) return false;
        verified_globals = dict;
        verified_version = dict_version(dict);
        return true;
    }
    return maps_only_builtins(dict);
}

// The dict over which entry frames are made (loading makes it first), made
// again when other code (which can reach it through the collector) has
// changed it.
PyObject* entry_globals() noexcept {
    PyObject*& globals = runtime.entry_globals;
    if (globals != nullptr && maps_only_builtins(globals)) return globals;
    Ref dict = NewRef::steal(PyDict_New());
    if (!dict || PyDict_SetItem(dict.get(), runtime.text.builtins_key, runtime.builtins) < 0)
        return nullptr;
    replace_field(globals, dict.take());
    return globals;
}

// The entry made with the pending exception set aside: its code object made
// first when it has none, the dict made again when it has changed.
void add_entry_aside(int slot, const FunctionFacts* facts, int line) noexcept {
    const PendingException pending;
    Ref code = entry_code(slot, facts, line);
    Ref frame;
    if (code && runtime.namespace_dict != nullptr && runtime.builtins != nullptr) {
        // Held for the frame's making: finding entry_globals stale releases the old one.
        const Ref made_over = new_reference(entry_globals());
        if (made_over) frame = new_entry_frame(code.get(), made_over.get(), runtime.namespace_dict, line);
    }
    pending.restore_copy();
    // Failing to build the entry must not replace the exception it describes:
    // then the pending exception stays as it was.
    if (frame && PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get())) < 0)
        pending.restore_copy();  // it raised MemoryError in place of the exception
}

// Not marked cold: a refusal, which a caller may get often, ends here. The
// usual entry, whose code object and dict are made, is made with the
// exception left pending (which keeps the collector from running meanwhile,
// up to 3.11), held in case the frame's making replaces it.
OSTREL_OUT_OF_LINE void add_entry(int slot, const FunctionFacts* facts, int line) noexcept {
    if (!PyErr_Occurred()) return;  // no exception to add the entry to
    if constexpr (entry_frames_made_while_pending) {
        PyObject* const code = runtime.entry_code[slot];
        PyObject* const globals = runtime.entry_globals;
        if (code != nullptr && globals != nullptr && runtime.namespace_dict != nullptr &&
            runtime.builtins != nullptr && still_maps_only_builtins(globals)) {
            const HeldException held;
            // (The code object and the dict, the runtime's, are replaced by
            // the road below alone: no code runs while the frame is made, the
            // exception pending.)
            Ref frame = new_entry_frame(code, globals, runtime.namespace_dict, line);
            if (frame) {
                // Failing to build the entry must not replace the exception
                // it describes.
                if (PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get())) < 0) held.put_back();
                return;
            }
            if (!held.pending()) {
                held.put_back();  // it raised MemoryError in place of the exception
                return;
            }
            // (Refused while the exception is pending: made with it set aside.)
        }
    }
    add_entry_aside(slot, facts, line);
}

}  // namespace

int prepare_entries() noexcept { return entry_globals() != nullptr ? 0 : -1; }

void add_function_entry(const FunctionFacts& facts) noexcept {
    add_entry(index_of(facts), &facts, facts.first_line);
}

void add_loading_entry() noexcept { add_entry(function_count, nullptr, 1); }

}  // namespace ostrel
