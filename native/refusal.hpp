// The refusals' raise procedure and the texts of the message of a refusal of
// names: "ostrel safety check: unsupported family requested: <requested
// names>. Only <allowed names> allowed.", each list sorted, each name given
// once, joined with ", ".
#pragma once

#include "ascii_text.hpp"
#include "key_table.hpp"
#include "ref.hpp"
#include "state.hpp"

#include <cstddef>

namespace ostrel {

// Calls `factory` (SafetyError, or whatever the namespace binds to that name)
// with `message` and raises what it returns, as a raise statement would.
// Always returns null.
std::nullptr_t raise_made_by(PyObject* factory, PyObject* message) noexcept;

// Looks up SafetyError through `cache`, calls it with `message` and raises
// what it returns. Always returns null.
std::nullptr_t raise_safety_error(NameCache& cache, PyObject* message) noexcept;

// The items of the list `names` sorted and joined with ", ". The list is
// sorted in place unless its items are all exact ASCII str (these are sorted
// apart, and the list is left as it is): pass a list of the call's own.
NewRef sorted_joined(PyObject* names) noexcept;

// The requested names' text: `invalid` is the list of the refused names, or
// the one refused name itself when that is an exact str (its own text).
NewRef requested_names_text(PyObject* invalid) noexcept;

// The message's text after the requested names (". Only <allowed> allowed."),
// from the allowed names sorted and joined (an exact str).
NewRef allowed_clause_of_text(PyObject* allowed_text) noexcept;

// The same from `count` packed keys, sorted and each given once: one new str.
// With `requested` (the requested names' text, an exact str), the whole
// message (refusal_message), one new str too when that is ASCII.
NewRef allowed_clause_of_keys(const ascii::PackedKey* sorted_keys, std::size_t count,
                              PyObject* requested = nullptr) noexcept;

// The message of the refusal of `requested` (the requested names' text) for
// `allowed_clause`.
NewRef refusal_message(PyObject* requested, PyObject* allowed_clause) noexcept;

// The same for the one requested name whose canonical form is
// form[0, length) lowered: by `latin1_lower` (a table of Latin-1's lower
// case, the form then holding a character above ASCII), or as ASCII (null).
// `allowed_clause` is ASCII.
NewRef refusal_message_of_text(const unsigned char* form, std::size_t length,
                               const unsigned char* latin1_lower, PyObject* allowed_clause) noexcept;

// The same for the requested names whose packed keys are requested[0, count)
// (in any order, repeats allowed), the names' text being the keys sorted,
// each once, and joined: written straight into the message (one new str when
// the clause is ASCII). `work` has room for 2 * count keys.
NewRef refusal_message_of_keys(const ascii::PackedKey* requested, std::size_t count,
                               ascii::PackedKey* work, PyObject* allowed_clause) noexcept;

}  // namespace ostrel
