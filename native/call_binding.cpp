#include "call_binding.hpp"

#include "function_object.hpp"
#include "state.hpp"
#include "traceback.hpp"

#include <cstring>

namespace ostrel {

namespace {

// Every function takes exactly one positional argument.
constexpr Py_ssize_t positional_parameters = 1;

// Argument slots; each filled slot owns its reference.
struct ArgumentSlots {
    PyObject* value[max_parameters] = {nullptr, nullptr};

    ArgumentSlots() noexcept = default;
    ArgumentSlots(const ArgumentSlots&) = delete;
    ArgumentSlots& operator=(const ArgumentSlots&) = delete;
    ~ArgumentSlots() {
        for (PyObject* argument : value) Py_XDECREF(argument);
    }

    // A keyword that names an open parameter again replaces the earlier value.
    void fill(int index, PyObject* argument) noexcept {
        Py_INCREF(argument);
        replace_field(value[index], argument);
    }
};

[[gnu::cold, gnu::noinline]] PyObject* positional_count_error(const FunctionSpec& spec,
                                                              Py_ssize_t given) noexcept {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 spec.plain_name, "exactly", positional_parameters, "", given);
    add_traceback_entry(spec.dotted_name, spec.first_line);
    return nullptr;
}

[[gnu::cold, gnu::noinline]] int multiple_values_error(const FunctionSpec& spec,
                                                       PyObject* keyword) noexcept {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                 spec.plain_name, keyword);
    return -1;
}

[[gnu::cold, gnu::noinline]] int unexpected_keyword_error(const FunctionSpec& spec,
                                                          PyObject* keyword) noexcept {
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                 spec.plain_name, keyword);
    return -1;
}

[[gnu::cold, gnu::noinline]] int keywords_not_strings_error(const FunctionSpec& spec) noexcept {
    PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", spec.plain_name);
    return -1;
}

bool derives_from_dict(PyTypeObject* type) noexcept {
    PyObject* mro = type->tp_mro;
    if (mro != nullptr && PyTuple_Check(mro)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
            if (PyTuple_GET_ITEM(mro, i) == reinterpret_cast<PyObject*>(&PyDict_Type)) return true;
        }
        return false;
    }
    for (; type != nullptr; type = type->tp_base) {
        if (type == &PyDict_Type) return true;
    }
    return false;
}

[[gnu::cold, gnu::noinline]] PyObject* kwargs_type_error(PyObject* value) noexcept {
    PyTypeObject* type = Py_TYPE(value);
    const bool subclass = derives_from_dict(type);
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)%s%U",
                 "kwargs", "dict", type->tp_name, subclass ? ". " : "",
                 subclass ? state.text.dict_subclass_note : state.empty_str);
    return nullptr;
}

// Same hash, length, width and characters.
bool same_text(PyObject* parameter, PyObject* keyword, Py_hash_t keyword_hash) noexcept {
    return PyObject_Hash(parameter) == keyword_hash &&
           PyUnicode_GET_LENGTH(parameter) == PyUnicode_GET_LENGTH(keyword) &&
           PyUnicode_KIND(parameter) == PyUnicode_KIND(keyword) &&
           std::memcmp(PyUnicode_DATA(parameter), PyUnicode_DATA(keyword),
                       static_cast<size_t>(PyUnicode_GET_LENGTH(keyword)) *
                           PyUnicode_KIND(keyword)) == 0;
}

PyObject* parameter_name(const FunctionSpec& spec, int index) noexcept {
    return *spec.parameter_names[index];
}

// Finds the parameter a keyword names. Parameters before `first_open` were
// filled by position. Returns the index, or -1 with an exception set.
[[gnu::noinline]] int match_keyword_by_value(const FunctionSpec& spec, PyObject* keyword,
                                             int first_open) noexcept {
    const int count = spec.parameter_count;
    if (PyUnicode_CheckExact(keyword)) {
        if (PyUnicode_READY(keyword) < 0) return -1;
        const Py_hash_t hash = PyObject_Hash(keyword);
        if (hash == -1) return -1;
        for (int i = first_open; i < count; ++i) {
            if (same_text(parameter_name(spec, i), keyword, hash)) return i;
        }
        for (int i = 0; i < first_open; ++i) {
            if (same_text(parameter_name(spec, i), keyword, hash))
                return multiple_values_error(spec, keyword);
        }
        return unexpected_keyword_error(spec, keyword);
    }
    if (PyUnicode_Check(keyword)) {
        // A str subclass takes part through its own __eq__.
        for (int i = first_open; i < count; ++i) {
            const int equal = PyObject_RichCompareBool(parameter_name(spec, i), keyword, Py_EQ);
            if (equal < 0) return -1;
            if (equal) return i;
        }
        for (int i = 0; i < first_open; ++i) {
            const int equal = PyObject_RichCompareBool(parameter_name(spec, i), keyword, Py_EQ);
            if (equal < 0) return -1;
            if (equal) return multiple_values_error(spec, keyword);
        }
        return unexpected_keyword_error(spec, keyword);
    }
    return keywords_not_strings_error(spec);
}

