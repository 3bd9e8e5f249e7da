// Word-at-a-time routines for ASCII text (every byte below 0x80): the bounds
// that str.strip() keeps, the test for capital letters and the lowering of
// str.lower(), eight bytes per step; and PackedKey, the one packed form of a
// short text that the module keys its look-ups by.
//
// With every byte below 0x80, adding (0x80 - lo) to a byte sets its high bit
// exactly when the byte is >= lo, and never carries into the next byte, so a
// range test on eight bytes is two additions and a mask.
#pragma once

#include "inline.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

// GCC vectorises loops at -O2 only when their trip count is known; this asks
// for it on the one loop that profits. Other compilers decide by themselves.
#if defined(__GNUC__) && !defined(__clang__)
#define OSTREL_VECTORIZE [[gnu::optimize("tree-vectorize")]]
#else
#define OSTREL_VECTORIZE
#endif

namespace ostrel::ascii {

using Word = std::uint64_t;
constexpr std::size_t word_size = sizeof(Word);
constexpr Word ones = 0x0101010101010101ull;
constexpr Word high_bits = 0x8080808080808080ull;

inline Word load(const unsigned char* p) noexcept {
    Word w;
    std::memcpy(&w, p, word_size);
    return w;
}

inline void store(unsigned char* p, Word w) noexcept { std::memcpy(p, &w, word_size); }

// High bit of each byte set when that byte is >= lo.
constexpr Word at_least(Word w, unsigned lo) noexcept { return w + (0x80 - lo) * ones; }

// High bit of each byte set when that byte is in [lo, hi].
constexpr Word in_range(Word w, unsigned lo, unsigned hi) noexcept {
    return at_least(w, lo) & ~at_least(w, hi + 1) & high_bits;
}

// The characters that str.strip() removes from ASCII text: \t \n \v \f \r,
// the separators 0x1C-0x1F and the blank; a table, read with one load.
struct SpaceTable {
    bool is_space[256];
    constexpr SpaceTable() noexcept : is_space() {
        for (unsigned c = 0x09; c <= 0x0D; ++c) is_space[c] = true;
        for (unsigned c = 0x1C; c <= 0x20; ++c) is_space[c] = true;
    }
};
inline constexpr SpaceTable space_table{};

constexpr bool is_space(unsigned char c) noexcept { return space_table.is_space[c]; }

constexpr Word non_space_bytes(Word w) noexcept {
    return ~(in_range(w, 0x09, 0x0D) | in_range(w, 0x1C, 0x20)) & high_bits;
}

constexpr Word upper_bytes(Word w) noexcept { return in_range(w, 'A', 'Z'); }

// 0x80 >> 2 is the 0x20 that turns a capital into its small letter.
constexpr Word lowered(Word w) noexcept { return w | (upper_bytes(w) >> 2); }

constexpr unsigned char lowered(unsigned char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c | 0x20) : c;
}

// Offsets, within a word loaded from memory, of the first and the last byte
// whose high bit `mask` marks (mask != 0).
inline std::size_t first_marked(Word mask) noexcept {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return static_cast<std::size_t>(__builtin_ctzll(mask)) / 8;
#else
    return static_cast<std::size_t>(__builtin_clzll(mask)) / 8;
#endif
}

inline std::size_t last_marked(Word mask) noexcept {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return word_size - 1 - static_cast<std::size_t>(__builtin_clzll(mask)) / 8;
#else
    return word_size - 1 - static_cast<std::size_t>(__builtin_ctzll(mask)) / 8;
#endif
}

// Narrows [*start, *end) of `data` to what str.strip() keeps.
inline void strip_bounds(const unsigned char* data, std::size_t* start, std::size_t* end) noexcept {
    std::size_t s = *start, e = *end;
    if (s == e || (!is_space(data[s]) && !is_space(data[e - 1]))) return;  // the usual case
    for (;;) {
        if (e - s < word_size) {
            while (s < e && is_space(data[s])) ++s;
            break;
        }
        const Word kept = non_space_bytes(load(data + s));
        if (kept != 0) {
            s += first_marked(kept);
            break;
        }
        s += word_size;
    }
    for (;;) {
        if (e - s < word_size) {
            while (e > s && is_space(data[e - 1])) --e;
            break;
        }
        const Word kept = non_space_bytes(load(data + e - word_size));
        if (kept != 0) {
            e = e - word_size + last_marked(kept) + 1;
            break;
        }
        e -= word_size;
    }
    *start = s;
    *end = e;
}

