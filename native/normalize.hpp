// Normalising: the canonical names that a family gives, the holders that
// collect them, and the walk of a family that fills one.
#pragma once

#include "ascii_text.hpp"
#include "caller_code.hpp"
#include "canonical_form.hpp"
#include "compat.hpp"
#include "default_names.hpp"
#include "inline.hpp"
#include "ref.hpp"
#include "state.hpp"
#include "walk.hpp"

#include <cstring>

namespace ostrel {

// A canonical name: its str, its key when it is an exact str that packs
// (ascii::no_key otherwise), and whether it is known to be an exact str with
// a default name's text (then it is in the default allow-list's set).
struct CanonicalName {
    Ref name;
    ascii::PackedKey key = ascii::no_key;
    bool has_default_text = false;
};

// A name of a holder as the membership test reads it: `name` is borrowed
// from the holder, good until the holder changes.
struct NameEntry {
    PyObject* name;
    ascii::PackedKey key;
    bool has_default_text;
};

// The str of `form`, the canonical form of the short text `text`, as a
// family's name: the default name's own object when the form is a default
// name's text (then `*has_default_text` is set), else the text itself when it
// is its own form, else the one the form cache keeps. The default index is
// probed first: the usual name is a default name, however it is spelled. A
// new reference, or null with an exception set.
OSTREL_INLINE NewRef family_name_of(PyObject* text, const ShortForm& form,
                                    bool* has_default_text) noexcept {
    if (PyObject* const name = default_name_with_key(runtime.default_names, form.key)) {
        *has_default_text = true;
        return new_reference(name);
    }
    if (form.is_own) return new_reference(text);
    FormCache::Slot& slot = runtime.form_cache.slot_for(form.key);
    if (slot.form != nullptr && slot.key == form.key) return new_reference(slot.form);
    return new_cached_form(slot, form.key);
}

// The canonical name of the short text `item`, whose form is `form`.
OSTREL_INLINE CanonicalName short_canonical_name(PyObject* item, const ShortForm& form) noexcept {
    CanonicalName canonical;
    canonical.key = form.key;
    canonical.name = family_name_of(item, form, &canonical.has_default_text);
    return canonical;
}

// The canonical name of `item`; its name is null with an exception set on
// failure. Inlined into each road: a short text needs a few instructions.
OSTREL_INLINE CanonicalName canonical_name(PyObject* item) noexcept {
    if (is_short_text(item)) return short_canonical_name(item, short_form(item));
    CanonicalName canonical;
    if (has_short_form(item)) {
        canonical.key = key_of_short_form(item);
        canonical.name = str_of_key(canonical.key, &canonical.has_default_text);
    } else {
        canonical.name = canonical_form(item, &canonical.has_default_text);
        if (canonical.name && PyUnicode_CheckExact(canonical.name.get()))
            canonical.key = key_of_text(canonical.name.get());
    }
    return canonical;
}

// The entry of the canonical name `name` whose key is not known yet.
inline NameEntry entry_of(PyObject* name) noexcept {
    return {name, PyUnicode_CheckExact(name) ? key_of_text(name) : ascii::no_key, false};
}

// The holders of a call's canonical names. Each gives the names' count (read
// again before every step of a check), an entry by index, whether it keeps
// its names whatever caller code runs, whether every name is known to have a
// default name's text, and the names as a new tuple, to which they are given
// over.

// How many names a normalisation keeps in its own frame before it allocates.
constexpr Py_ssize_t names_kept_inline = 16;

// The names that a normalisation collects, in order, each owned. A few are
// kept in the object itself, more in a block that grows. Only the names are
// kept: the membership tests compute again the keys they need (none when
// every name is known to have a default name's text).
class NormalizedNames {
public:
    static constexpr bool keeps_its_names = true;

    NormalizedNames() noexcept = default;
    NormalizedNames(const NormalizedNames&) = delete;
    NormalizedNames& operator=(const NormalizedNames&) = delete;
    ~NormalizedNames() {
        for (Py_ssize_t i = 0; i < count_; ++i) Py_DECREF(names_[i]);
        if (names_ != inline_names_) PyMem_Free(names_);
    }

    Py_ssize_t count() const noexcept { return count_; }
    NameEntry entry(Py_ssize_t i) const noexcept { return entry_of(names_[i]); }
    bool all_default_texts() const noexcept { return default_text_count_ == count_; }
    // Whether every name is an exact str, whose membership test runs no
    // caller code: then no code can see that the names are in no list.
    bool all_exact_str() const noexcept { return all_exact_str_; }

