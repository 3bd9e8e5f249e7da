// A list of exact str of ASCII characters sorted by their bytes and joined:
// one new str, written once. Reading such a list's items runs no caller code.
//
// For ASCII text, code-point order is the bytes' order (memcmp over the
// shorter length, then the shorter first), which is str's own order.
#pragma once

#include "ref.hpp"

#include <string_view>

namespace ostrel {

// Whether every item of the exact list `names` is an exact str whose
// characters are all ASCII, stored compact (its bytes follow its header).
bool holds_only_ascii_texts(PyObject* names) noexcept;

// The items of `names` (an exact list for which holds_only_ascii_texts is
// true) in code-point order, each text once when `each_once`, joined with
// `separator` (ASCII): an exact str, or null with MemoryError or
// OverflowError set. `names` itself is left as it is.
NewRef sorted_ascii_join(PyObject* names, std::string_view separator, bool each_once) noexcept;

}  // namespace ostrel
