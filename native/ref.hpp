// Owned-reference handle for the CPython C API.
//
// A `Ref` owns one strong reference (or nothing) and releases it when it goes
// out of scope. A function that hands back a new reference returns a `Ref`;
// a raw `PyObject*` parameter or return value is borrowed. The exceptions are
// fixed by the interpreter (the entry points it calls return new references
// as raw pointers), the fields of the long-lived records, RuntimeState and
// FunctionObject, which own their objects and are changed by `replace_field`,
// and the two hops of every call that cross files: a Ref has a destructor and
// so comes back through memory, so the function bodies (FunctionBody) and
// canonical_form_reference return raw new references, put in a Ref by their
// caller at once (canonical_form does so inline).
#pragma once

#include "python.hpp"

#include <cstddef>
#include <utility>

namespace ostrel {

class Ref {
public:
    Ref() noexcept = default;
    // An empty Ref, so that a function returning Ref can `return nullptr;`.
    Ref(std::nullptr_t) noexcept {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            PyObject* old = object_;
            object_ = other.object_;
            other.object_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(object_); }

    // Takes over a new reference (possibly null, as returned by a failed call).
    static Ref steal(PyObject* object) noexcept { return Ref(object); }
    // Takes a new reference to a borrowed object.
    static Ref borrow(PyObject* object) noexcept {
        Py_XINCREF(object);
        return Ref(object);
    }

    PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

    // Hands the reference to the caller (typically the interpreter).
    PyObject* release() noexcept {
        PyObject* object = object_;
        object_ = nullptr;
        return object;
    }
    void reset(PyObject* new_reference = nullptr) noexcept {
        PyObject* old = object_;
        object_ = new_reference;
        Py_XDECREF(old);
    }

private:
    explicit Ref(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

// Replaces the strong reference held in a long-lived field. The old object is
// released after the field is updated, so its finalizer sees the new value.
inline void replace_field(PyObject*& field, Ref new_reference) noexcept {
    PyObject* old = field;
    field = new_reference.release();
    Py_XDECREF(old);
}

}  // namespace ostrel
