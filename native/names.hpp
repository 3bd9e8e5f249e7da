// Module-level names looked up at call time, and the raise procedure of the
// three refusals.
#pragma once

#include "state.hpp"

namespace ostrel {

// Finds `name` in the module namespace, through `cache`, else in builtins;
// NameError when neither has it.
Ref look_up_name(NameCache& cache, PyObject* name) noexcept;

// Looks up SafetyError through `cache`, calls it with `message` and raises
// what it returns. Always returns null.
std::nullptr_t raise_safety_error(NameCache& cache, PyObject* message) noexcept;

// The refusal of the names in the list `invalid`, not in `allowed_set`.
// `allowed_text` is the sorted text of the allowed set when it is known
// already, else null. Always returns null.
std::nullptr_t raise_unsupported(PyObject* invalid, PyObject* allowed_set,
                                 PyObject* allowed_text) noexcept;

// The distinct names of the iterable `names`, sorted and joined with ", ".
Ref sorted_unique_text(PyObject* names) noexcept;

}  // namespace ostrel
