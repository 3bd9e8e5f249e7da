#include "sorted_join.hpp"

#include "ascii_text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace ostrel {

namespace {

using ascii::load;
using ascii::Word;
using ascii::word_size;

// One text of the list (an exact compact ASCII str, whose bytes follow its
// header), and as its key the word of its bytes [offset, offset + 8) in order
// (the first byte highest), zero past its end, where offset is the length of
// the prefix that all the texts share. The key's order agrees with the
// texts' order: a text before another never has a greater key, so the keys
// sort the texts but for runs of equal keys.
struct Entry {
    Word key;
    PyObject* text;

    const unsigned char* data() const noexcept {
        return reinterpret_cast<const unsigned char*>(reinterpret_cast<PyASCIIObject*>(text) + 1);
    }
    std::size_t length() const noexcept {
        return static_cast<std::size_t>(reinterpret_cast<PyASCIIObject*>(text)->length);
    }
};

// Up to this many texts are sorted by comparisons, in a buffer on the stack;
// more are sorted by their keys' bytes, in one allocated buffer.
constexpr std::size_t compared_at_most = 64;


// The word of the `available` bytes at p (up to 8 of them), the first byte
// highest, zero past them; reads no byte past them.
inline Word ordered_word(const unsigned char* p, std::size_t available) noexcept {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // little-endian: p[i] is byte i
    const Word w = available >= word_size ? load(p) : available == 0 ? 0 : ascii::load_partial(p, available);
    return __builtin_bswap64(w);
#else
    Word w = 0;
    for (std::size_t i = 0; i < word_size; ++i) w = (w << 8) | (i < available ? p[i] : 0);
    return w;
#endif
}

// The length of the prefix that a[0, limit) and b[0, limit) share.
inline std::size_t shared_prefix(const unsigned char* a, const unsigned char* b,
                                 std::size_t limit) noexcept {
    std::size_t i = 0;
    while (i + word_size <= limit && load(a + i) == load(b + i)) i += word_size;
    // Less than a word left, or a word that differs.
    const std::size_t left = std::min(limit - i, word_size);
    const Word differing = ordered_word(a + i, left) ^ ordered_word(b + i, left);
    return differing == 0 ? i + left : i + static_cast<std::size_t>(__builtin_clzll(differing)) / 8;
}

// Code-point order of two texts that share their first `from` bytes.
inline bool text_before(const Entry& a, const Entry& b, std::size_t from) noexcept {
    const std::size_t a_length = a.length(), b_length = b.length();
    const int order = std::memcmp(a.data() + from, b.data() + from, std::min(a_length, b_length) - from);
    return order != 0 ? order < 0 : a_length < b_length;
}

inline bool same_text(const Entry& a, const Entry& b) noexcept {
    return a.key == b.key && a.length() == b.length() &&
           std::memcmp(a.data(), b.data(), a.length()) == 0;
}

// entries[0, n) sorted by key, stably, one pass per byte in which the keys
// differ, moving between `entries` and `spare` (n entries each). Returns the
// buffer that holds them sorted.
Entry* sorted_by_key(Entry* entries, Entry* spare, std::size_t n) noexcept {
    Word differing = 0;
    for (std::size_t i = 1; i < n; ++i) differing |= entries[i].key ^ entries[0].key;
    std::size_t counts[word_size][256];
    std::memset(counts, 0, sizeof counts);
    for (std::size_t i = 0; i < n; ++i) {
        const Word key = entries[i].key;
        ++counts[0][key & 0xFF];
        ++counts[1][(key >> 8) & 0xFF];
        ++counts[2][(key >> 16) & 0xFF];
        ++counts[3][(key >> 24) & 0xFF];
        ++counts[4][(key >> 32) & 0xFF];
        ++counts[5][(key >> 40) & 0xFF];
        ++counts[6][(key >> 48) & 0xFF];
        ++counts[7][key >> 56];
    }
    for (unsigned byte = 0; byte < word_size; ++byte) {  // the last byte first
        if (((differing >> (8 * byte)) & 0xFF) == 0) continue;
        std::size_t* const start = counts[byte];
        std::size_t at = 0;
        for (unsigned digit = 0; digit < 256; ++digit) {
            const std::size_t count = start[digit];
            start[digit] = at;
            at += count;
        }
        for (std::size_t i = 0; i < n; ++i)
            spare[start[(entries[i].key >> (8 * byte)) & 0xFF]++] = entries[i];
        std::swap(entries, spare);
    }
    return entries;
}

// entries[0, n) in the texts' order; `spare` holds n entries when n is above
// compared_at_most. Returns the buffer that holds them sorted.
Entry* sorted_entries(Entry* entries, Entry* spare, std::size_t n, std::size_t offset) noexcept {
    if (n <= compared_at_most) {
        std::sort(entries, entries + n, [offset](const Entry& a, const Entry& b) noexcept {
            return a.key != b.key ? a.key < b.key : text_before(a, b, offset);
        });
        return entries;
    }
    entries = sorted_by_key(entries, spare, n);
    // The runs of equal keys, by their texts.
    for (std::size_t first = 0; first < n;) {
        std::size_t end = first + 1;
        while (end < n && entries[end].key == entries[first].key) ++end;
        if (end - first > 1)
            std::sort(entries + first, entries + end, [offset](const Entry& a, const Entry& b) noexcept {
                return text_before(a, b, offset);
            });
        first = end;
    }
    return entries;
}

// out[0, n) = in[0, n); up to 16 bytes as two loads and stores of half the
// width or less, overlapping in the middle.
inline void copy_bytes(unsigned char* out, const unsigned char* in, std::size_t n) noexcept {
    if (n > 2 * word_size) {
        std::memcpy(out, in, n);
    } else if (n >= word_size) {
        const Word head = load(in), tail = load(in + n - word_size);
        std::memcpy(out, &head, word_size);
        std::memcpy(out + n - word_size, &tail, word_size);
    } else if (n >= 4) {
        std::uint32_t head, tail;
        std::memcpy(&head, in, 4);
        std::memcpy(&tail, in + n - 4, 4);
        std::memcpy(out, &head, 4);
        std::memcpy(out + n - 4, &tail, 4);
    } else {
        for (std::size_t i = 0; i < n; ++i) out[i] = in[i];
    }
}

// The texts of entries[0, n), sorted, each once when `each_once`, joined.
NewRef joined(Entry* entries, std::size_t n, std::string_view separator, bool each_once) noexcept {
    // The entries kept, and the length of the text.
    const auto most = static_cast<std::size_t>(PY_SSIZE_T_MAX);
    std::size_t kept = 0, length = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (each_once && kept > 0 && same_text(entries[kept - 1], entries[i])) continue;
        const std::size_t piece = entries[i].length() + (kept > 0 ? separator.size() : 0);
        if (piece > most - length) {
            PyErr_SetString(PyExc_OverflowError, "join() result is too long for a Python string");
            return nullptr;
        }
        length += piece;
        entries[kept++] = entries[i];
    }
    Ref text = NewRef::steal(PyUnicode_New(static_cast<Py_ssize_t>(length), 127));
    if (!text) return nullptr;
    unsigned char* out = PyUnicode_1BYTE_DATA(text.get());
    const auto* const between = reinterpret_cast<const unsigned char*>(separator.data());
    for (std::size_t i = 0; i < kept; ++i) {
        if (i > 0) {
            copy_bytes(out, between, separator.size());
            out += separator.size();
        }
        const std::size_t piece = entries[i].length();
        copy_bytes(out, entries[i].data(), piece);
        out += piece;
    }
    return text.take();
}

}  // namespace

