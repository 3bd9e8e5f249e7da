// The bodies of the module's three functions, as FunctionBody
// (function_facts.hpp) calls them.
#pragma once

#include "ref.hpp"

namespace ostrel {

NewRef normalize_family_spec_body(PyObject* const* slots) noexcept;
NewRef normalize_link_value_body(PyObject* const* slots) noexcept;
NewRef enforce_allowed_family_body(PyObject* const* slots) noexcept;

}  // namespace ostrel
