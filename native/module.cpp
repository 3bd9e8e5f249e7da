// The module definition, its create and exec steps, and the namespace that
// loading builds.
#include "compat.hpp"
#include "default_names.hpp"
#include "function_facts.hpp"
#include "function_object.hpp"
#include "inline.hpp"
#include "names.hpp"
#include "state.hpp"
#include "traceback.hpp"
#include "version.hpp"

#include <cstddef>
#include <cstdio>
#include <utility>

namespace ostrel {

namespace {

// --- create step ------------------------------------------------------------

// The interned text `value`. The names of the import description's
// attributes and the namespace's keys are texts that the interpreter has
// interned already: the interned object is the one that its attribute cache
// knows, by identity, which a new str would miss. The create step runs
// before the exec step's version check, so its texts are made by the
// interpreter alone (make_text writes a str's characters itself).
NewRef interned_text(const char* value) noexcept {
    return NewRef::steal(PyUnicode_InternFromString(value));
}

// spec.<attribute>, or null: with an exception set when the read failed
// otherwise than by AttributeError (cleared, as absent).
NewRef spec_attribute(PyObject* spec, const char* attribute) noexcept {
    const Ref name = interned_text(attribute);
    if (!name) return nullptr;
    return NewRef::steal(PyObject_GetAttr(spec, name.get()));
}

// Copies spec.<attribute> to the namespace under `key`; an absent attribute
// is skipped, and so is a None `__path__`.
int copy_spec_attribute(PyObject* spec, const char* attribute, PyObject* ns, const char* key,
                        bool none_means_absent) noexcept {
    const Ref value = spec_attribute(spec, attribute);
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    if (none_means_absent && value.get() == Py_None) return 0;
    const Ref key_text = interned_text(key);
    if (!key_text) return -1;
    return PyDict_SetItem(ns, key_text.get(), value.get());
}

PyObject* create_module(PyObject* spec, PyModuleDef*) noexcept {
    // A state left by a runtime that has ended (its module was never freed)
    // is forgotten here; its objects are not touched.
    if (runtime.interpreter_id != -1 && !state_is_from_this_runtime()) forget_runtime_state();
    const std::int64_t interpreter_id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter_id == -1 && PyErr_Occurred()) return nullptr;
    if (runtime.interpreter_id == -1) {
        runtime.interpreter_id = interpreter_id;
        if (mark_runtime() < 0) return nullptr;
    } else if (runtime.interpreter_id != interpreter_id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (runtime.module != nullptr) return new_reference(runtime.module).release();

    const Ref name = spec_attribute(spec, "name");
    if (!name) return nullptr;
    Ref module = NewRef::steal(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    PyObject* ns = PyModule_GetDict(module.get());
    if (copy_spec_attribute(spec, "loader", ns, "__loader__", false) < 0 ||
        copy_spec_attribute(spec, "origin", ns, "__file__", false) < 0 ||
        copy_spec_attribute(spec, "parent", ns, "__package__", false) < 0 ||
        copy_spec_attribute(spec, "submodule_search_locations", ns, "__path__", true) < 0) {
        return nullptr;
    }
    return module.take().release();
}

// --- exec step --------------------------------------------------------------

int check_runtime_version() noexcept {
    const std::uint32_t version = read_runtime_version();
    const int major = major_of(version), minor = minor_of(version);
    if (major == compiled_major && minor == compiled_minor) return 0;
    char message[200];
    std::snprintf(message, sizeof message,
                  "compile time Python version %d.%d of module '%.100s' does not match runtime "
                  "version %d.%d",
                  compiled_major, compiled_minor, module_full_name, major, minor);
    if (PyErr_WarnEx(nullptr, message, 1) < 0) return -1;
    // Code compiled for another interpreter version must not run.
    PyErr_Format(PyExc_ImportError,
                 "Module '%s' was compiled for Python %d.%d and cannot run on Python %d.%d.",
                 module_full_name, compiled_major, compiled_minor, major, minor);
    return -1;
}

// Puts the module into the interpreter's module table under its full name,
// unless some entry holds that key already. The table (a dict in every
// supported version) is searched itself: PyImport_GetModule would also wait
// for the entry's import to finish, which for the import system's own entry
// (this module, being executed) runs the import lock's Python code for
// nothing.
int register_in_sys_modules(PyObject* module) noexcept {
    PyObject* const modules = PyImport_GetModuleDict();
    PyObject* const key = runtime.text.module_name;
    if (PyDict_CheckExact(modules)) {
        if (PyDict_GetItemWithError(modules, key) != nullptr) return 0;
    } else {
        if (const Ref existing = NewRef::steal(PyImport_GetModule(key))) return 0;
    }
    if (PyErr_Occurred()) return -1;
    return PyObject_SetItem(modules, key, module);
}

// The functions' names, interned: namespace keys and look-up texts.
int make_function_names() noexcept {
    for (const FunctionFacts& facts : function_table) {
        Ref name = make_text(facts.name, true);
        if (!name) return -1;
        replace_field(runtime.function_names[index_of(facts)], name.take());
    }
    return 0;
}

int make_default_allow_list() noexcept {
    Ref tuple = NewRef::steal(PyTuple_New(default_family_count));
    if (!tuple) return -1;
    for (int i = 0; i < default_family_count; ++i)
        PyTuple_SET_ITEM(tuple.get(), i, new_reference(runtime.text.default_families[i]).release());
    // The field changes only after the tuple is complete, so a failure above leaves its former
    // value.
    replace_field(runtime.default_allowed, tuple.take());
    return 0;
}

// Binds `names` from another module into the namespace: from the module
// table when the module is there with every name (each read once; a read that
// fails for any reason sends the whole binding through the import), else
// through an import.
template <std::size_t count>
int bind_names_from(PyObject* table_key, PyObject* import_name, int level,
                    PyObject* const (&names)[count]) noexcept {
    PyObject* ns = runtime.namespace_dict;
    Ref source = NewRef::steal(PyImport_GetModule(table_key));
    if (!source && PyErr_Occurred()) return -1;
    if (source) {
        Ref values[count];
        std::size_t found = 0;
        for (PyObject* name : names) {
            values[found] = NewRef::steal(PyObject_GetAttr(source.get(), name));
            if (!values[found]) {
                PyErr_Clear();
                break;
            }
            ++found;
        }
        if (found == count) {
            std::size_t i = 0;
            for (PyObject* name : names)
                if (PyDict_SetItem(ns, name, values[i++].get()) < 0) return -1;
            return 0;
        }
    }
    const Ref locals = NewRef::steal(PyDict_New());
    if (!locals) return -1;
    const Ref from_list = NewRef::steal(PyList_New(static_cast<Py_ssize_t>(count)));
    if (!from_list) return -1;
    Py_ssize_t at = 0;
    for (PyObject* name : names) PyList_SET_ITEM(from_list.get(), at++, new_reference(name).release());
    source = NewRef::steal(
        PyImport_ImportModuleLevelObject(import_name, ns, locals.get(), from_list.get(), level));
    if (!source) return -1;
    for (PyObject* name : names) {
        Ref value = NewRef::steal(PyObject_GetAttr(source.get(), name));
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
            PyErr_Clear();
            // The name may be a submodule that is loaded but not yet an attribute.
            const char* source_name = PyModule_GetName(source.get());
            if (source_name != nullptr) {
                const Ref full_name = NewRef::steal(PyUnicode_FromFormat("%s.%U", source_name, name));
                if (full_name) value = NewRef::steal(PyImport_GetModule(full_name.get()));
            }
            if (!value) {
                PyErr_Clear();
                PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
                return -1;
            }
        }
        if (PyDict_SetItem(ns, name, value.get()) < 0) return -1;
    }
    return 0;
}

// The keyword-only defaults: `allowed` maps to the default allow-list.
NewRef new_kwdefaults(const FunctionFacts& facts) noexcept {
    // Null without an exception means "no defaults" here, so the caller has to look at
    // allowed_default to tell it from a failure.
    if (!facts.allowed_default) return nullptr;
    Ref kwdefaults = NewRef::steal(PyDict_New());
    if (!kwdefaults) return nullptr;
    // The dict shares the tuple in runtime.default_allowed, so make_default_allow_list() must have
    // run.
    if (PyDict_SetItem(kwdefaults.get(), runtime.text.allowed, runtime.default_allowed) < 0)
        return nullptr;
    return kwdefaults.take();
}

int make_functions() noexcept {
    for (const FunctionFacts& facts : function_table) {
        Ref kwdefaults = new_kwdefaults(facts);
        if (facts.allowed_default && !kwdefaults) return -1;
        PyObject* name = name_text(facts);
        Ref function = new_function(facts, name, runtime.text.module_name, runtime.namespace_dict,
                                    kwdefaults.get(), runtime.module);
        if (!function) return -1;
        if (PyDict_SetItem(runtime.namespace_dict, name, function.get()) < 0) return -1;
    }
    return 0;
}

// Steps after the module texts exist; a failure here gets an init entry.
int build_namespace(PyObject* module) noexcept {
    const ModuleTexts& t = runtime.text;
    Ref type = make_function_type();
    if (!type) return -1;
    replace_field(runtime.function_type, type.take());
    if (prepare_entries() < 0) return -1;
    if (register_in_sys_modules(module) < 0) return -1;
    if (make_default_allow_list() < 0) return -1;
    if (prepare_default_names() < 0) return -1;
    if (bind_names_from(t.typing, t.typing, 0, {t.any, t.dict, t.iterable, t.tuple}) < 0) return -1;
    if (bind_names_from(t.errors_module_name, t.errors, 1, {t.safety_error}) < 0) return -1;
    if (make_functions() < 0) return -1;
    const Ref test_dict = NewRef::steal(PyDict_New());
    if (!test_dict) return -1;
    if (PyDict_SetItem(runtime.namespace_dict, t.test_key, test_dict.get()) < 0) return -1;
    return watch_namespace();
}

OSTREL_COLD int fail_exec(bool add_entry) noexcept {
    if (add_entry) add_loading_entry();
    stop_watching_namespace();
    runtime.module = nullptr;
    return -1;
}

int exec_module(PyObject* module) noexcept {
    if (runtime.module != nullptr) {
        if (runtime.module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'family' has already been imported. Re-initialisation is not "
                        "supported.");
        return -1;
    }
    runtime.module = module;
    runtime.state_owner = module;

    PyObject* ns = PyModule_GetDict(module);
    if (ns == nullptr) return fail_exec(false);
    replace_field(runtime.namespace_dict, new_reference(ns));

    PyObject* builtins = PyImport_AddModule("builtins");
    if (builtins == nullptr) return fail_exec(false);
    replace_field(runtime.builtins, new_reference(builtins));

    if (check_runtime_version() < 0) return fail_exec(false);
    if (make_module_texts() < 0 || make_function_names() < 0) return fail_exec(false);
    // The namespace's first entry, under its interned key.
    if (PyObject_SetAttr(module, runtime.text.builtins_key, builtins) < 0) return fail_exec(false);
    if (build_namespace(module) < 0) return fail_exec(true);
    return 0;
}

// The create and exec steps, then the version's own slots (filled by
// PyInit_family) and the end marker.
PyModuleDef_Slot module_slots[] = {
    {module_create_slot, reinterpret_cast<void*>(create_module)},
    {module_exec_slot, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
    {0, nullptr},
};
// Index of the first free slot. Of the four slots two are taken and the last must stay zero as the
// end marker, which leaves room for one version slot. A step added in front must raise this number
// and lengthen the array.
constexpr int version_slots = 2;

// Empty because make_functions() puts the functions into the namespace as objects of their own
// type, not as built-in functions.
PyMethodDef module_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

// The module of record owns the runtime state: when it is freed, which is
// after the last function object (each holds it), the state is released. So
// is what a failed exec step made, when its module is freed.
void free_module(void* module) noexcept {
    if (module != runtime.state_owner) return;
    stop_watching_namespace();
    release_runtime_state();
}

// The name caches may hold the module's own functions, and each of those
// holds the module: the collector is shown these references, so that a
// runtime that ends (and empties the namespace) can free the module.
int traverse_module(PyObject* module, visitproc visit, void* arg) noexcept {
    if (module == runtime.state_owner) return visit_name_caches(visit, arg);
    return 0;
}

int clear_module(PyObject* module) noexcept {
    if (module == runtime.state_owner) clear_name_caches();
    return 0;
}

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "family",
    "Family normalization and validation.",
    0,
    module_methods,
    module_slots,
    traverse_module,
    clear_module,
    free_module,
};

}  // namespace

}  // namespace ostrel

// Returns the definition and not a module: the interpreter then runs the create and exec slots
// itself. The version's slots must therefore be filled in before the return.
PyMODINIT_FUNC PyInit_family(void) {
    ostrel::fill_version_slots(&ostrel::module_slots[ostrel::version_slots]);
    return PyModuleDef_Init(&ostrel::module_definition);
}
