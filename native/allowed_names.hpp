// The allowed names of one call of enforce_allowed_family, and the whole
// membership decision.
#pragma once

#include "ascii_text.hpp"
#include "caller_code.hpp"
#include "canonical_form.hpp"
#include "compat.hpp"
#include "default_names.hpp"
#include "inline.hpp"
#include "key_table.hpp"
#include "ref.hpp"
#include "state.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace ostrel {

// Whether `allowed` is the default allow-list as loading prepared it: its
// allowed names then need no building, which runs nothing.
inline bool is_prepared_default(PyObject* allowed) noexcept {
    return allowed == runtime.default_allowed && runtime.default_names.set != nullptr;
}

// The allowed set of a call: the set of the canonical forms of the items of
// `allowed`, in walk order, or something that answers as that set would:
// (the prepared default allow-list needs none: the call state answers from
// its index and set, default_names.hpp)
// - an exact list, tuple, set or frozenset whose items are all exact str:
//   their canonical forms as packed keys (a form that does not pack is kept
//   as its str). The form of an exact str runs no caller code, so the keys
//   answer as the set would; as soon as a name is anything else, the set is
//   made from them, in walk order, and used from then on;
// - anything else: the set, built at once (an item's form may run code).
//
// The items of such an `allowed` are only checked for their type when the
// names are built (a set's are gathered from its table, in its iterator's
// order). The first two searches walk the items, computing the key of an
// item only where its stripped length is the name's (a name a walk missed is
// remembered); the keys of all items are computed once (settled) when a
// third search comes, or a long item, a name that does not pack, a name that
// is no exact str (the set is made of them) or the refusal's text needs
// them, and past KeyBlock::inline_capacity of them the searches go through
// an index. Reading `allowed` itself is sound while no
// caller code has run since the names were built, as nothing can have
// changed it; so the call's gate calls settle() before any caller code.
class AllowedNames {
public:
    // User-provided, so that making one (std::optional::emplace) does not
    // zero the inline items first.
    AllowedNames() noexcept {}
    AllowedNames(const AllowedNames&) = delete;
    AllowedNames& operator=(const AllowedNames&) = delete;
    ~AllowedNames() {
        if (owns_items_) PyMem_Free(const_cast<PyObject**>(items_));
    }

    // The names of any other `allowed`. Returns 0, or -1 with an exception
    // set. Asks `gate` before an item's canonical form may run caller code.
    // Inlined: the usual explicit allow-list is a list or tuple whose items
    // are all checked here.
    OSTREL_INLINE int build(PyObject* allowed, CallerCodeGate& gate) noexcept {
        if (PyList_CheckExact(allowed)) {
            if (take_items(list_items(allowed), PyList_GET_SIZE(allowed))) return 0;
        } else if (PyTuple_CheckExact(allowed)) {
            if (take_items(tuple_items(allowed), PyTuple_GET_SIZE(allowed))) return 0;
        } else if (PyAnySet_CheckExact(allowed)) {
            if (take_set(allowed)) return 0;
        }
        return build_set(allowed, gate);
    }

    // Computes the keys of every item of `allowed` not computed yet (see
    // above). Returns 0, or -1 with an exception set (no memory for them, or
    // for a long item's form). Runs no caller code.
    int settle() noexcept { return holds_ >= Holds::walked_twice ? settle_items() : 0; }

    // `name in allowed_set` for the canonical form `name`, whose key is `key`
    // (ascii::no_key when it does not pack or is not an exact str): 1, 0, or
    // -1 with an exception set. A hot routine: inlined.
    OSTREL_INLINE int contains(PyObject* name, const ascii::PackedKey& key) noexcept {
        if (PyUnicode_CheckExact(name)) {
            // (No text key has the high word of ascii::no_key.)
            const bool has_key = key.hi != ascii::no_key.hi;
            if (holds_ == Holds::unwalked && has_key) return walk_items(key, Holds::walked_once);
            if (holds_ >= Holds::keys && has_key) {
                // A name searched again (a refused one is) has its answer.
                if (has_missed_ && key == missed_) return 0;
                return search(key);
            }
        }
        return contains_otherwise(name);
    }

