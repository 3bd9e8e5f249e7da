// The allowed names of one call of enforce_allowed_family.
#pragma once

#include "canonical_form.hpp"
#include "state.hpp"

#include <cstring>

namespace ostrel {

// Adds the canonical form of every element of `allowed` to `allowed_set`.
inline int add_canonical_forms(PyObject* allowed, PyObject* allowed_set) noexcept {
    return walk_collection(allowed, [&](PyObject* a) noexcept -> int {
        Ref canonical = canonical_form(a);
        if (!canonical) return -1;
        return PySet_Add(allowed_set, canonical.get());
    });
}

// The allowed set of a call, built as the general road builds it (a set of
// the canonical forms of the items of `allowed`, in walk order) unless a
// shorter road agrees with it:
// - the load-time default allow-list has its set prepared at load time;
// - an exact list or tuple of a few exact str keeps their canonical forms in
//   an array, searched by text. Exact str runs no caller code, so the array
//   gives the same answers; as soon as an item or a name is anything else,
//   the set is made from the array, in walk order, and used from then on.
//   A short ASCII item is kept as itself beside its canonical form packed
//   in words (PackedForm), which is all a search compares; its canonical
//   str is made only if the set is.
class AllowedNames {
public:
    static constexpr Py_ssize_t array_capacity = 32;
    // Entries kept in the object itself; more go to a block of the whole
    // capacity. Kept small because every level of a loop of calls through
    // enforce_allowed_family holds one AllowedNames on the C stack, and 3.13
    // allows 10000 such levels whatever their size.
    static constexpr Py_ssize_t inline_capacity = 4;

    AllowedNames() noexcept = default;
    AllowedNames(const AllowedNames&) = delete;
    AllowedNames& operator=(const AllowedNames&) = delete;
    ~AllowedNames() {
        for (Py_ssize_t i = 0; i < count_; ++i) Py_DECREF(entries_[i].name);
        if (entries_ != inline_entries_) PyMem_Free(entries_);
    }

    // Returns 0, or -1 with an exception set.
    int build(PyObject* allowed) noexcept {
        if (allowed == runtime.default_allowed && runtime.default_allowed_set != nullptr) {
            set_ = Ref::borrow(runtime.default_allowed_set);
            return 0;
        }
        if (PyList_CheckExact(allowed)) return build_by_index<true>(allowed);
        if (PyTuple_CheckExact(allowed)) return build_by_index<false>(allowed);
        set_ = Ref::steal(PySet_New(nullptr));
        if (!set_ || add_canonical_forms(allowed, set_.get()) < 0) return -1;
        return 0;
    }

    // `name in allowed_set`: 1, 0, or -1 with an exception set.
    int contains(PyObject* name) noexcept {
        if (!set_) {
            if (PyUnicode_CheckExact(name) && is_packable(name)) {
                // A name too long for a key equals no keyed entry's text.
                const ascii::PackedText key = key_of(packed_text(name));
                for (Py_ssize_t i = 0; i < count_; ++i) {
                    const Entry& entry = entries_[i];
                    if (entry.key.hi != no_key.hi) {
                        if (entry.key == key) return 1;
                    } else if (same_exact_text(entry.name, name)) {
                        return 1;
                    }
                }
                return 0;
            }
            if (make_set() < 0) return -1;
        }
        // Agrees with the `in` operator, which differs only for a set name
        // (looked up as the equal frozenset).
        if (PyUnicode_CheckExact(name)) {
            if (is_default()) {
                const int found = find_default_name(name);
                if (found >= 0) return found;
            }
            return PySet_Contains(set_.get(), name);
        }
        return PySequence_Contains(set_.get(), name);
    }

    bool is_default() const noexcept { return set_.get() == runtime.default_allowed_set; }

    // The allowed set itself (borrowed), made now if the names are in the array.
    PyObject* as_set() noexcept {
        if (!set_ && make_set() < 0) return nullptr;
        return set_.get();
    }

private:
    // An item of the array: `name` (a new reference) is the item itself when
    // `key` holds its canonical form (key_of), else its canonical form, with
    // `key` no_key.
    struct Entry {
        PyObject* name;
        ascii::PackedText key;
    };

