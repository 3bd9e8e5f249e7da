// Packing of the interpreter's version string, kept free of Python headers so
// that it can be unit-tested on its own.
#pragma once

#include <cstdint>

namespace ostrel {

// Reads up to four dot-separated decimal components from the start of
// `version` ("3.10.13 (main, ...)" gives 3, 10, 13) and packs them with the
// first component in the highest byte. An empty run of digits counts as 0;
// reading stops after a component not followed by '.', and after the fourth.
std::uint32_t pack_version(const char* version) noexcept;

}  // namespace ostrel
