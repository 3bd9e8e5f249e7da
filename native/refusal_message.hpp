// The message of a refused family, joined from the pieces of its template
// instead of running str.format over the template at every refusal.
#pragma once

#include "ref.hpp"

namespace ostrel {

// Splits the refusal template at its two "{}" fields and joins the constant
// tail that follows the requested names when the allowed text is
// `default_allowed_text`. Returns -1 with an exception set on failure.
int prepare_refusal_message(PyObject* default_allowed_text) noexcept;

// The template filled with `requested` and `allowed`, the same text that
// template.format(requested, allowed) gives. `allowed` null stands for the
// default allow-list's text. A new reference, or null with an exception set.
PyObject* refusal_message(PyObject* requested, PyObject* allowed) noexcept;

}  // namespace ostrel
