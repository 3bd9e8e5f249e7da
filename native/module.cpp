// The module definition, its create and exec steps, and the namespace that
// loading builds.
#include "checks.hpp"
#include "function_object.hpp"
#include "function_spec.hpp"
#include "state.hpp"
#include "traceback.hpp"
#include "version.hpp"

#include <initializer_list>

namespace ostrel {

// --- the three functions ----------------------------------------------------

constexpr const char link_value_doc[] =
    "Normalize a link value to a lowercase string.\n"
    "\n"
    "    Handles both formats:\n"
    "    - String format: 'neglog' -> 'neglog'\n"
    "    - Dict format: {'model': 'neglog'} -> 'neglog'\n"
    "    ";

constexpr const char enforce_doc[] =
    "Ensure the caller supplied an explicit family drawn from the allow-list.";

const FunctionSpec normalize_family_spec_function = {
    "_normalize_family_spec",
    "ostrel.safety.family._normalize_family_spec",
    10,
    {&state.text.family, nullptr},
    1,
    false,
    false,
    nullptr,
    normalize_family_spec_body,
    0,
};

const FunctionSpec normalize_link_value_function = {
    "_normalize_link_value",
    "ostrel.safety.family._normalize_link_value",
    25,
    {&state.text.link_val, nullptr},
    1,
    false,
    false,
    link_value_doc,
    normalize_link_value_body,
    1,
};

const FunctionSpec enforce_allowed_family_function = {
    "enforce_allowed_family",
    "ostrel.safety.family.enforce_allowed_family",
    43,
    {&state.text.kwargs, &state.text.allowed},
    2,
    true,
    true,
    enforce_doc,
    enforce_allowed_family_body,
    2,
};

namespace {

constexpr const char init_entry_name[] = "init ostrel.safety.family";
constexpr int init_entry_line = 1;

// --- create step ------------------------------------------------------------

// Copies spec.<attribute> to the namespace under `key`; an absent attribute
// is skipped, and so is a None `__path__`.
int copy_spec_attribute(PyObject* spec, const char* attribute, PyObject* ns, const char* key,
                        bool none_means_absent) noexcept {
    Ref value = Ref::steal(PyObject_GetAttrString(spec, attribute));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    if (none_means_absent && value.get() == Py_None) return 0;
    return PyDict_SetItemString(ns, key, value.get());
}

// Set when the runtime whose interpreter filled the load-time state has
// finalised; the next create step (in a new runtime) then starts afresh.
bool runtime_finished = false;
// Whether this runtime's main interpreter holds the marker below.
bool runtime_marked = false;

constexpr const char runtime_marker_name[] = "ostrel.safety.family.runtime";

bool runtime_is_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// The marker's destructor. The main interpreter's dict is cleared only while
// the runtime finalises; finalizers that run after this may still call the
// functions, so the state is only marked here and retired by the next create
// step, when no object of this runtime is left to use it.
void mark_runtime_finished(PyObject*) noexcept {
    if (runtime_is_finalizing()) runtime_finished = true;
}

// A capsule in the main interpreter's dict (also when a sub-interpreter
// loads the module: only the main one lives until the runtime finalises).
int mark_runtime() noexcept {
    PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Main());
    if (dict == nullptr) {
        if (!PyErr_Occurred()) PyErr_NoMemory();
        return -1;
    }
    Ref marker = Ref::steal(PyCapsule_New(&state, runtime_marker_name, mark_runtime_finished));
    if (!marker || PyDict_SetItemString(dict, runtime_marker_name, marker.get()) < 0) return -1;
    runtime_marked = true;
    return 0;
}

// The objects of a finished runtime can no longer be released, so they are
// retained for the process and the state is emptied. The runtime version
// stays (the process keeps its interpreter library), and so does the
// function objects' type (see function_type()).
void forget_runtime() noexcept {
    retire_load_state();
    forget_name_caches();
    forget_entry_codes();
    runtime_finished = false;
    runtime_marked = false;
}

PyObject* create_module(PyObject* spec, PyModuleDef*) noexcept {
    if (runtime_finished) forget_runtime();
    const std::int64_t interpreter_id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter_id == -1 && PyErr_Occurred()) return nullptr;
    if (state.interpreter_id == -1) {
        state.interpreter_id = interpreter_id;
    } else if (state.interpreter_id != interpreter_id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (!runtime_marked && mark_runtime() < 0) return nullptr;
    if (state.module != nullptr) {
        Py_INCREF(state.module);
        return state.module;
    }

    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    PyObject* ns = PyModule_GetDict(module.get());
    if (copy_spec_attribute(spec, "loader", ns, "__loader__", false) < 0 ||
        copy_spec_attribute(spec, "origin", ns, "__file__", false) < 0 ||
        copy_spec_attribute(spec, "parent", ns, "__package__", false) < 0 ||
        copy_spec_attribute(spec, "submodule_search_locations", ns, "__path__", true) < 0) {
        return nullptr;
    }
    return module.release();
}

// --- exec step --------------------------------------------------------------

int check_runtime_version() noexcept {
    if (state.runtime_version == 0) state.runtime_version = pack_version(Py_GetVersion());
    const int major = static_cast<int>((state.runtime_version >> 24) & 0xFFu);
    const int minor = static_cast<int>((state.runtime_version >> 16) & 0xFFu);
    if (major == 3 && minor == 10) return 0;
    char message[200];
    PyOS_snprintf(message, sizeof message,
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  3, 10, module_full_name, "does not match", major, minor);
    return PyErr_WarnEx(nullptr, message, 1);
}

// Puts the module into the interpreter's module table under its full name,
// unless some entry holds that key already.
int register_in_sys_modules(PyObject* module) noexcept {
    Ref existing = Ref::steal(PyImport_GetModule(state.text.module_name));
    if (existing) return 0;
    if (PyErr_Occurred()) return -1;
    return PyObject_SetItem(PyImport_GetModuleDict(), state.text.module_name, module);
}

PyObject* new_tuple_of(std::initializer_list<PyObject*> items) noexcept {
    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(items.size()));
    if (tuple == nullptr) return nullptr;
    Py_ssize_t i = 0;
    for (PyObject* item : items) {
        Py_INCREF(item);
        PyTuple_SET_ITEM(tuple, i++, item);
    }
    return tuple;
}

