#include "text_join.hpp"

namespace ostrel {

// Out of line: a text above ASCII is rare.
OSTREL_OUT_OF_LINE NewRef join_wide_texts(std::initializer_list<TextPiece> pieces) noexcept {
    Py_ssize_t length = 0;
    Py_UCS4 max_char = 127;
    for (const TextPiece& piece : pieces) {
        if (piece.text == nullptr) {
            length += static_cast<Py_ssize_t>(piece.literal.size());
            continue;
        }
        length += PyUnicode_GET_LENGTH(piece.text);
        const Py_UCS4 piece_max = PyUnicode_MAX_CHAR_VALUE(piece.text);
        if (piece_max > max_char) max_char = piece_max;
    }
    Ref joined = NewRef::steal(PyUnicode_New(length, max_char));
    if (!joined) return nullptr;
    if (max_char <= 0xFF) {
        // One byte a character throughout (Latin-1): every piece is copied
        // as its bytes.
        unsigned char* out = PyUnicode_1BYTE_DATA(joined.get());
        for (const TextPiece& piece : pieces) {
            if (piece.text == nullptr)
                out = text_join::copy_to(out, piece.literal);
            else
                out = text_join::copy_to(out, piece.text);
        }
        return joined.take();
    }
    const int kind = PyUnicode_KIND(joined.get());
    void* data = PyUnicode_DATA(joined.get());
    Py_ssize_t at = 0;
    for (const TextPiece& piece : pieces) {
        if (piece.text == nullptr) {
            for (const char c : piece.literal) PyUnicode_WRITE(kind, data, at++, static_cast<Py_UCS4>(c));
            continue;
        }
        const Py_ssize_t n = PyUnicode_GET_LENGTH(piece.text);
        if (PyUnicode_CopyCharacters(joined.get(), at, piece.text, 0, n) < 0) return nullptr;
        at += n;
    }
    return joined.take();
}

}  // namespace ostrel
