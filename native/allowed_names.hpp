// The allowed names of one call of enforce_allowed_family, and the whole
// membership decision.
#pragma once

#include "ascii_text.hpp"
#include "ref.hpp"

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
class AllowedNames {
public:
    static constexpr int key_capacity = 32;

    AllowedNames() noexcept = default;
    AllowedNames(const AllowedNames&) = delete;
    AllowedNames& operator=(const AllowedNames&) = delete;
    ~AllowedNames();

    // Returns 0, or -1 with an exception set.
    int build(PyObject* allowed) noexcept;

    // `name in allowed_set` for the canonical form `name`, whose key is `key`
    // (ascii::no_key when it does not pack or is not an exact str): 1, 0, or
    // -1 with an exception set.
    int contains(PyObject* name, const ascii::PackedKey& key) noexcept;

    // The refusal's text after the requested names, which quotes the allowed
    // names sorted: a new reference, or null with an exception set.
    NewRef refusal_tail() noexcept;

private:
    enum class Holds { default_names, keys, set };

    // A kept form that does not pack: its str (owned) in the key's low word,
    // with the high word of ascii::no_key, which no key of a text has.
    static bool is_kept_str(const ascii::PackedKey& entry) noexcept {
        return entry.hi == ascii::no_key.hi;
    }
    static PyObject* kept_str(const ascii::PackedKey& entry) noexcept {
        return reinterpret_cast<PyObject*>(entry.lo);
    }

    int add_exact_str(PyObject* item) noexcept;
    int add_to_set(PyObject* item) noexcept;
    int make_set() noexcept;
    void release_keys() noexcept;

    Holds holds_ = Holds::keys;
    int count_ = 0;
    bool has_kept_strs_ = false;
    Ref set_;
    // The keys in [0, count_); the rest is never read, so it stays
    // uninitialised rather than cleared at every call.
    ascii::PackedKey keys_[key_capacity];
};

}  // namespace ostrel
