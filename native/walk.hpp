// The walk over a collection through its iterator, shared by the bodies.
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

}  // namespace ostrel