inline int match_keyword(const FunctionSpec& spec, PyObject* keyword, int first_open) noexcept {
    // Keywords written at a call site are the interned parameter names.
    for (int i = first_open; i < spec.parameter_count; ++i) {
        if (keyword == parameter_name(spec, i)) return i;
    }
    return match_keyword_by_value(spec, keyword, first_open);
}

}  // namespace

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) noexcept {
    const FunctionSpec& spec = *reinterpret_cast<FunctionObject*>(callable)->spec;
    const Py_ssize_t given = PyVectorcall_NARGS(nargsf);
    ArgumentSlots slots;

    if (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0) {
        if (given != positional_parameters) return positional_count_error(spec, given);
        slots.fill(0, args[0]);
    } else {
        if (given > positional_parameters) return positional_count_error(spec, given);
        int first_open = 0;
        if (given == 1) {
            slots.fill(0, args[0]);
            first_open = 1;
        }
        const Py_ssize_t keyword_count = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t i = 0; i < keyword_count; ++i) {
            const int index = match_keyword(spec, PyTuple_GET_ITEM(kwnames, i), first_open);
            if (index < 0) {
                add_traceback_entry(spec.dotted_name, spec.first_line);
                return nullptr;
            }
            slots.fill(index, args[given + i]);
        }
    }

    if (spec.has_allowed_default && slots.value[1] == nullptr) slots.fill(1, state.default_allowed);
    if (slots.value[0] == nullptr) return positional_count_error(spec, 0);
    if (spec.kwargs_must_be_dict && !PyDict_CheckExact(slots.value[0]))
        return kwargs_type_error(slots.value[0]);

    // Both call slots come here: a loop that runs only through C calls (a
    // function object as the slot method of a caller's class) ends in
    // RecursionError instead of overflowing the C stack.
    if (Py_EnterRecursiveCall("") != 0) {
        add_traceback_entry(spec.dotted_name, spec.first_line);
        return nullptr;
    }
    PyObject* result = spec.body(slots.value);
    Py_LeaveRecursiveCall();
    if (result == nullptr) add_traceback_entry(spec.dotted_name, spec.first_line);
    return result;
}

PyObject* function_call(PyObject* callable, PyObject* args, PyObject* kwargs) noexcept {
    if (!PyTuple_Check(args) || (kwargs != nullptr && !PyDict_Check(kwargs))) {
        PyErr_BadInternalCall();
        return nullptr;
    }
    PyObject** positional = reinterpret_cast<PyTupleObject*>(args)->ob_item;
    const Py_ssize_t given = PyTuple_GET_SIZE(args);
    if (kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0) {
        return function_vectorcall(callable, positional, static_cast<size_t>(given), nullptr);
    }

    const Py_ssize_t keyword_count = PyDict_GET_SIZE(kwargs);
    const size_t total = static_cast<size_t>(given) + static_cast<size_t>(keyword_count);
    if (total > static_cast<size_t>(PY_SSIZE_T_MAX) / sizeof(PyObject*)) return PyErr_NoMemory();
    PyObject** stack = static_cast<PyObject**>(PyMem_Malloc(total * sizeof(PyObject*)));
    if (stack == nullptr) return PyErr_NoMemory();
    for (Py_ssize_t i = 0; i < given; ++i) stack[i] = positional[i];

    PyObject* kwnames = PyTuple_New(keyword_count);
    if (kwnames == nullptr) {
        PyMem_Free(stack);
        return nullptr;
    }
    Py_ssize_t position = 0;
    Py_ssize_t filled = 0;
    PyObject* key;
    PyObject* value;
    bool all_keys_strings = true;
    while (filled < keyword_count && PyDict_Next(kwargs, &position, &key, &value)) {
        Py_INCREF(key);
        PyTuple_SET_ITEM(kwnames, filled, key);
        Py_INCREF(value);
        stack[given + filled] = value;
        all_keys_strings = all_keys_strings && PyUnicode_Check(key);
        ++filled;
    }

    PyObject* result = nullptr;
    if (filled != keyword_count) {
        PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
    } else if (!all_keys_strings) {
        PyErr_SetString(PyExc_TypeError, "keywords must be strings");
    } else {
        result = function_vectorcall(callable, stack, static_cast<size_t>(given), kwnames);
    }
    for (Py_ssize_t i = 0; i < filled; ++i) Py_DECREF(stack[given + i]);
    Py_DECREF(kwnames);
    PyMem_Free(stack);
    return result;
}

}  // namespace ostrel
