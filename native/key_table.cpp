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

// keys[lo, hi) = the sorted runs keys[lo, mid) and keys[mid, hi) merged, in
// place, with room for the shorter run in `spare`. What is already in order
// stays where it is: the first run's keys before the second's first key,
// and the second's from the first's last key on; the shorter of the rest is
// set aside and merged back from the end where it was (ties: the first run's
// key first). A list sorted but for a few keys costs a move of the rest of
// it, once.
void merge_in_place(ascii::PackedKey* keys, ascii::PackedKey* spare, std::size_t lo, std::size_t mid,
                    std::size_t hi) noexcept {
    if (!flipped_before(keys[mid], keys[mid - 1])) return;
    const std::size_t start = first_after(keys, lo, mid, keys[mid]);
    const std::size_t end = first_from(keys, mid, hi, keys[mid - 1]);
    const std::size_t first = mid - start, second = end - mid;
    if (first <= second) {
        copy_keys(spare, keys + start, first);
        std::size_t a = 0, b = mid, out = start;
        while (a < first && b < end)
            keys[out++] = flipped_before(keys[b], spare[a]) ? keys[b++] : spare[a++];
        copy_keys(keys + out, spare + a, first - a);
    } else {
        copy_keys(spare, keys + mid, second);
        std::size_t a = mid, b = second, out = end;
        while (a > start && b > 0)
            keys[--out] = flipped_before(spare[b - 1], keys[a - 1]) ? keys[--a] : spare[--b];
        copy_keys(keys + start, spare, b);
    }
}

// The runs of a sort, each a sorted stretch of the keys next to the one
// before it, merged so that their lengths shrink at least as fast as
// Fibonacci numbers from the first: there are few, and each key is moved
// about log(runs) times.
class Runs {
public:
    Runs(ascii::PackedKey* keys, ascii::PackedKey* spare) noexcept : keys_(keys), spare_(spare) {}

    // The next run, keys[lo, hi), sorted: it lengthens the last one when it
    // follows it in order.
    void add(std::size_t lo, std::size_t hi) noexcept {
        if (count_ > 0 && !flipped_before(keys_[lo], keys_[lo - 1])) {
            length_[count_ - 1] += hi - lo;
        } else {
            start_[count_] = lo;
            length_[count_] = hi - lo;
            ++count_;
        }
        collapse();
    }

    // Merges what is left into one run.
    void finish() noexcept {
        while (count_ > 1) {
            const std::size_t n = count_;
            merge_at(n >= 3 && length_[n - 3] < length_[n - 1] ? n - 3 : n - 2);
        }
    }

private:
    void collapse() noexcept {
        while (count_ > 1) {
            const std::size_t n = count_;
            if ((n >= 3 && length_[n - 3] <= length_[n - 2] + length_[n - 1]) ||
                (n >= 4 && length_[n - 4] <= length_[n - 3] + length_[n - 2])) {
                merge_at(length_[n - 3] < length_[n - 1] ? n - 3 : n - 2);
            } else if (length_[n - 2] <= length_[n - 1]) {
                merge_at(n - 2);
            } else {
                break;
            }
        }
    }

    // Runs i and i + 1 merged into run i.
    void merge_at(std::size_t i) noexcept {
        const std::size_t lo = start_[i], mid = lo + length_[i], hi = mid + length_[i + 1];
        merge_in_place(keys_, spare_, lo, mid, hi);
        length_[i] += length_[i + 1];
        for (std::size_t j = i + 1; j + 1 < count_; ++j) {
            start_[j] = start_[j + 1];
            length_[j] = length_[j + 1];
        }
        --count_;
    }

    // Lengths that shrink as Fibonacci numbers do from 2^64 down: fewer than
    // 96 runs at once.
    static constexpr std::size_t capacity = 96;
    ascii::PackedKey* keys_;
    ascii::PackedKey* spare_;
    std::size_t count_ = 0;
    std::size_t start_[capacity];
    std::size_t length_[capacity];
};

}  // namespace

SortedKeys sort_unique_keys(const ascii::PackedKey* entries, std::size_t count,
                            ascii::PackedKey* work) noexcept {
    ascii::PackedKey* const from = work;
    Runs runs(from, work + count);
    // Each stretch sorted by insertion as it is read (and flipped), then
    // added to the runs.
    for (std::size_t lo = 0; lo < count; lo += insertion_run) {
        const std::size_t hi = lo + insertion_run < count ? lo + insertion_run : count;
        for (std::size_t i = lo; i < hi; ++i) {
            const ascii::PackedKey key = flipped(entries[i]);
            std::size_t at = i;
            for (; at > lo && flipped_before(key, from[at - 1]); --at) from[at] = from[at - 1];
            from[at] = key;
        }
        runs.add(lo, hi);
    }
    runs.finish();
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
