#include "allowed_names.hpp"

#include "canonical_form.hpp"
#include "compat.hpp"
#include "default_names.hpp"
#include "refusal.hpp"
#include "state.hpp"
#include "walk.hpp"

#include <cstring>

namespace ostrel {

namespace {

// Whether the exact str `a` and `b` (ready, their hashes computed, as those
// of a canonical form are) have the same text.
bool same_exact_text(PyObject* a, PyObject* b) noexcept {
    if (a == b) return true;
    const Py_ssize_t length = PyUnicode_GET_LENGTH(a);
    if (PyUnicode_GET_LENGTH(b) != length || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
    if (PyObject_Hash(a) != PyObject_Hash(b)) return false;  // no code runs for str
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                       static_cast<std::size_t>(length) * PyUnicode_KIND(a)) == 0;
}

}  // namespace

void AllowedNames::settle_rest() noexcept {
    while (unsettled_ != 0) settle_entry(__builtin_ctz(unsettled_));
}

// The canonical form of an item that is an exact str, kept as its key (it
// runs no caller code).
int AllowedNames::add_exact_str(PyObject* item) noexcept {
    if (is_short_text(item)) {
        keys_[count_++] = short_form(item).key;
        return 0;
    }
    Ref form = canonical_form(item);  // an exact str's form is an exact str
    if (!form) return -1;
    const ascii::PackedKey key = key_of_text(form.get());
    if (key != ascii::no_key) {
        keys_[count_++] = key;
    } else {
        keys_[count_++] = {static_cast<ascii::Word>(kept_strs_.size()), kept_str_mark};
        kept_strs_.push(form.take());
    }
    return 0;
}

int AllowedNames::add_to_set(PyObject* item) noexcept {
    Ref form = canonical_form(item);
    if (!form) return -1;
    return PySet_Add(set_.get(), form.get());
}

// From the keys to the set, in walk order.
int AllowedNames::make_set() noexcept {
    settle();
    set_ = NewRef::steal(PySet_New(nullptr));
    if (!set_) return -1;
    holds_ = Holds::set;
    for (int i = 0; i < count_; ++i) {
        const ascii::PackedKey& entry = keys_[i];
        Ref form = is_kept_str(entry) ? new_reference(kept_str(entry)) : str_of_key(entry);
        if (!form || PySet_Add(set_.get(), form.get()) < 0) return -1;
    }
    count_ = 0;
    kept_strs_.clear();
    return 0;
}

// The rest of an exact list or tuple after its leading short texts (build
// has checked those), or any other `allowed`.
int AllowedNames::build_explicit(PyObject* allowed, CallerCodeGate& gate) noexcept {
    const bool is_list = PyList_CheckExact(allowed);
    if (is_list || PyTuple_CheckExact(allowed)) {
        // Walked by index, the length read again before every step; no code
        // runs while the items are exact str.
        Py_ssize_t i = count_;
        settle();  // the items after may allocate, or run code
        for (; i < (is_list ? PyList_GET_SIZE(allowed) : PyTuple_GET_SIZE(allowed)); ++i) {
            PyObject* item = is_list ? PyList_GET_ITEM(allowed, i) : PyTuple_GET_ITEM(allowed, i);
            if (holds_ == Holds::keys && count_ < key_capacity && PyUnicode_CheckExact(item)) {
                if (add_exact_str(item) < 0) return -1;
                continue;
            }
            const Ref held = new_reference(item);  // its canonical form may run code
            if (!gate.before_caller_code()) return -1;
            if (holds_ == Holds::keys && make_set() < 0) return -1;
            if (add_to_set(held.get()) < 0) return -1;
        }
        return 0;
    }
    if (!gate.before_caller_code()) return -1;
    holds_ = Holds::set;
    set_ = NewRef::steal(PySet_New(nullptr));
    if (!set_) return -1;
    return walk_collection(allowed, [&](PyObject* item) noexcept { return add_to_set(item); });
}

int AllowedNames::contains_otherwise(PyObject* name) noexcept {
    const bool exact = PyUnicode_CheckExact(name);
    switch (holds_) {
        case Holds::default_names:  // (contains answered an exact name)
            break;
        case Holds::keys:
            if (exact) {
                // (A name that packs was searched by contains.) A form that
                // does not pack equals no packed one; the kept str are all
                // settled.
                for (int i = 0; i < kept_strs_.size(); ++i)
                    if (same_exact_text(kept_strs_[i], name)) return 1;
                return 0;
            }
            if (make_set() < 0) return -1;
            break;
        case Holds::set:
            break;
    }
    PyObject* set = holds_ == Holds::default_names ? runtime.default_names.set : set_.get();
    // Agrees with the `in` operator, which differs only for a set name
    // (looked up as the equal frozenset).
    return exact ? PySet_Contains(set, name) : PySequence_Contains(set, name);
}

NewRef AllowedNames::allowed_clause() noexcept {
    if (holds_ == Holds::default_names) return new_reference(runtime.default_names.allowed_clause);
    settle();
    if (holds_ == Holds::keys && kept_strs_.size() == 0) {
        // The same text as the set's members sorted and joined: each form
        // once, in code-point order.
        ascii::PackedKey sorted[key_capacity];
        int unique = 0;
        for (int i = 0; i < count_; ++i) {
            const ascii::PackedKey& key = keys_[i];
            int at = unique;
            while (at > 0 && key < sorted[at - 1]) --at;
            if (at > 0 && sorted[at - 1] == key) continue;
            std::memmove(&sorted[at + 1], &sorted[at],
                         static_cast<std::size_t>(unique - at) * sizeof sorted[0]);
            sorted[at] = key;
            ++unique;
        }
        return allowed_clause_of_keys(sorted, static_cast<std::size_t>(unique));
    }
    if (holds_ == Holds::keys && make_set() < 0) return nullptr;
    // The allowed set's members, as a list, sorted and joined.
    Ref listed = NewRef::steal(PySequence_List(set_.get()));
    if (!listed) return nullptr;
    Ref allowed_text = sorted_joined(listed.get());
    if (!allowed_text) return nullptr;
    return allowed_clause_of_text(allowed_text.get());
}

}  // namespace ostrel
