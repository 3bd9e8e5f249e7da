// The canonical form of a value: its text (the value itself if its type is
// exactly str, else str(value)), stripped and lower-cased through the
// methods of those names. Text of one byte a character has its form computed
// from its characters without the method calls, which an exact str cannot
// override: a short text (up to ascii::PackedKey::capacity characters) as a
// packed key, ASCII text of up to ascii::wide_capacity characters as words
// looked up in the form cache, longer ASCII text a word at a time, Latin-1
// text through a table of the interpreter's own lower case. So has a str
// subclass whose str() is str's own, which would only copy its characters
// into an exact str.
#pragma once

#include "ascii_text.hpp"
#include "compat.hpp"
#include "default_names.hpp"
#include "inline.hpp"
#include "ref.hpp"
#include "state.hpp"

#include <cstddef>

namespace ostrel {

// The canonical form of `value`: a new reference, or null with an exception
// set.
NewRef canonical_form(PyObject* value) noexcept;
// The same, and `*has_default_text` set when the form is a default name's
// own object (left as it is otherwise: a form that is the value itself has
// not been looked for among the default names).
NewRef canonical_form(PyObject* value, bool* has_default_text) noexcept;

// What str.strip() removes (`space`) and what str.lower() makes (`lower`) of
// each Latin-1 character, as the interpreter's own tables tell (read on first
// use); both null when Latin-1 text cannot be lowered by a table (some
// character's lower case is not Latin-1, or crosses ASCII's bound).
struct Latin1Tables {
    const unsigned char* lower;
    const bool* space;
};
Latin1Tables latin1_tables() noexcept;

// An exact str, or an instance of a str subclass whose str() is str's own (a
// copy of its characters): a text whose canonical form runs no Python code
// (an exact str's methods are the interpreter's own).
inline bool is_inert_text(PyObject* value) noexcept {
    return PyUnicode_CheckExact(value) || (PyUnicode_Check(value) && has_str_own_conversion(value));
}

// None or an inert text: a value whose canonical form runs no Python code.
inline bool is_inert_value(PyObject* value) noexcept {
    return value == Py_None || is_inert_text(value);
}

// Whether `value` is a short text: an exact, compact ASCII str of 1 to
// ascii::PackedKey::capacity characters, whose canonical form short_form
// computes.
OSTREL_INLINE bool is_short_text(PyObject* value) noexcept {
    return ascii::packs_texts && PyUnicode_CheckExact(value) &&
           static_cast<std::size_t>(PyUnicode_GET_LENGTH(value)) - 1 < ascii::PackedKey::capacity &&
           is_compact_ascii(value);
}

// Whether `value`, no short text, has the form of one that short_form
// computes, and is not its own form:
// - an exact, compact ASCII str of ascii::PackedKey::capacity + 1 characters
//   with a blank at either end (its form is shorter);
// - an instance of a str subclass whose str() is str's own, of 1 to
//   ascii::PackedKey::capacity ASCII characters, ready: str() would copy
//   them into an exact str, whose strip() and lower() are str's.
OSTREL_INLINE bool has_short_form(PyObject* value) noexcept {
    // The length is read once the text is known to be ready.
    if (!ascii::packs_texts || !PyUnicode_Check(value)) return false;
    if (PyUnicode_CheckExact(value)) {
        if (!is_compact_ascii(value) ||
            static_cast<std::size_t>(PyUnicode_GET_LENGTH(value)) != ascii::PackedKey::capacity + 1)
            return false;
        const unsigned char* const data = compact_ascii_chars(value);
        return ascii::is_space(data[0]) || ascii::is_space(data[ascii::PackedKey::capacity]);
    }
    return has_str_own_conversion(value) && is_ready(value) && PyUnicode_IS_ASCII(value) &&
           static_cast<std::size_t>(PyUnicode_GET_LENGTH(value)) - 1 < ascii::PackedKey::capacity;
}

// The canonical form of a short text (or of a value that has_short_form):
// its key, and whether it is the text itself.
struct ShortForm {
    ascii::PackedKey key;
    bool is_own;
};

OSTREL_INLINE ShortForm short_form(PyObject* text) noexcept {
    ShortForm form;
    form.key = ascii::canonical_key(compact_ascii_chars(text),
                                    static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)),
                                    &form.is_own);
    return form;
}

// The key of the form of a value that has_short_form (its characters may
// not follow its header).
OSTREL_INLINE ascii::PackedKey key_of_short_form(PyObject* value) noexcept {
    bool is_own;
    return ascii::canonical_key(PyUnicode_1BYTE_DATA(value),
                                static_cast<std::size_t>(PyUnicode_GET_LENGTH(value)), &is_own);
}

// A new str of `key`, kept in its slot of the form cache.
// The key is passed in registers: a reference would keep every caller's key
// in memory.
NewRef new_cached_form(FormCache::Slot& slot, ascii::PackedKey key) noexcept;

// The str of a canonical form that packs into `key`: a default name's own
// object (then `*has_default_text` is set, when given), or the one the form
// cache keeps (made now when it has none). A new reference, or null with an
// exception set. A str handed out is never changed in place: the cache's own
// reference keeps its count above one, which in-place concatenation requires.
OSTREL_INLINE NewRef str_of_key(const ascii::PackedKey& key, bool* has_default_text = nullptr) noexcept {
    // The references are taken here, not by new_reference, which the
    // compiler may leave out of line in a large road.
    if (PyObject* name = default_name_with_key(runtime.default_names, key)) {
        if (has_default_text != nullptr) *has_default_text = true;
        Py_INCREF(name);
        return NewRef::steal(name);
    }
    FormCache::Slot& slot = runtime.form_cache.slot_for(key);
    if (slot.form != nullptr && slot.key == key) {
        Py_INCREF(slot.form);
        return NewRef::steal(slot.form);
    }
    return new_cached_form(slot, key);
}

// The str of `form`, the canonical form of the short text `text`: the text
// itself, or as str_of_key gives it.
OSTREL_INLINE NewRef str_of_short_form(PyObject* text, const ShortForm& form,
                                bool* has_default_text = nullptr) noexcept {
    if (form.is_own) {
        Py_INCREF(text);
        return NewRef::steal(text);
    }
    return str_of_key(form.key, has_default_text);
}

// The key of the exact str `text` as it stands, or ascii::no_key when it does
// not pack (not compact ASCII, or too long). The key of the empty text has
// length 0.
inline ascii::PackedKey key_of_text(PyObject* text) noexcept {
    const std::size_t length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
    if (!ascii::packs_texts || !is_compact_ascii(text) ||
        length > ascii::PackedKey::capacity)
        return ascii::no_key;
    if (length == 0) return {0, 0};
    return ascii::load_key(PyUnicode_1BYTE_DATA(text), length);
}

}  // namespace ostrel