    // The canonical form of `item`, added. Returns 0, or -1 with an
    // exception set.
    OSTREL_INLINE int add_canonical_form(PyObject* item) noexcept {
        return add(canonical_name(item));
    }
    // Room for `more` names after those added. Returns 0, or -1 with an
    // exception set.
    int reserve(Py_ssize_t more) noexcept {
        return more <= capacity_ - count_ ? 0 : grow(more);
    }
    // The default names names[0, count) (borrowed), added where reserve()
    // made room.
    void add_default_names(PyObject* const* names, Py_ssize_t count) noexcept {
        for (Py_ssize_t i = 0; i < count; ++i) names_[count_++] = new_reference(names[i]).release();
        default_text_count_ += count;
    }
    // The canonical forms of items[from, size) that are short texts, added
    // where reserve() made room, None skipped, up to the first other item:
    // returns its index (`size` if none), or -1 with an exception set. The
    // loop keeps the count in a register: no code runs, and nothing but this
    // loop changes the names.
    OSTREL_INLINE Py_ssize_t add_short_texts(PyObject* const* items, Py_ssize_t from,
                                             Py_ssize_t size) noexcept {
        Name* out = names_ + count_;
        Py_ssize_t default_texts = 0;
        Py_ssize_t i = from;
        for (; i < size; ++i) {
            PyObject* const item = items[i];
            if (item == Py_None) continue;
            if (!is_short_text(item)) [[unlikely]] break;
            bool has_default_text = false;
            PyObject* const name = family_name_of(item, short_form(item), &has_default_text).release();
            if (name == nullptr) {
                i = -1;
                break;
            }
            default_texts += has_default_text;
            *out++ = name;
        }
        count_ = out - names_;
        default_text_count_ += default_texts;
        return i;
    }

    // The canonical forms of the members of `set` (read from its table, in
    // the order of its iterator, which walks the table the same way) that
    // are short texts, added where reserve() made room for them all, None
    // skipped, up to the first other member: returns 1 when every member was
    // read, 0 at another member, -1 with an exception set. No code runs, so
    // the set keeps its members throughout, and the walk ends at the last.
    OSTREL_INLINE int add_set_short_texts(PyObject* set) noexcept {
        const setentry* slot = set_table(set).slots;
        Name* out = names_ + count_;
        Py_ssize_t default_texts = 0;
        int all_read = 1;
        for (Py_ssize_t left = PySet_GET_SIZE(set); left > 0; ++slot) {
            if (!holds_item(*slot)) continue;
            --left;
            PyObject* const member = slot->key;
            if (!is_short_text(member)) [[unlikely]] {
                if (member == Py_None) continue;  // tested here: no short text is None
                all_read = 0;
                break;
            }
            bool has_default_text = false;
            PyObject* const name = family_name_of(member, short_form(member), &has_default_text).release();
            if (name == nullptr) {
                all_read = -1;
                break;
            }
            default_texts += has_default_text;
            *out++ = name;
        }
        count_ = out - names_;
        default_text_count_ += default_texts;
        return all_read;
    }

    // Drops the names added (exact str only: their release runs no code).
    void clear() noexcept {
        while (count_ > 0) Py_DECREF(names_[--count_]);
        default_text_count_ = 0;
        all_exact_str_ = true;
    }

    // The names as a new list or tuple, to which they are given over.
    NewRef to_list() noexcept {
        Ref list = NewRef::steal(PyList_New(count_));
        if (!list) return nullptr;
        for (Py_ssize_t i = 0; i < count_; ++i) PyList_SET_ITEM(list.get(), i, names_[i]);
        count_ = 0;
        return list.take();
    }
    NewRef to_tuple() noexcept {
        const Py_ssize_t count = count_;
        PyObject* const tuple = PyTuple_New(count);
        if (tuple == nullptr) return nullptr;
        // The references move as they are: a few one by one, more copied a
        // block of at most 1 KiB at a time (the C library copies longer
        // blocks with a string instruction, which steps a byte at a time
        // under instruction counts).
        constexpr Py_ssize_t block = 1024 / sizeof(Name);
        PyObject** const out = reinterpret_cast<PyTupleObject*>(tuple)->ob_item;
        if (count <= inline_capacity) {
            for (Py_ssize_t i = 0; i < count; ++i) PyTuple_SET_ITEM(tuple, i, names_[i]);
        } else {
            for (Py_ssize_t i = 0; i < count; i += block) {
                const Py_ssize_t n = count - i < block ? count - i : block;
                std::memcpy(out + i, names_ + i, sizeof(Name) * static_cast<std::size_t>(n));
            }
        }
        count_ = 0;
        return NewRef::steal(tuple);
    }

private:
    using Name = PyObject*;
    static constexpr Py_ssize_t inline_capacity = names_kept_inline;

