// The default allow-list as loading prepares it: its names indexed by the
// packed key of their text, the set of their canonical forms, and the
// refusal's text after the requested names.
#pragma once

#include "ascii_text.hpp"
#include "ref.hpp"

#include <cstddef>
#include <cstdint>

namespace ostrel {

constexpr int default_family_count = 21;

struct DefaultNames {
    // The names (borrowed from the module texts) by the key of their text,
    // in a table of open addressing: a name's slot is the hash of its key,
    // or the first free one after it. A name too long for a key is not in it.
    static constexpr int slot_bits = 7;
    static constexpr std::size_t slot_mask = (std::size_t{1} << slot_bits) - 1;
    struct Slot {
        ascii::PackedKey key;
        PyObject* name;  // null for a free slot
    };
    Slot slots[std::size_t{1} << slot_bits];
    // Owned: the frozenset of the canonical forms of the default names, and
    // the refusal's text after the requested names (". Only ... allowed.").
    PyObject* set;
    PyObject* refusal_tail;
    // Whether the set holds exactly the names in the table: then an exact str
    // is in the set exactly when its key finds a name.
    bool index_is_the_set;

    static std::size_t home_slot(const ascii::PackedKey& key) noexcept {
        constexpr ascii::Word golden = 0x9E3779B97F4A7C15u;
        return static_cast<std::size_t>(((key.lo * golden) ^ key.hi) * golden >> (64 - slot_bits));
    }
};

// The default name whose text has `key` (borrowed), or null.
inline PyObject* default_name_with_key(const DefaultNames& defaults,
                                       const ascii::PackedKey& key) noexcept {
    for (std::size_t i = DefaultNames::home_slot(key);; i = (i + 1) & DefaultNames::slot_mask) {
        const DefaultNames::Slot& slot = defaults.slots[i];
        if (slot.name == nullptr) return nullptr;
        if (slot.key == key) return slot.name;
    }
}

// Prepares runtime.default_names from the default allow-list. Returns -1 with
// an exception set on failure.
int prepare_default_names() noexcept;

}  // namespace ostrel
