// The forms that the canonical form made as new str, of texts of up to
// ascii::wide_capacity characters, so that a text met again comes back
// without a new str (part of the runtime state; canonical_form.hpp uses it).
#pragma once

#include "ascii_text.hpp"
#include "ref.hpp"

#include <cstddef>

namespace ostrel {

// One slot per hash of the form's key, each owning its form (null when
// empty). A form of up to ascii::PackedKey::capacity characters is keyed by
// its packed key; a longer one by a hash of its text with the length byte of
// its length, which no packed key has (canonical_form.cpp).
struct FormCache {
    static constexpr int slot_bits = 5;
    struct Slot {
        ascii::PackedKey key;
        PyObject* form;
    };
    Slot slots[1 << slot_bits];

    Slot& slot_for(const ascii::PackedKey& key) noexcept {
        constexpr ascii::Word golden = 0x9E3779B97F4A7C15u;
        const ascii::Word mixed = (key.lo * golden ^ key.hi) * golden;
        return slots[mixed >> (64 - slot_bits)];
    }
};

}  // namespace ostrel
