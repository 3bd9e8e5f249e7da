// The walks shared by the bodies: over a collection through its iterator,
// and over a small dict for one key.
#pragma once

#include "ref.hpp"

namespace ostrel {

// Calls `visit` (returning 0, or -1 with an exception set) for every element
// of `collection`, through its iterator: the walk ends when the iterator is
// exhausted or raises StopIteration. Each element is held for the visit, so
// the visit may change the collection. (An exact list or tuple of a caller's
// is walked by index where it is met, the length read again before every
// step.) Returns -1 with an exception set on failure.
template <class Visit>
int walk_collection(PyObject* collection, Visit&& visit) noexcept {
    Ref iterator = NewRef::steal(PyObject_GetIter(collection));
    if (!iterator) return -1;
    for (;;) {
        Ref item = NewRef::steal(Py_TYPE(iterator.get())->tp_iternext(iterator.get()));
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

// The value of `key` (an exact str) in `dict`, found by one walk of its
// entries when it is an exact dict of at most `small_dict_limit` exact str
// keys: the look-ups of such a dict compare exact str only, so they run no
// caller code and find what the walk found until some other code runs.
// `walked` is false, and nothing is found, for any other dict.
struct WalkedKey {
    bool walked;
    PyObject* value;  // borrowed from the dict; null when the key is absent
};

constexpr Py_ssize_t small_dict_limit = 8;

inline WalkedKey walk_small_dict(PyObject* dict, PyObject* key) noexcept {
    const Py_ssize_t size = PyDict_GET_SIZE(dict);
    if (size > small_dict_limit) return {false, nullptr};
    PyObject* found = nullptr;
    Py_ssize_t position = 0;
    PyObject* entry_key;
    PyObject* entry_value;
    // Nothing runs between the steps, so the dict has `size` entries throughout.
    for (Py_ssize_t i = 0; i < size; ++i) {
        if (!PyDict_Next(dict, &position, &entry_key, &entry_value)) return {false, nullptr};
        if (entry_key == key) {
            found = entry_value;
        } else {
            if (!PyUnicode_CheckExact(entry_key)) return {false, nullptr};
            if (PyUnicode_GET_LENGTH(entry_key) == PyUnicode_GET_LENGTH(key) &&
                PyUnicode_Compare(entry_key, key) == 0)
                found = entry_value;
        }
    }
    return {true, found};
}

}  // namespace ostrel
