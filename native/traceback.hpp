#pragma once

namespace ostrel {

// Adds one traceback entry to the pending exception: a frame named
// `function_name` in the module's code file, at `line`, with the module
// namespace as its globals. The pending exception is preserved.
void add_traceback_entry(const char* function_name, int line) noexcept;

// Forgets the code objects kept for the entries, retaining them for the
// process without releasing them, for when their interpreter is gone.
void forget_entry_codes() noexcept;

}  // namespace ostrel
