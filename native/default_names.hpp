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
    static constexpr std::size_t lengths = ascii::PackedKey::capacity + 1;

    // The names grouped by length: those of length n are names[begin[n]] to
    // names[begin[n + 1] - 1] (borrowed from the module texts), keys[i] is the
    // key of names[i]. A name too long for a key is not indexed.
    ascii::PackedKey keys[default_family_count];
    PyObject* names[default_family_count];
    std::uint8_t begin[lengths + 1];
    // Owned: the frozenset of the canonical forms of the default names, and
    // the refusal's text after the requested names (". Only ... allowed.").
    PyObject* set;
    PyObject* refusal_tail;
    // Whether the set holds exactly the indexed names: then an exact str is
    // in the set exactly when its key finds a name.
    bool index_is_the_set;
};

// The default name whose text has `key` (borrowed), or null.
inline PyObject* default_name_with_key(const DefaultNames& defaults,
                                       const ascii::PackedKey& key) noexcept {
    const std::size_t length = key.length();
    if (length >= DefaultNames::lengths) return nullptr;  // no_key
    for (int i = defaults.begin[length]; i < defaults.begin[length + 1]; ++i)
        if (defaults.keys[i] == key) return defaults.names[i];
    return nullptr;
}

// Prepares runtime.default_names from the default allow-list. Returns -1 with
// an exception set on failure.
int prepare_default_names() noexcept;

}  // namespace ostrel
