// The allowed names of one call of enforce_allowed_family, and the whole
// membership decision.
#pragma once

#include "ascii_text.hpp"
#include "caller_code.hpp"
#include "canonical_form.hpp"
#include "default_names.hpp"
#include "inline.hpp"
#include "ref.hpp"
#include "state.hpp"

#include <cstddef>
#include <cstdint>

namespace ostrel {

// Whether `allowed` is the default allow-list as loading prepared it: its
// allowed names then need no building, which runs nothing.
inline bool is_prepared_default(PyObject* allowed) noexcept {
    return allowed == runtime.default_allowed && runtime.default_names.set != nullptr;
}

// The allowed set of a call: the set of the canonical forms of the items of
// `allowed`, in walk order, or something that answers as that set would:
// - the load-time default allow-list: its prepared set and index
//   (default_names.hpp), whose index holds exactly the set's names;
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
// caller code has run since, as nothing can have changed `allowed`; so the
// call's gate calls settle(), which computes them all, before any caller code.
class AllowedNames {
public:
    static constexpr int key_capacity = 32;

    // User-provided, so that making one (std::optional::emplace) does not
    // zero the key buffer first: only the keys in use are ever read.
    AllowedNames() noexcept {}
    AllowedNames(const AllowedNames&) = delete;
    AllowedNames& operator=(const AllowedNames&) = delete;

    // Returns 0, or -1 with an exception set. Asks `gate` before an item's
    // canonical form may run caller code.
    int build(PyObject* allowed, CallerCodeGate& gate) noexcept {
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
            unsettled_ = i == key_capacity ? ~std::uint32_t{0} : (std::uint32_t{1} << i) - 1;
            if (i == size) return 0;
        }
        return build_explicit(allowed, gate);
    }

    // Computes the keys not computed yet (see above).
    void settle() noexcept {
        if (unsettled_ != 0) settle_rest();
    }

    // `name in allowed_set` for the canonical form `name`, whose key is `key`
    // (ascii::no_key when it does not pack or is not an exact str): 1, 0, or
    // -1 with an exception set. `has_default_text` tells that `name` is an
    // exact str with a default name's text. A hot routine: inlined.
    OSTREL_INLINE int contains(PyObject* name, const ascii::PackedKey& key, bool has_default_text) noexcept {
        if (PyUnicode_CheckExact(name)) {
            if (holds_ == Holds::default_names)
                return has_default_text || default_name_with_key(runtime.default_names, key) != nullptr;
            if (holds_ == Holds::keys && key != ascii::no_key) {
                if (unsettled_ == 0) {
                    for (int i = 0; i < count_; ++i)
                        if (keys_[i] == key) return 1;
                    return 0;
                }
                return contains_key_unsettled(key);
            }
        }
        return contains_otherwise(name);
    }

    // Whether the names are kept as keys (of exact str items): the
    // membership test of an exact str then runs no code.
    bool holds_keys() const noexcept { return holds_ == Holds::keys; }

    // The refusal's text after the requested names, which quotes the allowed
    // names sorted (". Only ... allowed."): a new reference, or null with an
    // exception set.
    NewRef allowed_clause() noexcept;

private:
    enum class Holds { default_names, keys, set };

    // A key entry for a form that does not pack: its length byte is no
    // length, and its low word is the form's index in kept_strs_.
    static constexpr ascii::Word kept_str_mark = ascii::no_key.hi;
    static bool is_kept_str(const ascii::PackedKey& entry) noexcept {
        return entry.hi == kept_str_mark;
    }
    PyObject* kept_str(const ascii::PackedKey& entry) const noexcept {
        return kept_strs_[static_cast<int>(entry.lo)];
    }

    // Computes the key of entry `i`, one not computed yet.
    OSTREL_INLINE void settle_entry(int i) noexcept {
        keys_[i] = short_form(unsettled_items_[i]).key;
        unsettled_ &= ~(std::uint32_t{1} << i);
    }
    // Whether some entry has `key`, computing the keys of the entries not
    // computed yet only where the item's stripped length is the key's (the
    // others cannot match; they are computed when settled). Inlined: it is
    // the search of the usual explicit allow-list.
    OSTREL_INLINE int contains_key_unsettled(const ascii::PackedKey& key) noexcept {
        const std::size_t length = key.length();
        for (int i = 0; i < count_; ++i) {
            if (unsettled_ & (std::uint32_t{1} << i)) {
                if (stripped_length(unsettled_items_[i]) != length) continue;
                settle_entry(i);
            }
            if (keys_[i] == key) return 1;
        }
        return 0;
    }
    // The length of the short text `item` once stripped.
    static std::size_t stripped_length(PyObject* item) noexcept {
        const unsigned char* const data = PyUnicode_1BYTE_DATA(item);
        std::size_t start = 0, end = static_cast<std::size_t>(PyUnicode_GET_LENGTH(item));
        if (!ascii::is_space(data[0]) && !ascii::is_space(data[end - 1])) [[likely]] return end;
        while (start < end && ascii::is_space(data[start])) ++start;
        while (end > start && ascii::is_space(data[end - 1])) --end;
        return end - start;
    }
    int build_explicit(PyObject* allowed, CallerCodeGate& gate) noexcept;
    int contains_otherwise(PyObject* name) noexcept;
    void settle_rest() noexcept;
    int add_exact_str(PyObject* item) noexcept;
    int add_to_set(PyObject* item) noexcept;
    int make_set() noexcept;

    Holds holds_ = Holds::keys;
    int count_ = 0;  // entries
    // The entries whose keys are not computed yet (bit i for entry i): some
    // of the leading short texts.
    std::uint32_t unsettled_ = 0;
    // The items of `allowed` (borrowed) whose keys are not computed yet.
    PyObject* const* unsettled_items_ = nullptr;
    Ref set_;
    // The forms that do not pack, which key entries refer to by index.
    RefArray<key_capacity> kept_strs_;
    // The keys of the computed entries; the rest is never read, so it stays
    // uninitialised rather than cleared at every call.
    ascii::PackedKey keys_[key_capacity];
};

}  // namespace ostrel
