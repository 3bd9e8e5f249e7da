// The canonical form of a value: its text (the value itself if its type is
// exactly str, else str(value)), stripped and lower-cased through the
// methods of those names. An exact ASCII str has its form computed without
// the method calls, which it cannot override: a short text (up to
// ascii::PackedKey::capacity characters) as a packed key, a longer one a word
// at a time.
#pragma once

#include "ascii_text.hpp"
#include "ref.hpp"

#include <cstddef>

namespace ostrel {

// The forms that the short road made as new str, so that a text met again
// comes back without a new str: one slot per hash of the form's key, each
// owning its form (null when empty). Part of the runtime state.
struct FormCache {
    static constexpr int slot_bits = 5;
    struct Slot {
        ascii::PackedKey key;
        PyObject* form;
    };
    Slot slots[1 << slot_bits];
};

// The canonical form of `value`: a new reference, or null with an exception
// set.
NewRef canonical_form(PyObject* value) noexcept;

// Whether `value` is a short text: an exact, compact ASCII str of 1 to
// ascii::PackedKey::capacity characters, whose canonical form short_form
// computes.
inline bool is_short_text(PyObject* value) noexcept {
    return ascii::packs_texts && PyUnicode_CheckExact(value) && PyUnicode_IS_COMPACT_ASCII(value) &&
           static_cast<std::size_t>(PyUnicode_GET_LENGTH(value)) - 1 <
               ascii::PackedKey::capacity;
}

// The canonical form of a short text: its key, and whether it is the text
// itself.
struct ShortForm {
    ascii::PackedKey key;
    bool is_own;
};

inline ShortForm short_form(PyObject* text) noexcept {
    ShortForm form;
    form.key = ascii::canonical_key(PyUnicode_1BYTE_DATA(text),
                                    static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)),
                                    &form.is_own);
    return form;
}

// The str of `form`, the canonical form of the short text `text`: the text
// itself, a default name's own object, or the one the form cache keeps (a new
// str kept there when it has none). A new reference, or null with an
// exception set.
NewRef str_of_short_form(PyObject* text, const ShortForm& form) noexcept;

// The str of a canonical form that packs into `key`: a default name's own
// object, or the one the form cache keeps (made now when it has none). A new
// reference, or null with an exception set.
NewRef str_of_key(const ascii::PackedKey& key) noexcept;

// The key of the exact str `text` as it stands, or ascii::no_key when it does
// not pack (not compact ASCII, or too long). The key of the empty text has
// length 0.
inline ascii::PackedKey key_of_text(PyObject* text) noexcept {
    const std::size_t length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
    if (!ascii::packs_texts || !PyUnicode_IS_COMPACT_ASCII(text) ||
        length > ascii::PackedKey::capacity)
        return ascii::no_key;
    if (length == 0) return {0, 0};
    return ascii::load_key(PyUnicode_1BYTE_DATA(text), length);
}

}  // namespace ostrel
