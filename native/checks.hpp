// Bodies of the module's three functions.
#pragma once

#include "ref.hpp"

namespace ostrel {

PyObject* normalize_family_spec_body(PyObject* const* slots) noexcept;
PyObject* normalize_link_value_body(PyObject* const* slots) noexcept;
PyObject* enforce_allowed_family_body(PyObject* const* slots) noexcept;

// Empties the name look-up caches, which hold borrowed objects of the
// interpreter that filled them.
void forget_name_caches() noexcept;

}  // namespace ostrel
