// The allowed names of one call of enforce_allowed_family, and the whole
// membership decision.
#pragma once

#include "ascii_text.hpp"
#include "canonical_form.hpp"
#include "compat.hpp"
#include "default_names.hpp"
#include "ref.hpp"
#include "state.hpp"

namespace ostrel {

// The allowed set of a call: the set of the canonical forms of the items of
// `allowed`, in walk order, or something that answers as that set would:
// - the load-time default allow-list: its prepared set and index
//   (default_names.hpp);
// - an exact list or tuple of up to `key_capacity` exact str: their
//   canonical forms as packed keys (a form that does not pack is kept as its
//   str). Exact str runs no caller code, so the keys answer as the set would;
//   as soon as an item or a name is anything else, the set is made from them,
//   in walk order, and used from then on;
// - anything else: the set.
//
// The leading items of such a list or tuple that are short texts are only
// checked when the names are built: the key of each is computed when a
// search first needs it, read from `allowed` itself. That is sound while no
// caller code has run since, as nothing can have changed `allowed`; so
// before anything that may run caller code (or collect garbage, whose
// finalizers may), the caller calls settle(), which computes them all.
class BeforeCallerCode;

// Whether `allowed` is the default allow-list as loading prepared it: its
// allowed names then need no building, which runs nothing.
inline bool is_prepared_default(PyObject* allowed) noexcept {
    return allowed == runtime.default_allowed && runtime.default_names.set != nullptr;
}

// Whether the default allow-list's index is its set: then an exact str is in
// the set exactly when it has a default name's text.
inline bool default_index_is_the_set() noexcept { return runtime.default_names.index_is_the_set; }

class AllowedNames {
public:
    static constexpr int key_capacity = 32;

    AllowedNames() noexcept = default;
    AllowedNames(const AllowedNames&) = delete;
    AllowedNames& operator=(const AllowedNames&) = delete;
    ~AllowedNames() {
        if (has_kept_strs_) release_keys();
    }

    // Returns 0, or -1 with an exception set. Before an item's canonical form
    // may run caller code, enters `before_caller_code`.
    int build(PyObject* allowed, BeforeCallerCode& before_caller_code) noexcept {
        if (is_prepared_default(allowed)) {
            holds_ = Holds::default_names;
            return 0;
        }
        const bool is_list = PyList_CheckExact(allowed);
        if (is_list || PyTuple_CheckExact(allowed)) {
            // The leading short texts are only checked: their keys come later.
            PyObject* const* items = is_list ? list_items(allowed) : tuple_items(allowed);
            const Py_ssize_t size = Py_SIZE(allowed);
            const Py_ssize_t checked = size < key_capacity ? size : key_capacity;
            Py_ssize_t i = 0;
            while (i < checked && is_short_text(items[i])) ++i;
            unsettled_items_ = items;
            count_ = static_cast<int>(i);
            if (i == size) return 0;
        }
        return build_explicit(allowed, before_caller_code);
    }

    // Computes the keys not computed yet (see above).
    void settle() noexcept {
        if (settled_ < count_) settle_rest();
    }

    // `name in allowed_set` for the canonical form `name`, whose key is `key`
    // (ascii::no_key when it does not pack or is not an exact str): 1, 0, or
    // -1 with an exception set.
    // `has_default_text` tells that `name` is an exact str with a default
    // name's text.
    [[gnu::always_inline]] int contains(PyObject* name, const ascii::PackedKey& key, bool has_default_text) noexcept {
        if (PyUnicode_CheckExact(name)) {
            if (holds_default_index())
                return has_default_text || default_name_with_key(runtime.default_names, key) != nullptr;
            if (holds_ == Holds::keys && key != ascii::no_key) {
                for (int i = 0; i < settled_; ++i)
                    if (keys_[i] == key) return 1;
                // The rest is computed as far as the search goes.
                while (settled_ < count_)
                    if (settle_next() == key) return 1;
                return 0;
            }
        }
        return contains_otherwise(name, key);
    }

    // Whether the names are kept as keys (of exact str items): the
    // membership test of an exact str then runs no code.
    bool holds_keys() const noexcept { return holds_ == Holds::keys; }

    // Whether the set is the default allow-list's and its index is the set:
    // then an exact str is in it exactly when it has a default name's text
    // (a default name's own object is).
    bool holds_default_index() const noexcept {
        return holds_ == Holds::default_names && default_index_is_the_set();
    }

    // The refusal's text after the requested names, which quotes the allowed
    // names sorted: a new reference, or null with an exception set.
    NewRef refusal_tail() noexcept;

private:
    enum class Holds { default_names, keys, set };

    // An entry is a key, or (for a form that does not pack) its str, owned,
    // in the key's low word, with a high word that no key of a text has.
    static constexpr ascii::Word kept_str_mark = ascii::no_key.hi;
    static bool is_kept_str(const ascii::PackedKey& entry) noexcept {
        return entry.hi == kept_str_mark;
    }
    static PyObject* kept_str(const ascii::PackedKey& entry) noexcept {
        return reinterpret_cast<PyObject*>(entry.lo);
    }

    // Computes the key of the first entry not computed yet.
    [[gnu::always_inline]] const ascii::PackedKey& settle_next() noexcept {
        keys_[settled_] = short_form(unsettled_items_[settled_]).key;
        return keys_[settled_++];
    }
    int build_explicit(PyObject* allowed, BeforeCallerCode& before_caller_code) noexcept;
    // `key` goes unused: passed, it keeps the caller's canonical name in
    // memory, and the checks' hot path is then 10 to 25 instructions shorter.
    int contains_otherwise(PyObject* name, const ascii::PackedKey& key) noexcept;
    void settle_rest() noexcept;
    int add_exact_str(PyObject* item) noexcept;
    int add_to_set(PyObject* item) noexcept;
    int make_set() noexcept;
    void release_keys() noexcept;

    Holds holds_ = Holds::keys;
    int count_ = 0;    // entries, the last `count_ - settled_` not computed yet
    int settled_ = 0;  // entries whose keys are in keys_
    bool has_kept_strs_ = false;
    // The items of `allowed` (borrowed) whose keys are not computed yet.
    PyObject* const* unsettled_items_ = nullptr;
    Ref set_;
    // The keys in [0, settled_); the rest is never read, so it stays
    // uninitialised rather than cleared at every call.
    ascii::PackedKey keys_[key_capacity];
};

// The level of the recursion limit that enforce_allowed_family takes before
// it first runs caller code (or anything that may collect garbage, whose
// finalizers may run some), so that a loop of calls through it and a
// caller's objects ends in RecursionError; a call that runs none takes none.
// Entering it first settles the allowed names (AllowedNames::settle), and
// holds the default allow-list when it is the call's `allowed`, as the
// argument slot that binding fills holds it (the caller holds what it passes;
// only code that runs during the call can tell).
class BeforeCallerCode {
public:
    BeforeCallerCode(AllowedNames& allowed_names, PyObject* allowed) noexcept
        : allowed_names_(allowed_names), allowed_(allowed) {}
    BeforeCallerCode(const BeforeCallerCode&) = delete;
    BeforeCallerCode& operator=(const BeforeCallerCode&) = delete;

    // False with RecursionError set at the limit.
    bool enter() noexcept {
        if (level_.entered()) return true;
        allowed_names_.settle();
        if (allowed_ == runtime.default_allowed) default_held_ = new_reference(allowed_);
        return level_.enter();
    }

private:
    AllowedNames& allowed_names_;
    PyObject* const allowed_;
    Ref default_held_;
    RecursionGuard level_;
};

}  // namespace ostrel