// The offset of the first capital letter in data[0, n), or n if there is none;
// n is at least one word (the only caller passes text longer than a packed
// key). Blocks of four words keep the inner loop free of branches; a last
// partial word is read as the final eight bytes, whose first part has been
// seen to hold no capital already.
inline std::size_t first_upper(const unsigned char* data, std::size_t n) noexcept {
    constexpr std::size_t block = 4 * word_size;
    std::size_t i = 0;
    for (; i + block <= n; i += block) {
        const Word any = upper_bytes(load(data + i)) | upper_bytes(load(data + i + word_size)) |
                         upper_bytes(load(data + i + 2 * word_size)) |
                         upper_bytes(load(data + i + 3 * word_size));
        if (any != 0) break;
    }
    for (; i + word_size <= n; i += word_size) {
        const Word upper = upper_bytes(load(data + i));
        if (upper != 0) return i + first_marked(upper);
    }
    if (i < n) {
        const Word upper = upper_bytes(load(data + n - word_size));
        if (upper != 0) return n - word_size + first_marked(upper);
    }
    return n;
}

// Whether text[0, n) lowered is expected[0, n), both ASCII.
inline bool equals_lowered(const unsigned char* text, const unsigned char* expected,
                           std::size_t n) noexcept {
    if (n < word_size) {
        for (std::size_t i = 0; i < n; ++i)
            if (lowered(text[i]) != expected[i]) return false;
        return true;
    }
    for (std::size_t i = 0; i + word_size <= n; i += word_size)
        if (lowered(load(text + i)) != load(expected + i)) return false;
    return lowered(load(text + n - word_size)) == load(expected + n - word_size);
}

// out[0, n) = in[0, n) with A-Z lowered. A last partial word is done by
// loading the final eight bytes again, which rewrites some bytes with the
// same values. The word loop has no dependency between iterations, so the
// compiler may also run two words per vector instruction.
OSTREL_VECTORIZE inline void lower_copy(unsigned char* out, const unsigned char* in,
                                         std::size_t n) noexcept {
    if (n < word_size) {
        for (std::size_t i = 0; i < n; ++i) out[i] = lowered(in[i]);
        return;
    }
    const std::size_t words = n / word_size;
    for (std::size_t k = 0; k < words; ++k)
        store(out + k * word_size, lowered(load(in + k * word_size)));
    if (n % word_size != 0) store(out + n - word_size, lowered(load(in + n - word_size)));
}

// --- texts of up to fifteen characters, packed into a key ----------------------
//
// A PackedKey holds a text of 1 to 15 characters and its length in two words:
// byte i of the text is byte i % 8 of word i / 8 (loaded little-endian), the
// bytes past the text are zero (neither a blank nor a capital), and the last
// byte holds the length, which tells apart texts that differ only by trailing
// NULs. Texts are packed on little-endian machines only.

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr bool packs_texts = true;
#else
constexpr bool packs_texts = false;
#endif

struct PackedKey {
    static constexpr std::size_t capacity = 15;
    static constexpr unsigned length_shift = 56;

    Word lo, hi;

    constexpr std::size_t length() const noexcept {
        return static_cast<std::size_t>(hi >> length_shift);
    }
    friend constexpr bool operator==(const PackedKey&, const PackedKey&) = default;
    // Code-point order of the texts: bytes first, then the length.
    friend bool operator<(const PackedKey& a, const PackedKey& b) noexcept {
        const Word a_lo = __builtin_bswap64(a.lo), b_lo = __builtin_bswap64(b.lo);
        if (a_lo != b_lo) return a_lo < b_lo;
        return __builtin_bswap64(a.hi) < __builtin_bswap64(b.hi);
    }
};

// The key of a text that is not packed: its length byte is no length, so it
// equals no key of a text.
constexpr PackedKey no_key = {~Word{0}, ~Word{0}};

// The first k bytes of a word (k <= 8), keeping the others zero.
constexpr Word first_bytes(Word w, std::size_t k) noexcept {
    return k >= word_size ? w : w & ((Word{1} << (8 * k)) - 1);
}

constexpr Word length_byte(std::size_t n) noexcept {
    return static_cast<Word>(n) << PackedKey::length_shift;
}

// data[0, n) for 1 <= n < 8 as a word loaded from memory, the bytes past
// them zero, reading no byte outside them: two loads of half the width or
// less, overlapping in the middle (the bytes they share are the same).
OSTREL_INLINE Word load_partial(const unsigned char* data, std::size_t n) noexcept {
    if (n >= 4) {
        std::uint32_t head, tail;
        std::memcpy(&head, data, 4);
        std::memcpy(&tail, data + n - 4, 4);
        return Word{head} | (Word{tail} << (8 * (n - 4)));
    }
    if (n >= 2) {
        std::uint16_t head, tail;
        std::memcpy(&head, data, 2);
        std::memcpy(&tail, data + n - 2, 2);
        return Word{head} | (Word{tail} << (8 * (n - 2)));
    }
    return Word{data[0]};
}

