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
// remembered; a set is first probed for the name itself, in the slot its
// hash leads to); the keys of all items are computed once (settled) when a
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
            if (holds_ == Holds::unwalked && has_key) {
                if (from_set_ && in_first_slot(name, key)) return 1;
                return walk_items(key, Holds::walked_once);
            }
            if (holds_ >= Holds::keys && has_key) {
                // A name searched again (a refused one is) has its answer.
                if (has_missed_ && key == missed_) return 0;
                return search(name, key);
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
    // The characters of the short text `item`: those of a compact ASCII
    // str, which follow its header.
    static const unsigned char* short_str_data(PyObject* item) noexcept {
        return reinterpret_cast<const unsigned char*>(reinterpret_cast<PyASCIIObject*>(item) + 1);
    }
    // Whether the canonical form of the short text `item` has the key `key`,
    // whose length is `length`: the item's key is computed only where its
    // length is that, and lowered inline where it has no blank at either end
    // (a blank's strip is out of line). Inlined: the walk's step.
    OSTREL_INLINE static bool has_form_key(PyObject* item, const ascii::PackedKey& key,
                                           std::size_t length) noexcept {
        const unsigned char* const data = short_str_data(item);
        const std::size_t n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(item));
        if (ascii::is_space(data[0]) || ascii::is_space(data[n - 1])) [[unlikely]]
            return stripped_has_form_key(item, key, length);
        if (n != length) return false;
        const ascii::PackedKey text = ascii::load_key(data, n);
        // As ascii::canonical_key lowers an unstripped text; the high word of
        // a key of up to eight characters holds nothing but their number.
        return ascii::lowered(text.lo) == key.lo &&
               (n <= ascii::word_size || ascii::lowered(text.hi) == key.hi);
    }
    // The key of the canonical form of the short text `item`, lowered
    // inline where it has no blank at either end. Inlined: the step of the
    // keys' settling.
    OSTREL_INLINE static ascii::PackedKey form_key(PyObject* item) noexcept {
        const unsigned char* const data = short_str_data(item);
        const std::size_t n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(item));
        if (ascii::is_space(data[0]) || ascii::is_space(data[n - 1])) [[unlikely]] return short_form(item).key;
        const ascii::PackedKey text = ascii::load_key(data, n);
        return {ascii::lowered(text.lo), n > ascii::word_size ? ascii::lowered(text.hi) : text.hi};
    }
    // As has_form_key, for a short text with a blank at either end.
    static bool stripped_has_form_key(PyObject* item, const ascii::PackedKey& key,
                                      std::size_t length) noexcept;

    // Whether the exact str `name`, whose key is `key`, is an item of the
    // set that the items were gathered from, found in the slot that its hash
    // leads to first: its own object, or a short text of its hash and key
    // (an item equal to a form that packs is its own form, so in the allowed
    // set). Elsewhere, the walk answers. No code runs: the set is as it was
    // gathered (no caller code has run since), its items all exact str.
    // Inlined: it answers a set's usual search in one probe.
    OSTREL_INLINE bool in_first_slot(PyObject* name, const ascii::PackedKey& key) const noexcept {
        const Py_hash_t hash = reinterpret_cast<PyASCIIObject*>(name)->hash;
        const SetTable table = set_table(gathered_from_);
        const setentry& slot =
            table.slots[static_cast<std::size_t>(hash) & static_cast<std::size_t>(table.slot_count - 1)];
        if (slot.key == name) return true;
        // (An empty slot's hash may be any; a dummy's is -1, no str's.)
        if (hash == -1 || slot.hash != hash || slot.key == nullptr || !is_short_str(slot.key)) return false;
        return ascii::load_key(short_str_data(slot.key),
                               static_cast<std::size_t>(PyUnicode_GET_LENGTH(slot.key))) == key;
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
            if (has_form_key(item, key, length)) return 1;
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
        from_set_ = true;
        gathered_from_ = set;
        items_ = items;
        size_ = size;
        return true;
    }
    // Room for `size` items and gather_slack in a block of their own, kept
    // with what the keys need (and freed with it), or null (no exception
    // set) when there is no memory for it. Out of line: only a large set
    // needs it.
    OSTREL_OUT_OF_LINE PyObject** gather_block(Py_ssize_t size) noexcept;
    // Out of line, apart from the roads of the keys.
    OSTREL_OUT_OF_LINE int build_set(PyObject* allowed, CallerCodeGate& gate) noexcept;
    int settle_items() noexcept;
    int add_item(PyObject* item) noexcept;
    int add_form_of_long_item(PyObject* item) noexcept;
    int search(PyObject* name, const ascii::PackedKey& key) noexcept;
    int search_keys(const ascii::PackedKey& key) noexcept;
    int contains_otherwise(PyObject* name) noexcept;
    // The clause, or with `requested` the whole message.
    NewRef refusal_text(PyObject* requested) noexcept;
    int add_to_set(PyObject* item) noexcept;
    int make_set() noexcept;

    Holds holds_ = Holds::set;
    // The last key that a search did not find, when one did not.
    bool has_missed_ = false;
    // Whether the items were gathered from a set (or frozenset), then
    // gathered_from_: that set, borrowed as the items are.
    bool from_set_ = false;
    ascii::PackedKey missed_;
    // The items to walk, borrowed from `allowed` (good until the keys are
    // settled): those of an exact list or tuple, or those of a set gathered
    // in its table's order, into gathered_ or a block of their own (in
    // settled_, so that the names' release tests one thing).
    PyObject* const* items_;
    Py_ssize_t size_;
    PyObject* gathered_from_;
    // The room past the items that the gathering may write to (its last
    // steps are of four slots).
    static constexpr Py_ssize_t gather_slack = 3;
    PyObject* gathered_[KeyBlock::inline_capacity + gather_slack];

    // What the keys or the set need, made when first needed.
    struct Settled {
        Settled() noexcept {}  // user-provided: the inline keys stay uninitialised
        Settled(const Settled&) = delete;
        Settled& operator=(const Settled&) = delete;
        ~Settled() {
            if (gathered_block != nullptr) PyMem_Free(gathered_block);
        }
        // The block a large set's items are gathered into.
        PyObject** gathered_block = nullptr;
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
