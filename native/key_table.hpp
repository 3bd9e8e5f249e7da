// Packed keys in number, as an explicit allow-list keeps them: a block that
// grows (a few inline, then memory of its own that doubles), the owned str
// beside them, an index over them (open addressing, made once), and their
// sort into code-point order. Nothing here runs caller code: the memory is
// the interpreter's raw allocator's (PyMem), never a container's.
#pragma once

#include "ascii_text.hpp"
#include "inline.hpp"
#include "ref.hpp"

#include <cstddef>

namespace ostrel {

// Whether `entry` holds the key of a text (a length of 0 to 15) rather than
// a mark of another meaning (whose length byte is no length).
constexpr bool is_text_key(const ascii::PackedKey& entry) noexcept {
    return entry.length() <= ascii::PackedKey::capacity;
}

// Keys in order: up to `inline_capacity` inline, more in a block from
// PyMem_Malloc that doubles as it fills. Only the keys in use are ever read,
// so the inline ones stay uninitialised.
class KeyBlock {
public:
    static constexpr std::size_t inline_capacity = 32;

    // User-provided, so that a value-initialised owner does not zero the
    // inline keys.
    KeyBlock() noexcept {}
    KeyBlock(const KeyBlock&) = delete;
    KeyBlock& operator=(const KeyBlock&) = delete;
    ~KeyBlock() {
        if (keys_ != inline_keys_) PyMem_Free(keys_);
    }

    std::size_t size() const noexcept { return size_; }
    const ascii::PackedKey* data() const noexcept { return keys_; }
    const ascii::PackedKey& operator[](std::size_t index) const noexcept { return keys_[index]; }

    // Room for `count` keys in all. False with MemoryError set.
    bool reserve(std::size_t count) noexcept { return count <= capacity_ || grow(count); }
    // Appends `key`; there must be room (reserve).
    void push_reserved(const ascii::PackedKey& key) noexcept { keys_[size_++] = key; }
    // Appends `key`, growing as needed. False with MemoryError set.
    bool push(const ascii::PackedKey& key) noexcept {
        if (size_ == capacity_ && !grow(size_ + 1)) return false;
        keys_[size_++] = key;
        return true;
    }
    void clear() noexcept { size_ = 0; }

private:
    bool grow(std::size_t count) noexcept;

    ascii::PackedKey* keys_ = inline_keys_;
    std::size_t size_ = 0;
    std::size_t capacity_ = inline_capacity;
    ascii::PackedKey inline_keys_[inline_capacity];
};

// Strong references in order, in a block from PyMem_Malloc that doubles as
// it fills; released together.
class RefBlock {
public:
    RefBlock() noexcept = default;
    RefBlock(const RefBlock&) = delete;
    RefBlock& operator=(const RefBlock&) = delete;
    ~RefBlock() { clear(); }

    std::size_t size() const noexcept { return size_; }
    // Borrowed from the block, which holds it until clear().
    PyObject* operator[](std::size_t index) const noexcept { return objects_[index]; }
    // Takes over `reference` (not null). False with MemoryError set, the
    // reference released.
    bool push(NewRef reference) noexcept;
    // Releases every reference (the caller's to judge whether that may run
    // caller code) and the block.
    void clear() noexcept {
        if (objects_ != nullptr) release();
    }

private:
    void release() noexcept;

    PyObject** objects_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// The text keys among some entries, for finding one in a probe or a few:
// open addressing over a table of at least twice as many slots as keys, a
// free slot marked ascii::no_key (which no text key equals).
class KeyIndex {
public:
    KeyIndex() noexcept = default;
    KeyIndex(const KeyIndex&) = delete;
    KeyIndex& operator=(const KeyIndex&) = delete;
    ~KeyIndex() {
        if (slots_ != nullptr) PyMem_Free(slots_);
    }

    bool made() const noexcept { return slots_ != nullptr; }
    // Indexes the text keys of entries[0, count) (other entries are left
    // out). False when the table's memory cannot be had: no exception is
    // set, as the entries can still be searched one by one.
    bool make(const ascii::PackedKey* entries, std::size_t count) noexcept;

    // Whether the text key `key` is indexed (made() must hold). Inlined: a
    // probe or a few.
    OSTREL_INLINE bool contains(const ascii::PackedKey& key) const noexcept {
        for (std::size_t slot = slot_of(key);; slot = (slot + 1) & mask_) {
            const ascii::PackedKey& there = slots_[slot];
            if (there == key) return true;
            if (there == ascii::no_key) return false;
        }
    }

private:
    static constexpr ascii::Word multiplier = 0x9E3779B97F4A7C15ull;
    std::size_t slot_of(const ascii::PackedKey& key) const noexcept {
        return static_cast<std::size_t>(((key.lo * multiplier) ^ key.hi) * multiplier >> shift_);
    }

    ascii::PackedKey* slots_ = nullptr;
    // Set by make(), read only once made.
    std::size_t mask_;
    unsigned shift_;
};

// The text keys of entries[0, count) (every entry one), in code-point order
// and each once: sorted in `work`, which has room for 2 * count keys.
// Returns where they are in `work` and how many there are. An O(n log n)
// sort: stretches of 16 sorted by insertion, stretches in order joined into
// runs, and the runs merged in place, the shorter of two set aside (what is
// already in order is not moved: keys nearly sorted cost little).
struct SortedKeys {
    const ascii::PackedKey* keys;
    std::size_t count;
};
SortedKeys sort_unique_keys(const ascii::PackedKey* entries, std::size_t count,
                            ascii::PackedKey* work) noexcept;

}  // namespace ostrel
