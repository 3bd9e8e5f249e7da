// Ownership of object references, in the types.
//
// - `Ref` owns one strong reference (or nothing) and releases it when it goes
//   out of scope.
// - `NewRef` is a new reference in transit: what a function returns when it
//   hands back a new reference (or null with an exception set). It has no
//   destructor, so it comes back in a register as a plain pointer does; its
//   receiver takes it into a Ref (implicitly) or hands it to the interpreter
//   (`release()`). It must not be dropped ([[nodiscard]]).
// - `RefArray` owns a few strong references, in order.
// - A raw `PyObject*` is always borrowed. The exceptions are fixed by the
//   interpreter: the entry points it calls return new references as raw
//   pointers, and the object fields of the long-lived records (RuntimeState,
//   FunctionObject) own what they point to and are changed by `replace_field`.
//
// `new_reference(object)` is the one way to take a new reference to an
// object that is held elsewhere.
#pragma once

#include "python.hpp"

#include <cstddef>

namespace ostrel {

class [[nodiscard]] NewRef {
public:
    // Wraps a new reference (possibly null, as a failed call returns).
    static NewRef steal(PyObject* object) noexcept { return NewRef(object); }
    constexpr NewRef(std::nullptr_t) noexcept {}

    explicit operator bool() const noexcept { return object_ != nullptr; }
    PyObject* get() const noexcept { return object_; }
    // Hands the reference on (to the interpreter, or into a long-lived field).
    PyObject* release() const noexcept { return object_; }

private:
    explicit NewRef(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

inline NewRef new_reference(PyObject* object) noexcept {
    Py_XINCREF(object);
    return NewRef::steal(object);
}

class Ref {
public:
    Ref() noexcept = default;
    // An empty Ref, so that a function returning Ref can `return nullptr;`.
    Ref(std::nullptr_t) noexcept {}
    // Takes over a new reference in transit.
    Ref(NewRef reference) noexcept : object_(reference.release()) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) reset(other.take());
        return *this;
    }
    ~Ref() { Py_XDECREF(object_); }

    PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

    // Gives the reference up as a new reference in transit.
    NewRef take() noexcept {
        PyObject* object = object_;
        object_ = nullptr;
        return NewRef::steal(object);
    }
    // Holds `reference` instead, releasing the old one after.
    void reset(NewRef reference = nullptr) noexcept {
        PyObject* old = object_;
        object_ = reference.release();
        Py_XDECREF(old);
    }

private:
    PyObject* object_ = nullptr;
};

// Replaces the strong reference held in a long-lived field. The old object is
// released after the field is updated, so its finalizer sees the new value.
inline void replace_field(PyObject*& field, NewRef reference) noexcept {
    PyObject* old = field;
    field = reference.release();
    Py_XDECREF(old);
}

// Up to `capacity` strong references, released together. Only the slots in
// use are ever written, so making one costs a count.
template <int capacity>
class RefArray {
public:
    // User-provided, so that a value-initialised owner does not zero the
    // slots.
    RefArray() noexcept {}
    RefArray(const RefArray&) = delete;
    RefArray& operator=(const RefArray&) = delete;
    ~RefArray() { clear(); }

    int size() const noexcept { return count_; }
    // Borrowed from the array, which holds it until clear().
    PyObject* operator[](int index) const noexcept { return objects_[index]; }
    // Takes over `reference` (not null) into the next slot; there must be room.
    void push(NewRef reference) noexcept { objects_[count_++] = reference.release(); }
    void clear() noexcept {
        while (count_ > 0) Py_DECREF(objects_[--count_]);
    }

private:
    int count_ = 0;
    PyObject* objects_[capacity];
};

}  // namespace ostrel
