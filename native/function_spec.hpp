// The constant description of each of the module's three functions: loading,
// call binding and traceback entries all read their facts from here.
#pragma once

#include "ref.hpp"

namespace ostrel {

// A body receives the bound argument slots in parameter order (borrowed) and
// returns a new reference or null with an exception set.
using FunctionBody = PyObject* (*)(PyObject* const* slots) noexcept;

constexpr int max_parameters = 2;

struct FunctionSpec {
    const char* plain_name;   // used in argument errors
    const char* dotted_name;  // used in traceback entries
    int first_line;
    // Addresses of the interned parameter names in the module texts.
    PyObject* const* parameter_names[max_parameters];
    int parameter_count;
    bool has_allowed_default;  // the keyword-only `allowed` parameter
    bool kwargs_must_be_dict;  // the first parameter must be exactly a dict
    const char* doc;           // null for none
    FunctionBody body;
    int code_index;            // into LoadState::code
};

extern const FunctionSpec normalize_family_spec_function;
extern const FunctionSpec normalize_link_value_function;
extern const FunctionSpec enforce_allowed_family_function;

}  // namespace ostrel
