// The default allow-list as loading prepares it: its names indexed by the
// packed key of their text, the set of their canonical forms, and the
// refusal's text after the requested names. Everything but the objects is
// worked out at build time (default_names.cpp).
#pragma once

#include "ascii_text.hpp"
#include "inline.hpp"
#include "ref.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ostrel {

constexpr int default_family_count = 21;

// The default allow-list's names, in order. Each is its own canonical form
// and packs into a key (default_names.cpp checks both).
inline constexpr std::string_view default_family_names[default_family_count] = {
    "gaussian",        "poisson",    "binomial",     "xbinomial",     "gamma",
    "nbinomial",       "nbinomial2", "beta",         "betabinomial",  "exponential",
    "exponentialsurv", "gammasurv",  "lognormal",    "lognormalsurv", "logistic",
    "loglogistic",     "loglogisticsurv", "sn",      "t",             "weibull",
    "weibullsurv",
};

struct DefaultNames {
    // The names (borrowed from the module texts) by the key of their text,
    // in a table where no two share a slot: loading chooses the multiplier
    // of the slot's hash so, and a name's slot is the only one its key can
    // be in; a free slot has no name, whatever its key. A name too long for
    // a key is not in it.
    static constexpr int slot_bits = 7;
    static constexpr std::size_t slot_count = std::size_t{1} << slot_bits;
    struct Slot {
        ascii::PackedKey key;
        PyObject* name;  // null for a free slot
    };
    Slot slots[slot_count];
    ascii::Word multiplier;
    // Owned: the frozenset of the canonical forms of the default names (it
    // holds exactly the names in the table, or loading fails: so an exact str
    // is in the set exactly when its key finds a name), and the refusal's
    // text after the requested names (". Only ... allowed.").
    PyObject* set;
    PyObject* allowed_clause;

    OSTREL_INLINE static constexpr std::size_t slot_of(const ascii::PackedKey& key,
                                                       ascii::Word multiplier) noexcept {
        return static_cast<std::size_t>(((key.lo * multiplier) ^ key.hi) * multiplier >>
                                        (64 - slot_bits));
    }
    // Inlined: the probe of every road with a short text.
    OSTREL_INLINE std::size_t slot_of(const ascii::PackedKey& key) const noexcept {
        return slot_of(key, multiplier);
    }
};

// The default name whose text has `key` (borrowed), or null.
OSTREL_INLINE PyObject* default_name_with_key(const DefaultNames& defaults,
                                       const ascii::PackedKey& key) noexcept {
    const DefaultNames::Slot& slot = defaults.slots[defaults.slot_of(key)];
    return slot.key == key ? slot.name : nullptr;
}

// Prepares runtime.default_names from the default allow-list (the tuple of the
// default names' texts). Returns -1 with an exception set on failure.
int prepare_default_names() noexcept;

}  // namespace ostrel
