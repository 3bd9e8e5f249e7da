// The canonical form of a value and the walk over a caller's collection,
// shared by the three bodies.
#pragma once

#include "ascii_text.hpp"
#include "ref.hpp"
#include "state.hpp"

#include <cstddef>
#include <cstring>

namespace ostrel {

// The text of `value` (itself if exactly str, else str(value)), stripped and
// lower-cased through the methods of those names: a new reference, or null
// with an exception set. Called as canonical_form, which owns the result.
PyObject* canonical_form_reference(PyObject* value) noexcept;

inline Ref canonical_form(PyObject* value) noexcept {
    return Ref::steal(canonical_form_reference(value));
}

// The text of an exact str of up to ascii::packed_capacity characters held
// in two words, when it is compact and ASCII.
using ascii::PackedForm;

inline bool is_packable(PyObject* text) noexcept {
    return ascii::packed_road && PyUnicode_IS_COMPACT_ASCII(text) &&
           static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)) <= ascii::packed_capacity;
}

// Whether `value` is a text the short road takes: an exact str that is
// packable and not empty, whose canonical form packed_canonical_form gives.
[[gnu::always_inline]] inline bool is_short_text(PyObject* value) noexcept {
    return PyUnicode_CheckExact(value) && is_packable(value) && PyUnicode_GET_LENGTH(value) != 0;
}

// The text of `text` (is_packable) as it stands.
inline PackedForm packed_text(PyObject* text) noexcept {
    const std::size_t length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
    if (length == 0) return {{0, 0}, 0};
    return {ascii::load_packed(PyUnicode_1BYTE_DATA(text), length), length};
}

// The canonical form of `text` (is_packable, not empty), and whether it is
// `text` itself. Agrees with strip().lower() on ASCII text.
[[gnu::always_inline]] inline PackedForm packed_canonical_form(PyObject* text,
                                                                bool* is_own_form) noexcept {
    const unsigned char* data = PyUnicode_1BYTE_DATA(text);
    const std::size_t length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
    const ascii::PackedText packed = ascii::load_packed(data, length);
    if (!ascii::is_space(data[0]) && !ascii::is_space(data[length - 1])) {
        // The usual case: nothing to strip, and often nothing to lower.
        *is_own_form = !ascii::has_upper(packed);
        return {ascii::lowered(packed), length};
    }
    *is_own_form = false;
    const ascii::PackedBounds kept = ascii::strip_bounds(packed, length);
    const std::size_t kept_length = kept.end - kept.start;
    return {ascii::extract(ascii::lowered(packed), kept.start, kept_length), kept_length};
}

// The canonical form of `text` (is_packable, not empty) from what
// packed_canonical_form gave for it: a new reference, or null with an
// exception set. Agrees with canonical_form_reference(text).
PyObject* packed_form_reference(PyObject* text, const PackedForm& form, bool is_own_form) noexcept;

// Whether the exact str `a` and `b` (ready, their hashes computed, as those
// of a canonical form or a dict key are) have the same text.
inline bool same_exact_text(PyObject* a, PyObject* b) noexcept {
    if (a == b) return true;
    const Py_ssize_t length = PyUnicode_GET_LENGTH(a);
    if (PyUnicode_GET_LENGTH(b) != length || PyUnicode_KIND(a) != PyUnicode_KIND(b))
        return false;
    if (PyObject_Hash(a) != PyObject_Hash(b)) return false;  // no code runs for str
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                       static_cast<std::size_t>(length) * PyUnicode_KIND(a)) == 0;
}

// The default name whose text is `form` (borrowed), or null.
inline PyObject* default_name_with_text(const PackedForm& form) noexcept {
    const DefaultNamesByLength& table = runtime.default_names_by_length;
    for (int i = table.begin[form.length]; i < table.begin[form.length + 1]; ++i) {
        if (table.packed[i] == form.text) return table.names[i];
    }
    return nullptr;
}

// Orders the default names by length for the canonical form's look-up of a
// default name (runtime.default_names_by_length).
void index_default_names() noexcept;

// Calls `visit` (returning 0, or -1 with an exception set) for every element
// of `collection`. Exact lists and tuples are walked by index with the length
// read again before every step, anything else through its iterator; the
// walk ends when the iterator is exhausted or raises StopIteration. Each
// element is held for the visit, so the visit may change the collection.
// Returns -1 with an exception set on failure.
template <class Visit>
int walk_collection(PyObject* collection, Visit&& visit) noexcept {
    if (PyList_CheckExact(collection)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(collection); ++i) {
            Ref item = Ref::borrow(PyList_GET_ITEM(collection, i));
            if (visit(item.get()) < 0) return -1;
        }
        return 0;
    }
    if (PyTuple_CheckExact(collection)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(collection); ++i) {
            Ref item = Ref::borrow(PyTuple_GET_ITEM(collection, i));
            if (visit(item.get()) < 0) return -1;
        }
        return 0;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(collection));
    if (!iterator) return -1;
    for (;;) {
        Ref item = Ref::steal(Py_TYPE(iterator.get())->tp_iternext(iterator.get()));
        if (!item) {
            if (PyErr_Occurred()) {
                if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return -1;
                PyErr_Clear();
            }
            return 0;
        }
        if (visit(item.get()) < 0) return -1;
    }
}

}  // namespace ostrel
