#include "allowed_names.hpp"

#include "canonical_form.hpp"
#include "compat.hpp"
#include "default_names.hpp"
#include "key_table.hpp"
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

PyObject** AllowedNames::gather_block(Py_ssize_t size) noexcept {
    if (size > PY_SSIZE_T_MAX / static_cast<Py_ssize_t>(sizeof(PyObject*)) - gather_slack) return nullptr;
    PyObject** const block = static_cast<PyObject**>(
        PyMem_Malloc(static_cast<std::size_t>(size + gather_slack) * sizeof(PyObject*)));
    if (block == nullptr) return nullptr;
    settled_.emplace();
    settled_->gathered_block = block;
    return block;
}

bool AllowedNames::stripped_has_form_key(PyObject* item, const ascii::PackedKey& key,
                                         std::size_t length) noexcept {
    const unsigned char* const data = short_str_data(item);
    std::size_t start = 0, end = static_cast<std::size_t>(PyUnicode_GET_LENGTH(item));
    while (start < end && ascii::is_space(data[start])) ++start;
    while (end > start && ascii::is_space(data[end - 1])) --end;
    return end - start == length && short_form(item).key == key;
}

// The canonical form of an exact str that is not a short text (it runs no
// caller code), kept as its key or as the str.
int AllowedNames::add_form_of_long_item(PyObject* item) noexcept {
    Ref form = canonical_form(item);  // an exact str's form is an exact str
    if (!form) return -1;
    const ascii::PackedKey key = key_of_text(form.get());
    if (key != ascii::no_key) {
        settled_->keys.push_reserved(key);
        return 0;
    }
    settled_->keys.push_reserved({static_cast<ascii::Word>(settled_->kept_strs.size()), kept_str_mark});
    return settled_->kept_strs.push(form.take()) ? 0 : -1;
}

// Inlined into the loop that settles the items.
OSTREL_INLINE int AllowedNames::add_item(PyObject* item) noexcept {
    if (is_short_str(item)) [[likely]] {
        settled_->keys.push_reserved(form_key(item));
        return 0;
    }
    return add_form_of_long_item(item);
}

int AllowedNames::settle_items() noexcept {
    if (!settled_) settled_.emplace();
    Settled& settled = *settled_;
    if (!settled.keys.reserve(static_cast<std::size_t>(size_))) return -1;
    for (Py_ssize_t i = 0; i < size_; ++i) {
        if (add_item(items_[i]) < 0) {
            // Settled again from the start, if asked again.
            settled.keys.clear();
            settled.kept_strs.clear();  // exact str, whose release runs no caller code
            return -1;
        }
    }
    holds_ = Holds::keys;
    return 0;
}

// A search but the first (of a name not just missed): a second one probes a
// set and walks the items again; more are searched in the keys.
int AllowedNames::search(PyObject* name, const ascii::PackedKey& key) noexcept {
    if (holds_ == Holds::walked_once) {
        if (from_set_ && in_first_slot(name, key)) return 1;
        return walk_items(key, Holds::walked_twice);
    }
    return search_keys(key);
}

int AllowedNames::search_keys(const ascii::PackedKey& key) noexcept {
    if (settle() < 0) return -1;
    Settled& settled = *settled_;
    const std::size_t count = settled.keys.size();
    if (count > searched_one_by_one && !settled.index_failed) {
        if (settled.index.made() || settled.index.make(settled.keys.data(), count)) {
            return settled.index.contains(key) ? 1 : missed(key);
        }
        settled.index_failed = true;
    }
    for (std::size_t i = 0; i < count; ++i)
        if (settled.keys[i] == key) return 1;
    return missed(key);
}

int AllowedNames::add_to_set(PyObject* item) noexcept {
    Ref form = canonical_form(item);
    if (!form) return -1;
    return PySet_Add(settled_->set.get(), form.get());
}