    // A canonical form of up to 15 characters with its length in the last
    // byte, which such a text leaves zero; no_key (for a longer one) has a
    // last byte that no length has.
    static constexpr ascii::PackedText no_key = {~ascii::Word{0}, ~ascii::Word{0}};
    static ascii::PackedText key_of(const PackedForm& form) noexcept {
        if (form.length >= ascii::packed_capacity) return no_key;
        return {form.text.lo, form.text.hi | (static_cast<ascii::Word>(form.length) << 56)};
    }

    // Whether the default set holds the exact str `name`, from the default
    // names by length: 1 for one of the name objects themselves (which the
    // canonical form hands out for their texts) or, when the names are all
    // the set holds and all are packed, for the same text; 0 when they are
    // and no name has that text; -1 when the set must be asked.
    static int find_default_name(PyObject* name) noexcept {
        const DefaultNamesByLength& table = runtime.default_names_by_length;
        const Py_ssize_t length = PyUnicode_GET_LENGTH(name);
        if (!table.all_in_default_set || length > DefaultNamesByLength::longest) return -1;
        for (int i = table.begin[length]; i < table.begin[length + 1]; ++i)
            if (table.names[i] == name) return 1;
        if (!table.are_default_set || !is_packable(name)) return -1;
        return default_name_with_text(packed_text(name)) != nullptr;
    }

    // Walks by index like walk_collection, the length read again before
    // every step. Items stay in the array while they are exact str and fit.
    template <bool is_list>
    int build_by_index(PyObject* allowed) noexcept {
        for (Py_ssize_t i = 0; i < (is_list ? PyList_GET_SIZE(allowed) : PyTuple_GET_SIZE(allowed));
             ++i) {
            Ref item = Ref::borrow(is_list ? PyList_GET_ITEM(allowed, i) : PyTuple_GET_ITEM(allowed, i));
            const bool exact = PyUnicode_CheckExact(item.get());
            if (!set_ && count_ < array_capacity && exact &&
                has_room(is_list ? PyList_GET_SIZE(allowed) : PyTuple_GET_SIZE(allowed))) {
                Entry& entry = entries_[count_];
                bool is_own_form;
                if (is_short_text(item.get()) &&
                    (entry.key = key_of(packed_canonical_form(item.get(), &is_own_form))).hi !=
                        no_key.hi) {
                    // Agrees with canonical_form, which gives this text.
                    entry.name = item.release();
                } else {
                    Ref canonical = canonical_form(item.get());
                    if (!canonical) return -1;
                    entry.key = no_key;
                    entry.name = canonical.release();  // an exact str's form is an exact str
                }
                ++count_;
                continue;
            }
            Ref canonical = canonical_form(item.get());
            if (!canonical) return -1;
            if (!set_ && make_set() < 0) return -1;
            if (PySet_Add(set_.get(), canonical.get()) < 0) return -1;
        }
        return 0;
    }

    int make_set() noexcept {
        set_ = Ref::steal(PySet_New(nullptr));
        if (!set_) return -1;
        for (Py_ssize_t i = 0; i < count_; ++i) {
            const Entry& entry = entries_[i];
            Ref canonical =
                entry.key.hi != no_key.hi ? canonical_form(entry.name) : Ref::borrow(entry.name);
            if (!canonical || PySet_Add(set_.get(), canonical.get()) < 0) return -1;
        }
        return 0;
    }

    // Whether entries_ can take one more of the `size` items, moving them to
    // a block for all (up to the capacity) when the object's own are full.
    // Without that block the set is made instead, as for more items than the
    // capacity.
    bool has_room(Py_ssize_t size) noexcept {
        if (count_ < room_) return true;
        if (entries_ != inline_entries_) return false;
        const Py_ssize_t room = size < array_capacity ? size : array_capacity;
        if (room <= count_) return false;
        void* block = PyMem_Malloc(sizeof(Entry) * static_cast<std::size_t>(room));
        if (block == nullptr) return false;
        entries_ = static_cast<Entry*>(block);
        std::memcpy(static_cast<void*>(entries_), inline_entries_, sizeof(inline_entries_));
        room_ = room;
        return true;
    }

    Ref set_;
    // New references in [0, count_); the rest is never read, so it stays
    // uninitialised rather than cleared at every call.
    Entry inline_entries_[inline_capacity];
    Entry* entries_ = inline_entries_;
    Py_ssize_t room_ = inline_capacity;
    Py_ssize_t count_ = 0;
};

}  // namespace ostrel
