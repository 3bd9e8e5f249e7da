// The state of one call of enforce_allowed_family, the call's gate for
// caller code (caller_code.hpp).
#pragma once

#include "allowed_names.hpp"
#include "caller_code.hpp"
#include "compat.hpp"
#include "inline.hpp"
#include "normalize.hpp"
#include "ref.hpp"
#include "refusal.hpp"

#include <optional>

namespace ostrel {

// What a call makes only when it first needs it: its allowed names (the
// default allow-list needs no building; an explicit `allowed` is built
// first, as its items' canonical forms may run code that changes kwargs), its
// level of the recursion limit and what it holds (taken at the gate's first
// opening), and the frame of the module's own normaliser when that runs in
// the call (its level, and the traceback entry of a failure in it). The
// usual call, short texts that are default names, makes none of them.
//
// What the call borrows and uses after caller code may have run is held from
// the gate's first opening on: the caller's kwargs and allowed (a caller may
// pass them borrowed from storage that caller code can replace, as
// functools.partial's __setstate__ can), and the family and normaliser that
// use() names.
class EnforceCall final : public CallerCodeGate {
public:
    // `default_allowed`: whether `allowed` is known to be the prepared
    // default allow-list (is_prepared_default), when the caller has tested.
    EnforceCall(PyObject* kwargs, PyObject* allowed, bool default_allowed) noexcept
        : CallerCodeGate(open_gate),
          kwargs_(kwargs),
          allowed_(allowed),
          default_allowed_(default_allowed || is_prepared_default(allowed)) {}

    PyObject* kwargs() const noexcept { return kwargs_; }
    // Whether the call's `allowed` is the prepared default allow-list, whose
    // set holds exactly the default names.
    bool has_default_allowed() const noexcept { return default_allowed_; }

    // Builds the allowed names of an explicit `allowed`. Returns 0, or -1
    // with an exception set. Inlined: the usual explicit allow-list is
    // checked in a few instructions an item, fewer than a call's frame.
    OSTREL_INLINE int build_allowed_names() noexcept {
        allowed_names_.emplace();
        return allowed_names_->build(allowed_, *this);
    }
    // Whether an exact str's membership test runs no code and needs no
    // set: the names are kept as keys.
    bool allowed_as_keys() noexcept {
        return !default_allowed_ && allowed_names_->holds_keys();
    }

    // `name in allowed_set` for the canonical name of `entry`: 1, 0, or -1
    // with an exception set. The default allow-list answers from its index
    // (an exact str) or its set, with no allowed names made.
    OSTREL_INLINE int contains(const NameEntry& entry) noexcept {
        if (!default_allowed_) return allowed_names_->contains(entry.name, entry.key);
        if (PyUnicode_CheckExact(entry.name))
            return entry.has_default_text ||
                   default_name_with_key(runtime.default_names, entry.key) != nullptr;
        // Agrees with the `in` operator, which differs only for a set name
        // (looked up as the equal frozenset).
        return PySequence_Contains(runtime.default_names.set, entry.name);
    }
    // The refusal's text after the requested names: a new reference, or null
    // with an exception set.
    NewRef allowed_clause() noexcept {
        if (default_allowed_) return new_reference(runtime.default_names.allowed_clause);
        return allowed_names_->allowed_clause();
    }
    // The refusal's message for `requested` (the requested names' text, an
    // exact str): a new reference, or null with an exception set.
    NewRef refusal_message(PyObject* requested) noexcept {
        if (default_allowed_) return ostrel::refusal_message(requested, runtime.default_names.allowed_clause);
        return allowed_names_->refusal_message(requested);
    }

    // The gate. Once it has opened, with nothing new to hold and no
    // normaliser's level to take, it has nothing to do (inlined); the rest is
    // out of line, as the usual call never opens it.
    OSTREL_INLINE bool before_caller_code() noexcept {
        count_opening();
        if (open_already()) [[likely]] return true;
        return open();
    }

    // The gate before a refusal, after which the call reads nothing that it
    // borrows: a first opening here holds neither kwargs nor `allowed` (it
    // settles the allowed names and takes the call's level all the same).
    OSTREL_INLINE bool before_refusal() noexcept {
        count_opening();
        if (open_already()) return true;
        if (!opened_ && pending_count_ == 0 && !in_normalizer_) return open_first(false);
        return open();
    }

    // The family and the normaliser that the call uses from now on, borrowed
    // (from kwargs and the name cache) and held at the gate's next opening.
    void use(PyObject* family, PyObject* normalizer) noexcept {
        pending_[pending_count_++] = family;
        pending_[pending_count_++] = normalizer;
    }

    // The module's own normaliser runs in the call from enter_normalizer()
    // to leave_normalizer(): an opening of the gate then also takes the level
    // that a call of the normaliser takes (kept to the end of the call, as a
    // nested call would keep it to the end of the checks that follow it).
    void enter_normalizer() noexcept { in_normalizer_ = true; }
    // The family and the normaliser are not used after it: what use() named
    // is no longer held at the next opening, if not held already.
    void leave_normalizer() noexcept {
        in_normalizer_ = false;
        pending_count_ = 0;
    }
    // Ends the call after a failure in the normaliser's frame: with its
    // traceback entry, unless the call's own level could not be taken.
    std::nullptr_t normalizer_failed() noexcept;

private:
    // Whether the gate has opened with nothing new to hold and no
    // normaliser's level to take: then an opening has nothing to do.
    bool open_already() const noexcept { return opened_ && pending_count_ == 0 && !in_normalizer_; }
    // The opening as the base asks for it.
    static bool open_gate(CallerCodeGate& gate) noexcept {
        EnforceCall& call = static_cast<EnforceCall&>(gate);
        return call.open_already() || call.open();
    }
    OSTREL_OUT_OF_LINE bool open() noexcept {
        if (!opened_ && !open_first()) return false;
        hold_pending();
        return !in_normalizer_ || opened_->normalizer_level.enter();
    }
    // Settles the allowed names, holds the caller's arguments (unless told
    // not to) and takes the call's level. False with RecursionError set at the limit (or
    // MemoryError, settling the names).
    bool open_first(bool hold_arguments = true) noexcept {
        if (allowed_names_ && allowed_names_->settle() < 0) {
            failed_outside_normalizer_ = true;  // as building the names would have failed
            return false;
        }
        opened_.emplace();
        if (hold_arguments) {
            opened_->held.push(new_reference(kwargs_));
            opened_->held.push(new_reference(allowed_));
        }
        if (opened_->level.enter()) return true;
        failed_outside_normalizer_ = true;
        return false;
    }
    void hold_pending() noexcept {
        while (pending_count_ > 0) opened_->held.push(new_reference(pending_[--pending_count_]));
    }

    // What the gate's first opening makes.
    struct Opened {
        Opened() noexcept {}  // user-provided: emplace() zeroes nothing first
        RefArray<4> held;                  // kwargs, allowed, then the family and the normaliser
        RecursionGuard level;              // the call's own
        RecursionGuard normalizer_level;   // that of the normaliser run in the call
    };

    PyObject* const kwargs_;   // held from the first opening on
    PyObject* const allowed_;  // held from the first opening on
    const bool default_allowed_;
    bool in_normalizer_ = false;
    bool failed_outside_normalizer_ = false;
    unsigned char pending_count_ = 0;
    PyObject* pending_[2];
    std::optional<Opened> opened_;
    std::optional<AllowedNames> allowed_names_;
};

}  // namespace ostrel