// From the keys to the set, in walk order.
int AllowedNames::make_set() noexcept {
    if (settle() < 0) return -1;
    Settled& settled = *settled_;
    settled.set = NewRef::steal(PySet_New(nullptr));
    if (!settled.set) return -1;
    holds_ = Holds::set;
    for (std::size_t i = 0; i < settled.keys.size(); ++i) {
        const ascii::PackedKey& entry = settled.keys[i];
        Ref form = is_kept_str(entry) ? new_reference(settled.kept_strs[static_cast<std::size_t>(entry.lo)])
                                      : str_of_key(entry);
        if (!form || PySet_Add(settled.set.get(), form.get()) < 0) return -1;
    }
    settled.keys.clear();
    settled.kept_strs.clear();
    return 0;
}

// An `allowed` that is not an exact list, tuple, set or frozenset of exact
// str: the set, built at once.
int AllowedNames::build_set(PyObject* allowed, CallerCodeGate& gate) noexcept {
    holds_ = Holds::set;
    if (!gate.before_caller_code()) return -1;
    settled_.emplace();
    settled_->set = NewRef::steal(PySet_New(nullptr));
    if (!settled_->set) return -1;
    const bool is_list = PyList_CheckExact(allowed);
    if (is_list || PyTuple_CheckExact(allowed)) {
        // Walked by index, the length read again before every step, each
        // item held while its form may run code.
        for (Py_ssize_t i = 0; i < (is_list ? PyList_GET_SIZE(allowed) : PyTuple_GET_SIZE(allowed)); ++i) {
            const Ref held = new_reference(is_list ? PyList_GET_ITEM(allowed, i) : PyTuple_GET_ITEM(allowed, i));
            if (add_to_set(held.get()) < 0) return -1;
        }
        return 0;
    }
    return walk_collection(allowed, [&](PyObject* item) noexcept { return add_to_set(item); });
}

int AllowedNames::contains_otherwise(PyObject* name) noexcept {
    const bool exact = PyUnicode_CheckExact(name);
    if (holds_ >= Holds::keys) {
        if (exact) {
            // (A name that packs was searched by contains.) A form that
            // does not pack equals no packed one.
            if (settle() < 0) return -1;
            const RefBlock& kept = settled_->kept_strs;
            for (std::size_t i = 0; i < kept.size(); ++i)
                if (same_exact_text(kept[i], name)) return 1;
            return 0;
        }
        if (make_set() < 0) return -1;
    }
    PyObject* const set = settled_->set.get();
    // Agrees with the `in` operator, which differs only for a set name
    // (looked up as the equal frozenset).
    return exact ? PySet_Contains(set, name) : PySequence_Contains(set, name);
}

NewRef AllowedNames::allowed_clause() noexcept { return refusal_text(nullptr); }

NewRef AllowedNames::refusal_message(PyObject* requested) noexcept { return refusal_text(requested); }

NewRef AllowedNames::refusal_text(PyObject* requested) noexcept {
    if (settle() < 0) return nullptr;
    if (holds_ == Holds::keys && settled_->kept_strs.size() == 0) {
        // The same text as the set's members sorted and joined: each form
        // once, in code-point order.
        const KeyBlock& keys = settled_->keys;
        const std::size_t count = keys.size();
        ascii::PackedKey inline_work[2 * KeyBlock::inline_capacity];
        ascii::PackedKey* work = inline_work;
        if (count > KeyBlock::inline_capacity) {
            work = static_cast<ascii::PackedKey*>(
                count > PY_SSIZE_T_MAX / (2 * sizeof(ascii::PackedKey))
                    ? nullptr
                    : PyMem_Malloc(2 * count * sizeof(ascii::PackedKey)));
            if (work == nullptr) {
                PyErr_NoMemory();
                return nullptr;
            }
        }
        const SortedKeys sorted = sort_unique_keys(keys.data(), count, work);
        NewRef text = allowed_clause_of_keys(sorted.keys, sorted.count, requested);
        if (work != inline_work) PyMem_Free(work);
        return text;
    }
    if (holds_ == Holds::keys && make_set() < 0) return nullptr;
    // The allowed set's members, as a list, sorted and joined.
    Ref listed = NewRef::steal(PySequence_List(settled_->set.get()));
    if (!listed) return nullptr;
    Ref allowed_text = sorted_joined(listed.get());
    if (!allowed_text) return nullptr;
    Ref clause = allowed_clause_of_text(allowed_text.get());
    if (!clause || requested == nullptr) return clause.take();
    return ostrel::refusal_message(requested, clause.get());
}

}  // namespace ostrel
