// Bodies of the module's three functions, and what they prepare at load time.
#pragma once

#include "ref.hpp"

namespace ostrel {

// Prepares the allowed set and refusal text of the load-time default
// allow-list. Returns -1 with an exception set on failure.
int prepare_default_allow_list() noexcept;

// The bodies, as FunctionBody (function_facts.hpp) calls them.
PyObject* normalize_family_spec_body(PyObject* const* slots) noexcept;
PyObject* normalize_link_value_body(PyObject* const* slots) noexcept;
PyObject* enforce_allowed_family_body(PyObject* const* slots) noexcept;

}  // namespace ostrel
