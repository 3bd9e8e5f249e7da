// The canonical form of a value and the walk over a caller's collection,
// shared by the three bodies.
#pragma once

#include "ref.hpp"

namespace ostrel {

// The text of `value` (itself if exactly str, else str(value)), stripped and
// lower-cased through the methods of those names: a new reference, or null
// with an exception set. Called as canonical_form, which owns the result.
PyObject* canonical_form_reference(PyObject* value) noexcept;

inline Ref canonical_form(PyObject* value) noexcept {
    return Ref::steal(canonical_form_reference(value));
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
