// Joining texts: one new str made of ASCII literals and exact str, one after
// the other, as the refusal's message is made.
#pragma once

#include "compat.hpp"
#include "inline.hpp"
#include "ref.hpp"

#include <cstring>
#include <initializer_list>
#include <string_view>

namespace ostrel {

// A piece of a joined text: an ASCII literal, or an exact str.
struct TextPiece {
    std::string_view literal;
    PyObject* text = nullptr;

    TextPiece(std::string_view ascii) noexcept : literal(ascii) {}
    TextPiece(PyObject* str) noexcept : text(str) {}
};

// One new str holding `pieces` one after the other, at least one of them
// with a character above ASCII.
NewRef join_wide_texts(std::initializer_list<TextPiece> pieces) noexcept;

namespace text_join {

// What join_texts does with each kind of piece, unfolded where it is used.
inline int make_ready(std::string_view) noexcept { return 0; }
inline int make_ready(PyObject* text) noexcept { return ensure_ready(text); }
inline bool is_ascii(std::string_view) noexcept { return true; }
inline bool is_ascii(PyObject* text) noexcept { return PyUnicode_IS_ASCII(text); }
inline Py_ssize_t length_of(std::string_view literal) noexcept {
    return static_cast<Py_ssize_t>(literal.size());
}
inline Py_ssize_t length_of(PyObject* text) noexcept { return PyUnicode_GET_LENGTH(text); }
inline unsigned char* copy_to(unsigned char* out, std::string_view literal) noexcept {
    std::memcpy(out, literal.data(), literal.size());
    return out + literal.size();
}
inline unsigned char* copy_to(unsigned char* out, PyObject* text) noexcept {
    const auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
    std::memcpy(out, PyUnicode_DATA(text), n);
    return out + n;
}

}  // namespace text_join

// One new str holding `pieces` (ASCII literals and exact str) one after the
// other. A template over the pieces, so that its loops are unrolled where it
// is used: the usual message has one byte per character throughout.
template <class... Pieces>
OSTREL_INLINE NewRef join_texts(Pieces... pieces) noexcept {
    using namespace text_join;
    if (((make_ready(pieces) < 0) || ...)) return nullptr;
    if (!(is_ascii(pieces) && ...)) [[unlikely]]
        return join_wide_texts({TextPiece(pieces)...});
    Ref joined = NewRef::steal(PyUnicode_New((length_of(pieces) + ...), 127));
    if (!joined) return nullptr;
    unsigned char* out = PyUnicode_1BYTE_DATA(joined.get());
    ((out = copy_to(out, pieces)), ...);
    return joined.take();
}

}  // namespace ostrel