    OSTREL_INLINE int add(CanonicalName&& canonical) noexcept {
        if (!canonical.name) return -1;
        if (count_ == capacity_ && grow(1) < 0) return -1;
        if (!PyUnicode_CheckExact(canonical.name.get())) [[unlikely]] all_exact_str_ = false;
        default_text_count_ += canonical.has_default_text;
        names_[count_++] = canonical.name.take().release();
        return 0;
    }

    // Room for `more` names after those added, and at least twice the room
    // there was (no more than a block can hold). Out of line: most families
    // fit the inline room.
    OSTREL_OUT_OF_LINE int grow(Py_ssize_t more) noexcept {
        constexpr Py_ssize_t most = PY_SSIZE_T_MAX / static_cast<Py_ssize_t>(sizeof(Name));
        if (more > most - count_) {
            PyErr_NoMemory();
            return -1;
        }
        const Py_ssize_t needed = count_ + more;
        const Py_ssize_t doubled = capacity_ < most / 2 ? capacity_ * 2 : most;
        const Py_ssize_t capacity = needed > doubled ? needed : doubled;
        void* block = names_ == inline_names_
                          ? PyMem_Malloc(sizeof(Name) * static_cast<std::size_t>(capacity))
                          : PyMem_Realloc(names_, sizeof(Name) * static_cast<std::size_t>(capacity));
        if (block == nullptr) {
            PyErr_NoMemory();
            return -1;
        }
        if (names_ == inline_names_)
            std::memcpy(block, inline_names_, sizeof inline_names_);
        names_ = static_cast<Name*>(block);
        capacity_ = capacity;
        return 0;
    }

    Name inline_names_[inline_capacity];
    Name* names_ = inline_names_;
    Py_ssize_t count_ = 0;
    Py_ssize_t capacity_ = inline_capacity;
    Py_ssize_t default_text_count_ = 0;
    bool all_exact_str_ = true;
};

// The one name of a family that is no collection: the normaliser's list of
// one, which no code can see, is not made.
class SingleName {
public:
    static constexpr bool keeps_its_names = true;

    explicit SingleName(CanonicalName&& canonical) noexcept : canonical_(static_cast<CanonicalName&&>(canonical)) {}
    SingleName(const SingleName&) = delete;
    SingleName& operator=(const SingleName&) = delete;

    // Whether the name was made (else an exception is set).
    bool made() const noexcept { return static_cast<bool>(canonical_.name); }
    Py_ssize_t count() const noexcept { return 1; }
    NameEntry entry(Py_ssize_t) const noexcept {
        return {canonical_.name.get(), canonical_.key, canonical_.has_default_text};
    }
    bool all_default_texts() const noexcept { return canonical_.has_default_text; }
    OSTREL_INLINE NewRef to_tuple() noexcept {
        PyObject* const tuple = PyTuple_New(1);
        if (tuple == nullptr) return nullptr;
        PyTuple_SET_ITEM(tuple, 0, canonical_.name.take().release());
        return NewRef::steal(tuple);
    }

private:
    CanonicalName canonical_;
};

// The names in a list: the one a rebound normaliser gave, or the names of a
// normalisation when some are not exact str. Caller code can find the list
// (through the collector) and change it, so it keeps nothing.
class NamesList {
public:
    static constexpr bool keeps_its_names = false;

    explicit NamesList(NewRef list) noexcept : list_(list) {}
    NamesList(const NamesList&) = delete;
    NamesList& operator=(const NamesList&) = delete;

