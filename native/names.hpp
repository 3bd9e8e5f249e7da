// Module-level names looked up at call time, and the raise procedure of the
// three refusals.
#pragma once

#include "allowed_names.hpp"
#include "compat.hpp"
#include "state.hpp"

namespace ostrel {

// Finds `name` in the module namespace, through `cache`, else in builtins;
// NameError when neither has it.
Ref look_up_name(NameCache& cache, PyObject* name) noexcept;

// The value that `cache` holds for the namespace as it stands (borrowed from
// the cache, which keeps it until its next search), or null when
// look_up_name has to search. Runs no caller code.
inline PyObject* cached_name(const NameCache& cache) noexcept {
    return cache.version == dict_version(runtime.namespace_dict) ? cache.value : nullptr;
}

// Looks up SafetyError through `cache`, calls it with `message` and raises
// what it returns. Always returns null.
std::nullptr_t raise_safety_error(NameCache& cache, PyObject* message) noexcept;

// The refusal of the names that are not in `allowed_names`: `invalid` is
// their list, or the one refused name when that is an exact str. Always
// returns null.
std::nullptr_t raise_unsupported(PyObject* invalid, AllowedNames& allowed_names) noexcept;

// The refusal's text after the requested names, for the allowed names'
// sorted text `allowed_text` (an exact str).
Ref refusal_tail_for(PyObject* allowed_text) noexcept;

// The distinct names of the iterable `names`, sorted and joined with ", ".
Ref sorted_unique_text(PyObject* names) noexcept;

}  // namespace ostrel