    // Whether the names are kept as keys (of exact str items): the
    // membership test of an exact str then runs no code.
    bool holds_keys() const noexcept { return holds_ >= Holds::keys; }

    // The refusal's text after the requested names, which quotes the allowed
    // names sorted (". Only ... allowed."): a new reference, or null with an
    // exception set.
    NewRef allowed_clause() noexcept;
    // The refusal's message for `requested` (the requested names' text, an
    // exact str), which quotes them: made at once where the clause is made
    // from keys.
    NewRef refusal_message(PyObject* requested) noexcept;

private:
    // What answers for the allowed set: the set; the keys, settled; the items of `allowed` (exact str), walked once or
    // more by the searches so far or not yet, their keys not computed.
    enum class Holds : unsigned char { set, keys, walked_twice, walked_once, unwalked };

    // The settled keys that are searched one by one; past them, the index.
    static constexpr std::size_t searched_one_by_one = KeyBlock::inline_capacity;

    // A key entry for a form that does not pack: its length byte is no
    // length, and its low word is the form's index in the kept str.
    static constexpr ascii::Word kept_str_mark = ascii::no_key.hi;
    static bool is_kept_str(const ascii::PackedKey& entry) noexcept {
        return entry.hi == kept_str_mark;
    }

    // Whether the exact str `item` is a short text (canonical_form.hpp).
    // Inlined, as the next two: the walk's step.
    OSTREL_INLINE static bool is_short_str(PyObject* item) noexcept {
        return ascii::packs_texts &&
               static_cast<std::size_t>(PyUnicode_GET_LENGTH(item)) - 1 < ascii::PackedKey::capacity &&
               is_compact_ascii(item);
    }
    // The length of the short text `item` once stripped.
    OSTREL_INLINE static std::size_t stripped_length(PyObject* item) noexcept {
        const unsigned char* const data = PyUnicode_1BYTE_DATA(item);
        std::size_t start = 0, end = static_cast<std::size_t>(PyUnicode_GET_LENGTH(item));
        if (!ascii::is_space(data[0]) && !ascii::is_space(data[end - 1])) [[likely]] return end;
        while (start < end && ascii::is_space(data[start])) ++start;
        while (end > start && ascii::is_space(data[end - 1])) --end;
        return end - start;
    }

    // The search by a walk of the items (`walked` tells the walks made
    // after it): the key of an item is computed only where its stripped
    // length is the name's. A long item ends the walk: the keys are settled
    // and searched. Inlined: it is the search of the usual explicit
    // allow-list.
    OSTREL_INLINE int walk_items(const ascii::PackedKey& key, Holds walked) noexcept {
        holds_ = walked;
        const std::size_t length = key.length();
        for (Py_ssize_t i = 0; i < size_; ++i) {
            PyObject* const item = items_[i];
            if (!is_short_str(item)) [[unlikely]] return search_keys(key);
            if (stripped_length(item) == length && short_form(item).key == key) return 1;
        }
        return missed(key);
    }
    int missed(const ascii::PackedKey& key) noexcept {
        missed_ = key;
        has_missed_ = true;
        return 0;
    }