bool holds_only_ascii_texts(PyObject* names) noexcept {
    const Py_ssize_t n = PyList_GET_SIZE(names);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(names, i);
        if (!PyUnicode_CheckExact(item) || !PyUnicode_IS_COMPACT_ASCII(item)) return false;
    }
    return true;
}

NewRef sorted_ascii_join(PyObject* names, std::string_view separator, bool each_once) noexcept {
    const auto n = static_cast<std::size_t>(PyList_GET_SIZE(names));
    Entry on_stack[compared_at_most];
    Entry* buffer = on_stack;
    if (n > compared_at_most) {
        // Room for the entries and the radix passes' spare copy.
        if (n > static_cast<std::size_t>(PY_SSIZE_T_MAX) / (2 * sizeof(Entry))) {
            PyErr_NoMemory();
            return nullptr;
        }
        buffer = static_cast<Entry*>(PyMem_Malloc(2 * n * sizeof(Entry)));
        if (buffer == nullptr) {
            PyErr_NoMemory();
            return nullptr;
        }
    }
    // The texts, and the prefix they all share.
    std::size_t offset = 0;
    for (std::size_t i = 0; i < n; ++i) {
        Entry& entry = buffer[i];
        entry.text = PyList_GET_ITEM(names, static_cast<Py_ssize_t>(i));
        const std::size_t length = entry.length();
        offset = i == 0 ? length : shared_prefix(buffer[0].data(), entry.data(), std::min(offset, length));
    }
    for (std::size_t i = 0; i < n; ++i) {
        Entry& entry = buffer[i];
        entry.key = ordered_word(entry.data() + offset, entry.length() - offset);
    }
    Entry* const sorted = sorted_entries(buffer, buffer + n, n, offset);
    NewRef text = joined(sorted, n, separator, each_once);
    if (buffer != on_stack) PyMem_Free(buffer);
    return text;
}

}  // namespace ostrel
