#include "default_names.hpp"

#include "refusal.hpp"
#include "state.hpp"

#include <cstddef>
#include <cstdint>

namespace ostrel {

namespace {

// --- what the build works out -----------------------------------------------

// Whether `text` is its own canonical form (strip() then lower() leave it as
// it is) and packs into a key: 1 to 15 ASCII characters, none a blank or a
// capital.
constexpr bool is_own_packed_form(std::string_view text) noexcept {
    if (text.empty() || text.size() > ascii::PackedKey::capacity) return false;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80 || ascii::is_space(byte) || ascii::lowered(byte) != byte) return false;
    }
    return true;
}

// The key of `text` (1 to 15 characters), as ascii::load_key gives it.
constexpr ascii::PackedKey key_of_literal(std::string_view text) noexcept {
    ascii::Word lo = 0, hi = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const ascii::Word byte = static_cast<unsigned char>(text[i]);
        if (i < ascii::word_size) lo |= byte << (8 * i);
        else hi |= byte << (8 * (i - ascii::word_size));
    }
    return {lo, hi | ascii::length_byte(text.size())};
}

// The default names' index: the multiplier of the slot hash under which no
// two names share a slot (the first of a run of odd multipliers that gives
// one; for 21 names in 128 slots about one in five does), each name's slot
// and key, and the keys in code-point order of their texts.
struct DefaultIndex {
    bool found = false;
    ascii::Word multiplier = 0;
    std::size_t slot[default_family_count] = {};
    ascii::PackedKey key[default_family_count] = {};
    ascii::PackedKey sorted_key[default_family_count] = {};
};

constexpr DefaultIndex make_default_index() noexcept {
    DefaultIndex index;
    for (int i = 0; i < default_family_count; ++i) index.key[i] = key_of_literal(default_family_names[i]);
    constexpr ascii::Word golden = 0x9E3779B97F4A7C15u;
    for (ascii::Word step = 0; step < 4096 && !index.found; ++step) {
        const ascii::Word multiplier = golden + 2 * step;
        bool taken[DefaultNames::slot_count] = {};
        bool collides = false;
        for (int i = 0; i < default_family_count && !collides; ++i) {
            const std::size_t slot = DefaultNames::slot_of(index.key[i], multiplier);
            collides = taken[slot];
            taken[slot] = true;
            index.slot[i] = slot;
        }
        index.found = !collides;
        index.multiplier = multiplier;
    }
    std::string_view sorted[default_family_count] = {};
    for (int i = 0; i < default_family_count; ++i) {
        int at = i;
        for (; at > 0 && default_family_names[i] < sorted[at - 1]; --at) sorted[at] = sorted[at - 1];
        sorted[at] = default_family_names[i];
    }
    for (int i = 0; i < default_family_count; ++i) index.sorted_key[i] = key_of_literal(sorted[i]);
    return index;
}

constexpr bool default_names_are_own_packed_forms() noexcept {
    for (const std::string_view name : default_family_names)
        if (!is_own_packed_form(name)) return false;
    return true;
}

constexpr bool default_names_are_distinct() noexcept {
    for (int i = 0; i < default_family_count; ++i)
        for (int j = 0; j < i; ++j)
            if (default_family_names[i] == default_family_names[j]) return false;
    return true;
}

// So the set of their canonical forms holds the names themselves, one each,
// and an exact str is in it exactly when its key finds a name in the index.
static_assert(default_names_are_own_packed_forms());
static_assert(default_names_are_distinct());

constexpr DefaultIndex default_index = make_default_index();
static_assert(default_index.found);

}  // namespace

int prepare_default_names() noexcept {
    // Frozen, so that no caller code that reaches it (through gc.get_objects,
    // say) can change it; membership follows the same rule as for a set. Each
    // name is its own canonical form, so the set holds the names themselves.
    Ref set = NewRef::steal(PyFrozenSet_New(runtime.default_allowed));
    if (!set) return -1;
    if constexpr (!ascii::packs_texts) {
        // The membership tests answer from the index alone.
        PyErr_SetString(PyExc_ImportError,
                        "ostrel.safety.family indexes its default names on little-endian machines only");
        return -1;
    }
    Ref tail = allowed_clause_of_keys(default_index.sorted_key, default_family_count);
    if (!tail) return -1;
    DefaultNames& defaults = runtime.default_names;
    for (DefaultNames::Slot& slot : defaults.slots) slot.name = nullptr;
    defaults.multiplier = default_index.multiplier;
    for (int i = 0; i < default_family_count; ++i)
        defaults.slots[default_index.slot[i]] = {default_index.key[i], runtime.text.default_families[i]};
    replace_field(defaults.set, set.take());
    replace_field(defaults.allowed_clause, tail.take());
    return 0;
}

}  // namespace ostrel
