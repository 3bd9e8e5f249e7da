/*
 * Packs a version string in one forward scan, without reporting errors.
 */
#include "version.hpp"

namespace ostrel {

std::uint32_t pack_version(const char* version) noexcept {
    std::uint32_t packed = 0;
    const char* p = version;
    for (int component = 0; component < 4; ++component) {
        std::uint32_t value = 0;
        while (*p >= '0' && *p <= '9') {
            value = value * 10 + static_cast<std::uint32_t>(*p - '0');
            ++p;
        }
        // Keeps the low byte, so 256 packs as 0; component 1 shifts by 16, turning 10 into
        // 0x000A0000.
        packed |= (value & 0xFFu) << (8 * (3 - component));
        if (*p != '.') break;
        ++p;
    }
    return packed;
}

}  // namespace ostrel
