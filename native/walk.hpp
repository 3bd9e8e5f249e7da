// The walk over a caller's collection, shared by the bodies.
#pragma once

#include "ref.hpp"

namespace ostrel {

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
            Ref item = new_reference(PyList_GET_ITEM(collection, i));
            if (visit(item.get()) < 0) return -1;
        }
        return 0;
    }
    if (PyTuple_CheckExact(collection)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(collection); ++i) {
            Ref item = new_reference(PyTuple_GET_ITEM(collection, i));
            if (visit(item.get()) < 0) return -1;
        }
        return 0;
    }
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

}  // namespace ostrel
