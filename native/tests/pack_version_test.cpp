// Table test of ostrel::pack_version: prints "N passed, M failed" and exits
// non-zero when any case fails.
#include <cstdint>
#include <cstdio>

#include "version.hpp"

namespace {

struct Case {
    const char* version;
    std::uint32_t expected;
};

// Two hex digits per component: 10 is 0A and 13 is 0D, so 3.10.13 gives 0x030A0D00. Absent
// components stay 0.
const Case cases[] = {
    {"3.10.13 (main, May  9 2026, 07:34:36) [GCC 12.2.0]", 0x030A0D00u},
    {"3.10.0", 0x030A0000u},
    {"3.11", 0x030B0000u},
    {"3.9.18", 0x03091200u},
    {"3", 0x03000000u},
    {"", 0u},
    {"abc", 0u},
    {"3..1", 0x03000100u},
    {".5", 0x00050000u},
    {"3.10.", 0x030A0000u},
    {"1.2.3.4.5", 0x01020304u},
    {"3.10a", 0x030A0000u},
    {"3.12.0rc1", 0x030C0000u},
    {"3.10.13+", 0x030A0D00u},
    {"255.255.255.255", 0xFFFFFFFFu},
};

}  // namespace

int main() {
    int passed = 0;
    int failed = 0;
    for (const Case& c : cases) {
        const std::uint32_t got = ostrel::pack_version(c.version);
        if (got == c.expected) {
            ++passed;
        } else {
            // A mismatch does not end the loop, so one run reports every failing case.
            ++failed;
            // The casts match %X, which takes unsigned int, whatever type std::uint32_t names.
            std::printf("FAIL \"%s\": expected 0x%08X, got 0x%08X\n", c.version,
                        static_cast<unsigned>(c.expected), static_cast<unsigned>(got));
        }
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    // A fixed 1, since a count of 256 could be truncated to exit status 0.
    return failed == 0 ? 0 : 1;
}