    // Whether items[0, size) (those of an exact list or tuple) are all exact
    // str: then they are the items to walk. Inlined, as the next: the usual
    // explicit allow-list's building.
    OSTREL_INLINE bool take_items(PyObject* const* items, Py_ssize_t size) noexcept {
        if (!all_exact_str(items, size)) return false;
        holds_ = Holds::unwalked;
        items_ = items;
        size_ = size;
        return true;
    }
    // Whether items[0, size) are all exact str: the few past a multiple of
    // four first, then four to a step.
    OSTREL_INLINE static bool all_exact_str(PyObject* const* items, Py_ssize_t size) noexcept {
        const auto is_str = [items](Py_ssize_t i) noexcept { return PyUnicode_CheckExact(items[i]); };
        Py_ssize_t i = 0;
        switch (size & 3) {
            case 3:
                if (!is_str(i++)) return false;
                [[fallthrough]];
            case 2:
                if (!is_str(i++)) return false;
                [[fallthrough]];
            case 1:
                if (!is_str(i++)) return false;
                [[fallthrough]];
            default:
                break;
        }
        for (; i < size; i += 4)
            if (!is_str(i) || !is_str(i + 1) || !is_str(i + 2) || !is_str(i + 3)) return false;
        return true;
    }
    // An exact set or frozenset: whether its items are all exact str, which
    // are then gathered in its table's order, its iterator's (when there is
    // memory for them; else the set road). Inlined: a small set is checked
    // in a few instructions a slot.
    OSTREL_INLINE bool take_set(PyObject* set) noexcept {
        const Py_ssize_t size = PySet_GET_SIZE(set);
        PyObject** items = gathered_;
        if (size > static_cast<Py_ssize_t>(KeyBlock::inline_capacity)) [[unlikely]] {
            items = gather_block(size);
            if (items == nullptr) return false;
            items_ = items;
            owns_items_ = true;
        }
        const SetTable table = set_table(set);
        const setentry* const end = table.slots + table.slot_count;
        PyObject** out = items;
        PyObject** const full = items + size;
        const auto visit = [&out](const setentry& slot) noexcept {
            PyObject* const key = slot.key;
            if (key == nullptr) return true;
            if (PyUnicode_CheckExact(key)) [[likely]] {
                *out++ = key;
                return true;
            }
            return !holds_item(slot);
        };
        // Four slots at a time (the table has a power of two, at least
        // eight), until the set's items are all found: gather_slack is the
        // room for the others of the four, never used.
        for (const setentry* slots = table.slots; out < full; slots += 4) {
            if (slots == end) return false;  // (never: the set holds `size` items)
            if (!visit(slots[0]) || !visit(slots[1]) || !visit(slots[2]) || !visit(slots[3])) return false;
        }
        if (out != full) return false;  // (never)
        holds_ = Holds::unwalked;
        items_ = items;
        size_ = size;
        return true;
    }
    // Room for `size` items and gather_slack in a block of their own, or
    // null (no exception set) when there is no memory for it. Out of line:
    // only a large set needs it.
    OSTREL_OUT_OF_LINE static PyObject** gather_block(Py_ssize_t size) noexcept;
    // Out of line, apart from the roads of the keys.
    OSTREL_OUT_OF_LINE int build_set(PyObject* allowed, CallerCodeGate& gate) noexcept;
    int settle_items() noexcept;
    int add_item(PyObject* item) noexcept;
    int add_form_of_long_item(PyObject* item) noexcept;
    int search(const ascii::PackedKey& key) noexcept;
    int search_keys(const ascii::PackedKey& key) noexcept;
    int contains_otherwise(PyObject* name) noexcept;
    // The clause, or with `requested` the whole message.
    NewRef refusal_text(PyObject* requested) noexcept;
    int add_to_set(PyObject* item) noexcept;
    int make_set() noexcept;

    Holds holds_ = Holds::set;
    // Whether items_ is a block of the names' own (a large set's items
    // gathered), freed with them.
    bool owns_items_ = false;
    // The last key that a search did not find, when one did not.
    bool has_missed_ = false;
    ascii::PackedKey missed_;
    // The items to walk, borrowed from `allowed` (good until the keys are
    // settled): those of an exact list or tuple, or those of a set gathered
    // in its table's order, into gathered_ or a block of their own.
    PyObject* const* items_;
    Py_ssize_t size_;
    // The room past the items that the gathering may write to (its last
    // steps are of four slots).
    static constexpr Py_ssize_t gather_slack = 3;
    PyObject* gathered_[KeyBlock::inline_capacity + gather_slack];

    // What the keys or the set need, made when first needed.
    struct Settled {
        Settled() noexcept {}  // user-provided: the inline keys stay uninitialised
        // The entries in walk order: each a key, or the mark of a kept str.
        KeyBlock keys;
        // The forms that do not pack, which key entries refer to by index.
        RefBlock kept_strs;
        KeyIndex index;
        bool index_failed = false;  // no memory for the index: one by one
        Ref set;
    };
    std::optional<Settled> settled_;
};

}  // namespace ostrel
