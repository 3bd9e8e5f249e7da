// The facts of each of the module's three functions, written once in
// `function_table`: loading builds the code objects and function objects from
// it, and call binding (instantiated for each function) and traceback entries
// read it.
#pragma once

#include "bodies.hpp"
#include "state.hpp"

namespace ostrel {

// A body receives the bound argument slots in parameter order (borrowed) and
// returns the result, or null with an exception set. Each body takes a level
// of the recursion limit before it first runs caller code, so that a loop of
// calls through the function and a caller's objects (even one of C calls
// only) ends in RecursionError; a call that runs none takes none.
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
    FunctionBody body;

    int parameter_count() const noexcept { return positional_count + keyword_only_count; }
    PyObject* parameter_name(int index) const noexcept { return runtime.text.*locals[index]; }
};

enum FunctionIndex : int {
    normalize_family_spec_index,
    normalize_link_value_index,
    enforce_allowed_family_index,
};

// The three functions, in the order of the module namespace.
inline constexpr FunctionFacts function_table[function_count] = {
    {
        .name = "_normalize_family_spec",
        .first_line = 10,
        .positional_count = 1,
        .keyword_only_count = 0,
        .locals = {&ModuleTexts::family, &ModuleTexts::items, &ModuleTexts::normalized,
                   &ModuleTexts::item},
        .local_count = 4,
        .annotations = {{&ModuleTexts::family, &ModuleTexts::any},
                        {&ModuleTexts::return_key, &ModuleTexts::iterable_of_str}},
        .annotation_count = 2,
        .doc = nullptr,
        .allowed_default = false,
        .kwargs_must_be_dict = false,
        .body = normalize_family_spec_body,
    },
    {
        .name = "_normalize_link_value",
        .first_line = 25,
        .positional_count = 1,
        .keyword_only_count = 0,
        .locals = {&ModuleTexts::link_val, &ModuleTexts::model_val},
        .local_count = 2,
        .annotations = {{&ModuleTexts::link_val, &ModuleTexts::any},
                        {&ModuleTexts::return_key, &ModuleTexts::str_or_none}},
        .annotation_count = 2,
        .doc = "Normalize a link value to a lowercase string.\n"
               "\n"
               "    Handles both formats:\n"
               "    - String format: 'neglog' -> 'neglog'\n"
               "    - Dict format: {'model': 'neglog'} -> 'neglog'\n"
               "    ",
        .allowed_default = false,
        .kwargs_must_be_dict = false,
        .body = normalize_link_value_body,
    },
    {
        .name = "enforce_allowed_family",
        .first_line = 43,
        .positional_count = 1,
        .keyword_only_count = 1,
        .locals = {&ModuleTexts::kwargs, &ModuleTexts::allowed, &ModuleTexts::allowed_set,
                   &ModuleTexts::normalized, &ModuleTexts::invalid, &ModuleTexts::a,
                   &ModuleTexts::fam},
        .local_count = 7,
        .annotations = {{&ModuleTexts::kwargs, &ModuleTexts::dict_of_str_any},
                        {&ModuleTexts::allowed, &ModuleTexts::iterable_of_str},
                        {&ModuleTexts::return_key, &ModuleTexts::tuple_of_str}},
        .annotation_count = 3,
        .doc = "Ensure the caller supplied an explicit family drawn from the allow-list.",
        .allowed_default = true,
        .kwargs_must_be_dict = true,
        .body = enforce_allowed_family_body,
    },
};

// The argument errors (call_binding.cpp) say "exactly 1 positional argument".
static_assert([] {
    for (const FunctionFacts& facts : function_table)
        if (facts.positional_count != 1) return false;
    return true;
}());


inline int index_of(const FunctionFacts& facts) noexcept {
    return static_cast<int>(&facts - function_table);
}

// The function's name as an interned str (made at load time).
inline PyObject* name_text(const FunctionFacts& facts) noexcept {
    return runtime.function_names[index_of(facts)];
}

}  // namespace ostrel
