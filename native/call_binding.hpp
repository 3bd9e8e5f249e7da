// Binding of call arguments to the function objects' parameters.
#pragma once

#include "ref.hpp"

namespace ostrel {

// The function objects' vectorcall entry.
PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) noexcept;

// The generic call slot: converts to the vectorcall form and goes on there.
PyObject* function_call(PyObject* callable, PyObject* args, PyObject* kwargs) noexcept;

}  // namespace ostrel
