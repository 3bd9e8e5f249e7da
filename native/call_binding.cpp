#include "call_binding.hpp"

#include "compat.hpp"
#include "function_object.hpp"
#include "inline.hpp"
#include "state.hpp"
#include "traceback.hpp"

#include <cstring>

namespace ostrel {

namespace {

// --- the binding errors ------------------------------------------------------------
//
// Each sets TypeError and returns -1; the caller adds the traceback entry.
// Every function takes exactly one positional parameter (function_facts.hpp asserts it).

OSTREL_COLD int positional_count_error(const FunctionFacts& facts,
                                                        Py_ssize_t given) noexcept {
    PyErr_Format(PyExc_TypeError, "%.200s() takes exactly 1 positional argument (%zd given)",
                 facts.name, given);
    return -1;
}

OSTREL_COLD int multiple_values_error(const FunctionFacts& facts,
                                                       PyObject* keyword) noexcept {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                 facts.name, keyword);
    return -1;
}

OSTREL_COLD int unexpected_keyword_error(const FunctionFacts& facts,
                                                          PyObject* keyword) noexcept {
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", facts.name,
                 keyword);
    return -1;
}

OSTREL_COLD int keywords_not_strings_error(const FunctionFacts& facts) noexcept {
    PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", facts.name);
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

// The kwargs type error, which adds no traceback entry; for a subclass of
// dict the message says why it is refused.
OSTREL_COLD std::nullptr_t kwargs_type_error(PyObject* value) noexcept {
    PyTypeObject* type = Py_TYPE(value);
    if (derives_from_dict(type)) {
        PyErr_Format(PyExc_TypeError,
                     "Argument 'kwargs' has incorrect type (expected dict, got %.200s). "
                     "Subclasses of built-in types are refused for this argument: the check "
                     "requires exactly 'dict', which is stricter than PEP 484 asks. Pass "
                     "dict(value) to relax it.",
                     type->tp_name);
    } else {
        PyErr_Format(PyExc_TypeError,
                     "Argument 'kwargs' has incorrect type (expected dict, got %.200s)",
                     type->tp_name);
    }
    return nullptr;
}

// --- matching keywords ---------------------------------------------------------------

// Same hash, length, width and characters.
bool same_text(PyObject* parameter, PyObject* keyword, Py_hash_t keyword_hash) noexcept {
    return PyObject_Hash(parameter) == keyword_hash &&
           PyUnicode_GET_LENGTH(parameter) == PyUnicode_GET_LENGTH(keyword) &&
           PyUnicode_KIND(parameter) == PyUnicode_KIND(keyword) &&
           std::memcmp(PyUnicode_DATA(parameter), PyUnicode_DATA(keyword),
                       static_cast<size_t>(PyUnicode_GET_LENGTH(keyword)) *
                           PyUnicode_KIND(keyword)) == 0;
}

// Finds the parameter a keyword names. Parameters before `first_open` were
// filled by position. Returns the index, or -1 with an exception set.
OSTREL_OUT_OF_LINE int match_keyword_by_value(const FunctionFacts& facts, PyObject* keyword,
                                             int first_open) noexcept {
    const int count = facts.parameter_count();
    if (PyUnicode_CheckExact(keyword)) {
        if (ensure_ready(keyword) < 0) return -1;
        const Py_hash_t hash = PyObject_Hash(keyword);
        if (hash == -1) return -1;
        for (int i = first_open; i < count; ++i) {
            if (same_text(facts.parameter_name(i), keyword, hash)) return i;
        }
        for (int i = 0; i < first_open; ++i) {
            if (same_text(facts.parameter_name(i), keyword, hash))
                return multiple_values_error(facts, keyword);
        }
        return unexpected_keyword_error(facts, keyword);
    }
    if (PyUnicode_Check(keyword)) {
        // A str subclass takes part through its own __eq__.
        for (int i = first_open; i < count; ++i) {
            const int equal = PyObject_RichCompareBool(facts.parameter_name(i), keyword, Py_EQ);
            if (equal < 0) return -1;
            if (equal) return i;
        }
        for (int i = 0; i < first_open; ++i) {
            const int equal = PyObject_RichCompareBool(facts.parameter_name(i), keyword, Py_EQ);
            if (equal < 0) return -1;
            if (equal) return multiple_values_error(facts, keyword);
        }
        return unexpected_keyword_error(facts, keyword);
    }
    return keywords_not_strings_error(facts);
}

// The parameter that is `keyword` itself, or -1: keywords written at a call
// site are the interned parameter names.
inline int parameter_named_by(const FunctionFacts& facts, PyObject* keyword, int first_open) noexcept {
    for (int i = first_open; i < facts.parameter_count(); ++i) {
        if (keyword == facts.parameter_name(i)) return i;
    }
    return -1;
}

inline int match_keyword(const FunctionFacts& facts, PyObject* keyword, int first_open) noexcept {
    const int index = parameter_named_by(facts, keyword, first_open);
    return index >= 0 ? index : match_keyword_by_value(facts, keyword, first_open);
}

// --- binding ---------------------------------------------------------------------------

// Fills the slots of the keyword arguments named in `kwnames`, after the
// `given` positional ones. Out of the binding's line, so that the usual call
// (no keyword, or one written at the call site) keeps few registers. Returns
// 0, or -1 with an exception set.
OSTREL_OUT_OF_LINE int bind_keywords(const FunctionFacts& facts, PyObject* const* args,
                                    Py_ssize_t given, PyObject* kwnames, PyObject** slots) noexcept {
    const Py_ssize_t keyword_count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < keyword_count; ++i) {
        const int index = match_keyword(facts, PyTuple_GET_ITEM(kwnames, i), static_cast<int>(given));
        if (index < 0) return -1;
        // A keyword that names a parameter again replaces the earlier value.
        slots[index] = args[given + i];
    }
    return 0;
}

