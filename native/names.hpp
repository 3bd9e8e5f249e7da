// Module-level names looked up at call time, and the raise procedure and
// message of the refusals.
#pragma once

#include "compat.hpp"
#include "state.hpp"

#include <cstddef>

namespace ostrel {

class AllowedNames;

// Finds `name` (a module text) in the module namespace, through `cache`, else
// in builtins; NameError when neither has it.
NewRef look_up_name(NameCache& cache, PyObject* name) noexcept;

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
// their list, or the one refused name itself when that is an exact str.
// Always returns null.
std::nullptr_t raise_unsupported(PyObject* invalid, AllowedNames& allowed_names) noexcept;

// `names` (a list of the caller's) sorted in place and joined with ", ".
NewRef sorted_joined(PyObject* names) noexcept;

// The refusal's text after the requested names, for the allowed names' text
// `allowed_text` (an exact str).
NewRef refusal_tail(PyObject* allowed_text) noexcept;

// The same for allowed names that are `count` packed keys, sorted and each
// given once: one new str.
NewRef refusal_tail(const ascii::PackedKey* sorted_keys, std::size_t count) noexcept;

}  // namespace ostrel
