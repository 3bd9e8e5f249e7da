// The facts of each of the module's three functions, written once in
// `function_table` (module.cpp): loading builds the code objects and function
// objects from it, and call binding and traceback entries read it.
#pragma once

#include "state.hpp"

namespace ostrel {

// A body receives the bound argument slots in parameter order (borrowed) and
// returns the result, or null with an exception set.
using FunctionBody = NewRef (*)(PyObject* const* slots) noexcept;

// A module text, named by its field.
using TextField = PyObject* ModuleTexts::*;

struct Annotation {
    TextField name;
    TextField value;
};

constexpr int max_parameters = 2;
constexpr int max_locals = 7;
constexpr int max_annotations = 3;

struct FunctionFacts {
    // The function's name: co_name, __name__, __qualname__, the namespace
    // key, the name in argument errors, and (after the module's name) the
    // name of its traceback entries.
    const char* name;
    int first_line;           // co_firstlineno, and the line of its traceback entries
    int positional_count;     // parameters that may be given by position (co_argcount)
    int keyword_only_count;   // parameters after them that only a keyword gives
    // co_varnames: the parameters in order, then the other locals.
    TextField locals[max_locals];
    int local_count;
    Annotation annotations[max_annotations];  // in order, `return` last
    int annotation_count;
    const char* doc;           // null for none
    bool allowed_default;      // the keyword-only `allowed` defaults to the default allow-list
    bool kwargs_must_be_dict;  // the first parameter must be exactly a dict
    // Given an inert value (is_inert_value) as its one argument, the body runs
    // no Python code, so such a call cannot be part of a loop of calls and
    // takes no level of the interpreter's recursion limit (the normalisers).
    bool inert_argument_runs_no_code;
    FunctionBody body;

    int parameter_count() const noexcept { return positional_count + keyword_only_count; }
    PyObject* parameter_name(int index) const noexcept { return runtime.text.*locals[index]; }
};

enum FunctionIndex : int {
    normalize_family_spec_index,
    normalize_link_value_index,
    enforce_allowed_family_index,
};

extern const FunctionFacts function_table[function_count];

inline int index_of(const FunctionFacts& facts) noexcept {
    return static_cast<int>(&facts - function_table);
}

// The function's name as an interned str (made at load time).
inline PyObject* name_text(const FunctionFacts& facts) noexcept {
    return runtime.function_names[index_of(facts)];
}

// None, or an exact str: a value whose canonical form runs no Python code
// (an exact str's methods are the interpreter's own).
inline bool is_inert_value(PyObject* value) noexcept {
    return value == Py_None || PyUnicode_CheckExact(value);
}

}  // namespace ostrel
