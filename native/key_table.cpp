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

// The first of from[lo, hi) (sorted) that `key` is before, or hi: searched
// from lo in steps that double, then halved (a few compares when it is near
// lo, as in keys of no order).
std::size_t first_after(const ascii::PackedKey* from, std::size_t lo, std::size_t hi,
                        const ascii::PackedKey& key) noexcept {
    std::size_t step = 1;
    while (lo + step <= hi && !flipped_before(key, from[lo + step - 1])) {
        lo += step;
        step *= 2;
    }
    // from[lo - 1] (if any) is not after key; the answer is in [lo, lo + step).
    std::size_t end = lo + step - 1 < hi ? lo + step - 1 : hi;
    while (lo < end) {
        const std::size_t mid = lo + (end - lo) / 2;
        if (flipped_before(key, from[mid]))
            end = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

// The first of from[lo, hi) (sorted) that is not before `key`, or hi:
// searched from hi down in steps that double, then halved.
std::size_t first_from(const ascii::PackedKey* from, std::size_t lo, std::size_t hi,
                       const ascii::PackedKey& key) noexcept {
    std::size_t step = 1;
    while (hi >= lo + step && !flipped_before(from[hi - step], key)) {
        hi -= step;
        step *= 2;
    }
    // from[hi] (if below the old hi) is not before key; the answer is in
    // (hi - step, hi].
    std::size_t start = hi >= lo + step ? hi - step + 1 : lo;
    while (start < hi) {
        const std::size_t mid = start + (hi - start) / 2;
        if (flipped_before(from[mid], key))
            start = mid + 1;
        else
            hi = mid;
    }
    return hi;
}

// A few keys one by one, more by memcpy.
inline void copy_keys(ascii::PackedKey* to, const ascii::PackedKey* from, std::size_t n) noexcept {
    if (n < 8) {
        for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
        return;
    }
    std::memcpy(to, from, n * sizeof(ascii::PackedKey));
}

// to[lo, hi) = the sorted runs from[lo, mid) and from[mid, hi) merged. Runs
// already in order are copied; else the part of the first run before the
// second's first key, and the part of the second from the first's last key
// on, are copied as they stand (a list sorted but for a few keys costs a
// copy a pass), and the rest is merged.
void merge_runs(const ascii::PackedKey* from, ascii::PackedKey* to, std::size_t lo, std::size_t mid,
                std::size_t hi) noexcept {
    if (mid >= hi || !flipped_before(from[mid], from[mid - 1])) {
        copy_keys(to + lo, from + lo, hi - lo);
        return;
    }
    const std::size_t start = first_after(from, lo, mid, from[mid]);
    const std::size_t end = first_from(from, mid, hi, from[mid - 1]);
    copy_keys(to + lo, from + lo, start - lo);
    std::size_t a = start, b = mid, out = start;
    while (a < mid && b < end) to[out++] = flipped_before(from[b], from[a]) ? from[b++] : from[a++];
    copy_keys(to + out, from + a, mid - a);
    out += mid - a;
    copy_keys(to + out, from + b, hi - b);
}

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
            merge_runs(from, to, lo, mid, hi);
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