// Fills `slots` (borrowed: the caller holds its arguments for the call, and
// the runtime state the default allow-list) from the call's arguments.
// Returns 0, or -1 with an exception set.
OSTREL_INLINE int bind_arguments(const FunctionFacts& facts, PyObject* const* args,
                                                 Py_ssize_t given, PyObject* kwnames,
                                                 PyObject** slots) noexcept {
    const bool has_keywords = kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0;
    if (given > 1 || (!has_keywords && given == 0)) return positional_count_error(facts, given);
    slots[0] = given == 1 ? args[0] : nullptr;
    slots[1] = nullptr;
    if (has_keywords) {
        const int index = PyTuple_GET_SIZE(kwnames) == 1
                              ? parameter_named_by(facts, PyTuple_GET_ITEM(kwnames, 0), static_cast<int>(given))
                              : -1;
        if (index >= 0)
            slots[index] = args[given];
        else if (bind_keywords(facts, args, given, kwnames, slots) < 0)
            return -1;
    }
    if (facts.allowed_default && slots[1] == nullptr) slots[1] = runtime.default_allowed;
    if (slots[0] == nullptr) return positional_count_error(facts, 0);
    return 0;
}

// The vectorcall entry of function_table[index]: the same binding, with the
// function's facts known when it is compiled.
template <int index>
PyObject* vectorcall(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    constexpr const FunctionFacts& facts = function_table[index];
    PyObject* slots[max_parameters];
    const Py_ssize_t given = PyVectorcall_NARGS(nargsf);
    if (kwnames == nullptr && given == 1) [[likely]] {
        // The usual call, f(value): the binding's outcome, without its tests.
        slots[0] = args[0];
        slots[1] = facts.allowed_default ? runtime.default_allowed : nullptr;
    } else if (bind_arguments(facts, args, given, kwnames, slots) < 0) {
        add_function_entry(facts);
        return nullptr;
    }
    if (facts.kwargs_must_be_dict && !PyDict_CheckExact(slots[0])) return kwargs_type_error(slots[0]);
    PyObject* const result = facts.body(slots).release();
    if (result == nullptr) add_function_entry(facts);
    return result;
}

constexpr vectorcallfunc vectorcalls[function_count] = {
    vectorcall<normalize_family_spec_index>,
    vectorcall<normalize_link_value_index>,
    vectorcall<enforce_allowed_family_index>,
};

}  // namespace

vectorcallfunc vectorcall_of(const FunctionFacts& facts) noexcept {
    return vectorcalls[index_of(facts)];
}

PyObject* function_call(PyObject* callable, PyObject* args, PyObject* kwargs) noexcept {
    if (!PyTuple_Check(args) || (kwargs != nullptr && !PyDict_Check(kwargs))) {
        PyErr_BadInternalCall();
        return nullptr;
    }
    PyObject* const* positional = tuple_items(args);
    const Py_ssize_t given = PyTuple_GET_SIZE(args);
    const vectorcallfunc call = reinterpret_cast<FunctionObject*>(callable)->vectorcall;
    if (kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0) {
        return call(callable, positional, static_cast<size_t>(given), nullptr);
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
        PyTuple_SET_ITEM(kwnames, filled, new_reference(key).release());
        stack[given + filled] = new_reference(value).release();
        all_keys_strings = all_keys_strings && PyUnicode_Check(key);
        ++filled;
    }

    PyObject* result = nullptr;
    if (filled != keyword_count) {
        PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
    } else if (!all_keys_strings) {
        PyErr_SetString(PyExc_TypeError, "keywords must be strings");
    } else {
        result = call(callable, stack, static_cast<size_t>(given), kwnames);
    }
    for (Py_ssize_t i = 0; i < filled; ++i) Py_DECREF(stack[given + i]);
    Py_DECREF(kwnames);
    PyMem_Free(stack);
    return result;
}

}  // namespace ostrel