    bool made() const noexcept { return static_cast<bool>(list_); }
    Py_ssize_t count() const noexcept { return PyList_GET_SIZE(list_.get()); }
    NameEntry entry(Py_ssize_t i) const noexcept { return entry_of(PyList_GET_ITEM(list_.get(), i)); }
    bool all_default_texts() const noexcept { return false; }
    NewRef to_tuple() noexcept { return tuple_from_list(list_.get()); }

private:
    Ref list_;
};

// Whether a family is a list or a tuple (or a subclass's instance) whose
// iterator is the list's or the tuple's own: then iterating it reads its items
// by index, the length read again at every step, as the walk by index does.
inline bool is_indexed_list(PyObject* family) noexcept {
    return PyList_CheckExact(family) ||
           (PyList_Check(family) && Py_TYPE(family)->tp_iter == PyList_Type.tp_iter);
}
inline bool is_indexed_tuple(PyObject* family) noexcept {
    return PyTuple_CheckExact(family) ||
           (PyTuple_Check(family) && Py_TYPE(family)->tp_iter == PyTuple_Type.tp_iter);
}
// Whether a family that is a collection (is_family_collection) and no list
// or tuple is a set (or a subclass's instance) whose iterator is the set's
// own, which reads the set's table in order.
inline bool is_iterated_set(PyObject* collection) noexcept {
    return Py_TYPE(collection)->tp_iter == PySet_Type.tp_iter;
}

// A family given as a list, tuple or set (or a subclass) is walked; anything
// else is one name.
inline bool is_family_collection(PyObject* family) noexcept {
    if (PyList_Check(family) || PyTuple_Check(family)) return true;
    if (PyUnicode_CheckExact(family)) return false;  // the usual single name
    PyTypeObject* type = Py_TYPE(family);
    return type == &PySet_Type || PyType_IsSubtype(type, &PySet_Type);
}

// The canonical forms of the family's items into `names`, asking `gate`
// before the first value whose canonical form may run code. The items of an
// exact list or tuple are read by index, the length read again before every
// step: None, short texts and other exact str run none, so a family of those
// asks nothing. A list or tuple is read from its item `from` on (the names of
// the items before it are in `names` already). Returns 0, or -1 with an
// exception set. Inlined into each
// road, whose usual family is a list of short texts.
OSTREL_INLINE int normalize_family(PyObject* family, NormalizedNames& names,
                                   CallerCodeGate& gate, Py_ssize_t from = 0) noexcept {
    if (family == Py_None) return 0;
    const bool is_list = is_indexed_list(family);
    if (is_list || is_indexed_tuple(family)) {
        // The items and their number change only when code runs: read again
        // after any item but a short text or None.
        PyObject* const* items = is_list ? list_items(family) : tuple_items(family);
        Py_ssize_t size = Py_SIZE(family);
        if (from < size && names.reserve(size - from) < 0) return -1;
        for (Py_ssize_t i = from; i < size; ++i) {
            i = names.add_short_texts(items, i, size);
            if (i < 0) return -1;
            if (i == size) break;
            PyObject* const item = items[i];
            if (!is_inert_value(item)) {
                const Ref held = new_reference(item);  // its canonical form may run code
                if (!gate.before_caller_code()) return -1;
                if (names.add_canonical_form(held.get()) < 0) return -1;
            } else if (names.add_canonical_form(item) < 0) {
                return -1;
            }
            items = is_list ? list_items(family) : tuple_items(family);
            size = Py_SIZE(family);
            if (i + 1 < size && names.reserve(size - i - 1) < 0) return -1;
        }
        return 0;
    }
    const bool exact_set = PySet_CheckExact(family);
    const bool collection = exact_set || is_family_collection(family);
    if (exact_set || (collection && is_iterated_set(family))) {
        // Short texts (and None) are read from the set's table: their forms
        // run no code, so the set stays as it is. At the first other member
        // the names read so far (exact str, whose release runs no code) are
        // dropped, and the set is walked through its iterator.
        if (names.reserve(PySet_GET_SIZE(family)) < 0) return -1;
        const int all_read = names.add_set_short_texts(family);
        if (all_read != 0) return all_read < 0 ? -1 : 0;
        names.clear();
    }
    if (!is_inert_value(family) && !gate.before_caller_code()) return -1;
    if (!collection) return names.add_canonical_form(family);
    const Ref items = new_reference(family);  // held: the walk may drop other references
    return walk_collection(items.get(), [&](PyObject* item) noexcept {
        return item == Py_None ? 0 : names.add_canonical_form(item);
    });
}

}  // namespace ostrel
