// Caller code, and the rule a call keeps around it.
//
// Caller code is any code that a caller can write or reach: the operations of
// this module that may run some are
// - a look-up in a dict that may hold a key other than an exact str (the
//   key's __eq__ runs), and the walk of any collection but an exact list or
//   tuple (its iterator);
// - str() of a value that is not an exact str, and strip and lower of a str
//   that is not exact (or not ASCII);
// - __hash__ and __eq__ of a caller's object (a set's membership test, when
//   the set holds an object of an equal hash);
// - a call of whatever the namespace binds (a rebound normaliser, a
//   SafetyError that is not the errors module's);
// - an allocation of a container, which may collect garbage: the
//   collector's finalizers are caller code;
// - the release of a reference that may be the last one of a caller's
//   object.
// Before any of them a call asks its gate, `before_caller_code()`, which does
// what must be done before such code: it takes the call's level of the
// recursion limit (so that a loop through the module and a caller's objects
// ends in RecursionError), and holds what the call uses after the code has
// run and has only borrowed until then. Nothing borrowed before the gate is
// used after it unless it is held: a pointer taken from a caller's container,
// a name cache or the arguments is kept as a `Borrowed`, which checked builds
// (debug interpreters and the sanitizer build) refuse to read once the gate
// has opened since it was taken.
//
// A road that runs none of these operations needs no gate, and so no call
// state: the default allow-list's road of enforce.cpp only reads a family
// of inert items up to one allocation, its result, across which it keeps
// only default names, which the runtime owns; where it would do anything
// else it hands the call to the call state, before doing it.
#pragma once

#include "ref.hpp"

#include <cstdint>

#if defined(Py_DEBUG) || defined(OSTREL_SANITIZE_BUILD)
#define OSTREL_CHECKED_BORROWS 1
#else
#define OSTREL_CHECKED_BORROWS 0
#endif

namespace ostrel {

// A gate is asked through this base (by the routines that serve several
// kinds of call: the allowed names, the walk of a family), which calls the
// kind's own opening through a function pointer: no virtual function, so no
// abstract class, whose table would need the C++ runtime.
class CallerCodeGate {
public:
    // False with an exception set (RecursionError at the limit): the call
    // then ends with that exception.
    bool before_caller_code() noexcept {
        count_opening();
        return open_(*this);
    }

#if OSTREL_CHECKED_BORROWS
    std::uint64_t openings() const noexcept { return openings_; }
#endif

protected:
    using Open = bool (*)(CallerCodeGate& gate) noexcept;

    explicit CallerCodeGate(Open open) noexcept : open_(open) {}
    CallerCodeGate(const CallerCodeGate&) = delete;
    CallerCodeGate& operator=(const CallerCodeGate&) = delete;
    ~CallerCodeGate() = default;

    // Counts an opening of the gate, which Borrowed handles are checked by.
    void count_opening() noexcept {
#if OSTREL_CHECKED_BORROWS
        ++openings_;
#endif
    }

private:
    Open open_;
#if OSTREL_CHECKED_BORROWS
    std::uint64_t openings_ = 0;
#endif
};

// A pointer borrowed from storage that caller code can change, good until
// the gate it was taken under next opens. Checked builds end the process
// when it is read after that; other builds keep only the pointer.
class Borrowed {
public:
    Borrowed(PyObject* object, const CallerCodeGate& gate) noexcept
        : object_(object)
#if OSTREL_CHECKED_BORROWS
          , gate_(&gate), openings_(gate.openings())
#endif
    {
        static_cast<void>(gate);
    }

    PyObject* get() const noexcept {
#if OSTREL_CHECKED_BORROWS
        if (gate_->openings() != openings_)
            Py_FatalError("ostrel.safety.family: a borrowed pointer was read after caller code may have run");
#endif
        return object_;
    }
    // A reference of its own, taken while the pointer is good.
    NewRef hold() const noexcept { return new_reference(get()); }

private:
    PyObject* object_;
#if OSTREL_CHECKED_BORROWS
    const CallerCodeGate* gate_;
    std::uint64_t openings_;
#endif
};

}  // namespace ostrel
