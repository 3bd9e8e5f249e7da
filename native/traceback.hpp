// Traceback entries that the module adds to a pending exception: a frame in
// the module's code file with the module namespace as its globals. The
// pending exception is preserved, also when the entry cannot be made.
#pragma once

#include "function_facts.hpp"

namespace ostrel {

// Makes what every entry is made over, at load time. Returns -1 with an
// exception set on failure.
int prepare_entries() noexcept;

// An entry named by the function's dotted name, at its definition line.
void add_function_entry(const FunctionFacts& facts) noexcept;

// The entry of a failed exec step, "init ostrel.safety.family".
void add_loading_entry() noexcept;

}  // namespace ostrel
