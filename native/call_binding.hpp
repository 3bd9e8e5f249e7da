// Binding of call arguments to the function objects' parameters.
#pragma once

#include "function_facts.hpp"
#include "ref.hpp"

namespace ostrel {

// The vectorcall entry of the function object of `facts`.
vectorcallfunc vectorcall_of(const FunctionFacts& facts) noexcept;

// The generic call slot: converts to the vectorcall form and goes on there.
PyObject* function_call(PyObject* callable, PyObject* args, PyObject* kwargs) noexcept;

}  // namespace ostrel