int make_default_allow_list() noexcept {
    PyObject* tuple = PyTuple_New(default_family_count);
    if (tuple == nullptr) return -1;
    for (int i = 0; i < default_family_count; ++i) {
        Py_INCREF(state.text.default_families[i]);
        PyTuple_SET_ITEM(tuple, i, state.text.default_families[i]);
    }
    replace_field(state.default_allowed, tuple);
    return 0;
}

int make_code_object(int index, PyObject* name, int first_line, int kwonly_count,
                     std::initializer_list<PyObject*> varnames) noexcept {
    Ref names = Ref::steal(new_tuple_of(varnames));
    if (!names) return -1;
    Ref file_name = Ref::steal(PyUnicode_FromString(code_file_name));
    if (!file_name) return -1;
    PyObject* code = reinterpret_cast<PyObject*>(PyCode_NewWithPosOnlyArgs(
        1, 0, kwonly_count, static_cast<int>(varnames.size()), 0, CO_OPTIMIZED | CO_NEWLOCALS,
        state.empty_bytes, state.empty_tuple, state.empty_tuple, names.get(), state.empty_tuple,
        state.empty_tuple, file_name.get(), name, first_line, state.empty_bytes));
    if (code == nullptr) return -1;
    // The constructor adds CO_NOFREE; these code objects carry exactly the
    // optimized/new-locals pair and are never executed.
    reinterpret_cast<PyCodeObject*>(code)->co_flags = CO_OPTIMIZED | CO_NEWLOCALS;
    replace_field(state.code[index], code);
    return 0;
}

int make_code_objects() noexcept {
    const ModuleTexts& t = state.text;
    if (make_code_object(0, t.normalize_family_spec, 10, 0,
                         {t.family, t.items, t.normalized, t.item}) < 0)
        return -1;
    if (make_code_object(1, t.normalize_link_value, 25, 0, {t.link_val, t.model_val}) < 0)
        return -1;
    return make_code_object(2, t.enforce_allowed_family, 43, 1,
                            {t.kwargs, t.allowed, t.allowed_set, t.normalized, t.invalid, t.a,
                             t.fam});
}