// The key of data[0, n) for 1 <= n <= 15, reading no byte outside it.
OSTREL_INLINE PackedKey load_key(const unsigned char* data, std::size_t n) noexcept {
    if (n >= word_size) {
        const Word hi = n == word_size ? 0 : load(data + n - word_size) >> (8 * (2 * word_size - n));
        return {load(data), hi | length_byte(n)};
    }
    return {load_partial(data, n), length_byte(n)};
}

// out[0, key.length()) = the text of `key`.
inline void store_key(unsigned char* out, PackedKey key) noexcept {
    const std::size_t k = key.length();
    if (k < word_size) {
        // Two stores of half the width or less, overlapping in the middle.
        const Word w = key.lo;
        if (k >= 4) {
            const std::uint32_t head = static_cast<std::uint32_t>(w);
            const std::uint32_t tail = static_cast<std::uint32_t>(w >> (8 * (k - 4)));
            std::memcpy(out, &head, 4);
            std::memcpy(out + k - 4, &tail, 4);
        } else if (k >= 2) {
            const std::uint16_t head = static_cast<std::uint16_t>(w);
            const std::uint16_t tail = static_cast<std::uint16_t>(w >> (8 * (k - 2)));
            std::memcpy(out, &head, 2);
            std::memcpy(out + k - 2, &tail, 2);
        } else if (k == 1) {
            out[0] = static_cast<unsigned char>(w);
        }
        return;
    }
    store(out, key.lo);
    if (k > word_size) {
        // The last word of the text, overlapping the first.
        const std::size_t shift = k - word_size;
        store(out + shift, (key.lo >> (8 * shift)) | (key.hi << (8 * (word_size - shift))));
    }
}

// The canonical form (strip() then lower()) of the ASCII text data[0, n),
// 1 <= n <= 15, as a key; `is_own_form` tells whether it is the text itself.
OSTREL_INLINE PackedKey canonical_key(const unsigned char* data, std::size_t n,
                                                      bool* is_own_form) noexcept {
    std::size_t start = 0, end = n;
    if (is_space(data[0]) || is_space(data[n - 1])) [[unlikely]] {
        // A short text has few blanks to skip.
        while (start < end && is_space(data[start])) ++start;
        while (end > start && is_space(data[end - 1])) --end;
        if (start == end) {
            *is_own_form = false;
            return {0, 0};  // the empty text
        }
    }
    const std::size_t kept = end - start;
    const PackedKey text = load_key(data + start, kept);
    // Lowering leaves the length byte (1 to 15) as it is, which is all the
    // high word holds of up to eight characters.
    const Word lo = lowered(text.lo);
    const Word hi = kept > word_size ? lowered(text.hi) : text.hi;
    *is_own_form = kept == n && lo == text.lo && hi == text.hi;
    return {lo, hi};
}

// --- texts of sixteen to thirty-two characters, as four words ---------------------
//
// A text of 16 to 32 characters is read as the four words at offsets 0, 8,
// n - 16 and n - 8, which cover it (overlapping when n < 32) and read no byte
// outside it. Two such texts of the same length are equal exactly when their
// four words are.

constexpr std::size_t wide_capacity = 4 * word_size;

struct WideWords {
    Word w[4];
    // Compared word by word without branches (the defaulted comparison
    // would loop through memory).
    friend constexpr bool operator==(const WideWords& a, const WideWords& b) noexcept {
        return ((a.w[0] ^ b.w[0]) | (a.w[1] ^ b.w[1]) | (a.w[2] ^ b.w[2]) | (a.w[3] ^ b.w[3])) == 0;
    }
};

// The words of data[0, n), 2 * word_size <= n <= wide_capacity.
OSTREL_INLINE WideWords load_wide(const unsigned char* data, std::size_t n) noexcept {
    return {{load(data), load(data + word_size), load(data + n - 2 * word_size),
             load(data + n - word_size)}};
}

// The words lowered, and whether any held a capital.
OSTREL_INLINE WideWords lowered(const WideWords& words, bool* had_upper) noexcept {
    const Word u0 = upper_bytes(words.w[0]), u1 = upper_bytes(words.w[1]),
               u2 = upper_bytes(words.w[2]), u3 = upper_bytes(words.w[3]);
    *had_upper = (u0 | u1 | u2 | u3) != 0;
    return {{words.w[0] | u0 >> 2, words.w[1] | u1 >> 2, words.w[2] | u2 >> 2, words.w[3] | u3 >> 2}};
}

// A hash of the words, to be mixed again by a cache's choice of slot: the
// first sixteen and the last eight bytes weigh (the third word, which repeats
// some of those, need not), also when the last words repeat the first (n = 16).
constexpr Word wide_hash(const WideWords& words) noexcept {
    constexpr Word golden = 0x9E3779B97F4A7C15u;
    return (words.w[1] * golden) ^ words.w[0] ^ (words.w[3] >> 1);
}

}  // namespace ostrel::ascii
