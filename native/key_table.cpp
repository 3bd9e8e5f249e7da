#include "key_table.hpp"

#include <cstring>

namespace ostrel {

bool KeyBlock::grow(std::size_t count) noexcept {
    std::size_t capacity = capacity_;
    while (capacity < count) capacity *= 2;
    if (capacity > PY_SSIZE_T_MAX / sizeof(ascii::PackedKey)) {
        PyErr_NoMemory();
        return false;
    }
    ascii::PackedKey* const keys =
        static_cast<ascii::PackedKey*>(PyMem_Malloc(capacity * sizeof(ascii::PackedKey)));
    if (keys == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    std::memcpy(keys, keys_, size_ * sizeof(ascii::PackedKey));
    if (keys_ != inline_keys_) PyMem_Free(keys_);
    keys_ = keys;
    capacity_ = capacity;
    return true;
}

bool RefBlock::push(NewRef reference) noexcept {
    if (size_ == capacity_) {
        const std::size_t capacity = capacity_ == 0 ? 8 : 2 * capacity_;
        PyObject** const objects = capacity > PY_SSIZE_T_MAX / sizeof(PyObject*)
                                       ? nullptr
                                       : static_cast<PyObject**>(PyMem_Realloc(
                                             objects_, capacity * sizeof(PyObject*)));
        if (objects == nullptr) {
            Ref released(reference);
            PyErr_NoMemory();
            return false;
        }
        objects_ = objects;
        capacity_ = capacity;
    }
    objects_[size_++] = reference.release();
    return true;
}

void RefBlock::release() noexcept {
    while (size_ > 0) Py_DECREF(objects_[--size_]);
    PyMem_Free(objects_);
    objects_ = nullptr;
    capacity_ = 0;
}

bool KeyIndex::make(const ascii::PackedKey* entries, std::size_t count) noexcept {
    unsigned bits = 3;
    while ((std::size_t{1} << bits) < 2 * count) ++bits;
    if (bits >= 8 * sizeof(std::size_t) - 5) return false;
    const std::size_t slot_count = std::size_t{1} << bits;
    ascii::PackedKey* const slots =
        static_cast<ascii::PackedKey*>(PyMem_Malloc(slot_count * sizeof(ascii::PackedKey)));
    if (slots == nullptr) return false;
    static_assert(ascii::no_key.lo == ~ascii::Word{0} && ascii::no_key.hi == ~ascii::Word{0},
                  "a free slot is all ones");
    std::memset(slots, 0xFF, slot_count * sizeof(ascii::PackedKey));
    slots_ = slots;
    mask_ = slot_count - 1;
    shift_ = 64 - bits;
    for (std::size_t i = 0; i < count; ++i) {
        const ascii::PackedKey& key = entries[i];
        if (!is_text_key(key)) continue;
        std::size_t slot = slot_of(key);
        while (slots_[slot] != ascii::no_key && slots_[slot] != key) slot = (slot + 1) & mask_;
        slots_[slot] = key;
    }
    return true;
}

namespace {

// A key turned big-endian word by word: the order of the two words, first
// then second, is then the code-point order of the texts (bytes first, then
// the length, which the high word's last byte holds).
ascii::PackedKey flipped(const ascii::PackedKey& key) noexcept {
    return {__builtin_bswap64(key.lo), __builtin_bswap64(key.hi)};
}

bool flipped_before(const ascii::PackedKey& a, const ascii::PackedKey& b) noexcept {
    return a.lo < b.lo || (a.lo == b.lo && a.hi < b.hi);
}

constexpr std::size_t insertion_run = 16;

}  // namespace

SortedKeys sort_unique_keys(const ascii::PackedKey* entries, std::size_t count,
                            ascii::PackedKey* work) noexcept {
    ascii::PackedKey* from = work;
    ascii::PackedKey* to = work + count;
    // Each run sorted by insertion as it is read (and flipped).
    for (std::size_t lo = 0; lo < count; lo += insertion_run) {
        const std::size_t hi = lo + insertion_run < count ? lo + insertion_run : count;
        for (std::size_t i = lo; i < hi; ++i) {
            const ascii::PackedKey key = flipped(entries[i]);
            std::size_t at = i;
            for (; at > lo && flipped_before(key, from[at - 1]); --at) from[at] = from[at - 1];
            from[at] = key;
        }
    }
    for (std::size_t width = insertion_run; width < count; width *= 2) {
        for (std::size_t lo = 0; lo < count; lo += 2 * width) {
            const std::size_t mid = lo + width < count ? lo + width : count;
            const std::size_t hi = lo + 2 * width < count ? lo + 2 * width : count;
            std::size_t a = lo, b = mid, out = lo;
            while (a < mid && b < hi) to[out++] = flipped_before(from[b], from[a]) ? from[b++] : from[a++];
            while (a < mid) to[out++] = from[a++];
            while (b < hi) to[out++] = from[b++];
        }
        ascii::PackedKey* const sorted = to;
        to = from;
        from = sorted;
    }
    // Each once, flipped back as it is kept.
    std::size_t unique = 0;
    ascii::PackedKey previous = ascii::no_key;  // (no flipped text key is all ones)
    for (std::size_t i = 0; i < count; ++i) {
        const ascii::PackedKey key = from[i];
        if (key == previous) continue;
        previous = key;
        from[unique++] = flipped(key);
    }
    return {from, unique};
}

}  // namespace ostrel