// Binds `names` from another module into the namespace: from the module
// table when the module is there with every name, else through an import.
int bind_names_from(PyObject* table_key, PyObject* import_name, int level,
                    std::initializer_list<PyObject*> names) noexcept {
    PyObject* ns = state.namespace_dict;
    Ref source = Ref::steal(PyImport_GetModule(table_key));
    if (!source && PyErr_Occurred()) return -1;
    if (source) {
        for (PyObject* name : names) {
            if (!PyObject_HasAttr(source.get(), name)) {
                source.reset();
                break;
            }
        }
    }
    if (!source) {
        Ref locals = Ref::steal(PyDict_New());
        if (!locals) return -1;
        Ref from_list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(names.size())));
        if (!from_list) return -1;
        Py_ssize_t i = 0;
        for (PyObject* name : names) {
            Py_INCREF(name);
            PyList_SET_ITEM(from_list.get(), i++, name);
        }
        source = Ref::steal(
            PyImport_ImportModuleLevelObject(import_name, ns, locals.get(), from_list.get(), level));
        if (!source) return -1;
    }
    for (PyObject* name : names) {
        Ref value = Ref::steal(PyObject_GetAttr(source.get(), name));
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
            PyErr_Clear();
            // The name may be a submodule that is loaded but not yet an attribute.
            const char* source_name = PyModule_GetName(source.get());
            if (source_name != nullptr) {
                Ref full_name = Ref::steal(PyUnicode_FromFormat("%s.%U", source_name, name));
                if (full_name) value = Ref::steal(PyImport_GetModule(full_name.get()));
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

PyObject* new_annotations(std::initializer_list<std::pair<PyObject*, PyObject*>> entries) noexcept {
    PyObject* annotations = PyDict_New();
    if (annotations == nullptr) return nullptr;
    for (const auto& entry : entries) {
        if (PyDict_SetItem(annotations, entry.first, entry.second) < 0) {
            Py_DECREF(annotations);
            return nullptr;
        }
    }
    return annotations;
}

int bind_function(const FunctionSpec& spec, PyObject* name, PyObject* kwdefaults,
                  PyObject* annotations) noexcept {
    Ref function = Ref::steal(new_function(spec, name, state.text.module_name,
                                           state.namespace_dict, state.code[spec.code_index],
                                           kwdefaults, annotations));
    if (!function) return -1;
    return PyDict_SetItem(state.namespace_dict, name, function.get());
}

int make_functions() noexcept {
    const ModuleTexts& t = state.text;
    Ref family_annotations =
        Ref::steal(new_annotations({{t.family, t.any}, {t.return_key, t.iterable_of_str}}));
    if (!family_annotations) return -1;
    if (bind_function(normalize_family_spec_function, t.normalize_family_spec, nullptr,
                      family_annotations.get()) < 0)
        return -1;

    Ref link_annotations =
        Ref::steal(new_annotations({{t.link_val, t.any}, {t.return_key, t.str_or_none}}));
    if (!link_annotations) return -1;
    if (bind_function(normalize_link_value_function, t.normalize_link_value, nullptr,
                      link_annotations.get()) < 0)
        return -1;

    Ref kwdefaults = Ref::steal(PyDict_New());
    if (!kwdefaults) return -1;
    if (PyDict_SetItem(kwdefaults.get(), t.allowed, state.default_allowed) < 0) return -1;
    Ref enforce_annotations = Ref::steal(new_annotations({{t.kwargs, t.dict_of_str_any},
                                                          {t.allowed, t.iterable_of_str},
                                                          {t.return_key, t.tuple_of_str}}));
    if (!enforce_annotations) return -1;
    return bind_function(enforce_allowed_family_function, t.enforce_allowed_family,
                         kwdefaults.get(), enforce_annotations.get());
}

// Steps after the module texts exist; a failure here gets an init entry.
int build_namespace(PyObject* module) noexcept {
    const ModuleTexts& t = state.text;
    if (function_type() == nullptr) return -1;
    if (register_in_sys_modules(module) < 0) return -1;
    if (make_default_allow_list() < 0) return -1;
    if (prepare_default_allow_list() < 0) return -1;
    if (make_code_objects() < 0) return -1;
    if (bind_names_from(t.typing, t.typing, 0, {t.any, t.dict, t.iterable, t.tuple}) < 0) return -1;
    Ref errors_module_name = Ref::steal(PyUnicode_FromString("ostrel.safety.errors"));
    if (!errors_module_name) return -1;
    if (bind_names_from(errors_module_name.get(), t.errors, 1, {t.safety_error}) < 0) return -1;
    if (make_functions() < 0) return -1;
    Ref test_dict = Ref::steal(PyDict_New());
    if (!test_dict) return -1;
    return PyDict_SetItem(state.namespace_dict, t.test_key, test_dict.get());
}

[[gnu::cold]] int fail_exec(bool add_entry) noexcept {
    if (add_entry) add_traceback_entry(init_entry_name, init_entry_line);
    replace_field(state.module, nullptr);
    return -1;
}

int exec_module(PyObject* module) noexcept {
    if (state.module != nullptr) {
        if (state.module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'family' has already been imported. Re-initialisation is not "
                        "supported.");
        return -1;
    }
    Py_INCREF(module);
    state.module = module;

    PyObject* ns = PyModule_GetDict(module);
    if (ns == nullptr) return fail_exec(false);
    Py_INCREF(ns);
    replace_field(state.namespace_dict, ns);

    PyObject* builtins = PyImport_AddModule("builtins");
    if (builtins == nullptr) return fail_exec(false);
    Py_INCREF(builtins);
    replace_field(state.builtins, builtins);
    if (PyObject_SetAttrString(module, "__builtins__", builtins) < 0) return fail_exec(false);

    if (check_runtime_version() < 0) return fail_exec(false);
    if (make_module_texts() < 0) return fail_exec(false);
    if (build_namespace(module) < 0) return fail_exec(true);
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyMethodDef module_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "family",
    "Family normalization and validation.",
    0,
    module_methods,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace ostrel

PyMODINIT_FUNC PyInit_family(void) {
    return PyModuleDef_Init(&ostrel::module_definition);
}
