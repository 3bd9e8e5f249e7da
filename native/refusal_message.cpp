/*
 * Builds the text of a refusal by copying ready-made pieces into one new str. The prepare step
 * cuts the template at its two fields and stores the pieces in the shared state, together with a
 * tail already joined for the default names. It has to succeed before the first message is built,
 * because the joining code reads its pieces without a null check. Where a piece is not an exact
 * str, the message comes from the template's own format method instead.
 */
#include "refusal_message.hpp"

#include "state.hpp"

#include <cstddef>
#include <cstring>

namespace ostrel {

namespace {

// One new exact str holding `pieces` one after the other; null (with no
// exception) when some piece is not exactly a str, so the caller can format.
PyObject* join_exact_texts(PyObject* const* pieces, std::size_t count) noexcept {
    // The first pass measures and the second copies, so the result is allocated once. The maximum
    // is an upper bound per storage class, such as 127 for ASCII or 255 for Latin-1, and the
    // widest piece decides the width of the result.
    Py_ssize_t length = 0;
    Py_UCS4 max_char = 0;
    for (std::size_t i = 0; i < count; ++i) {
        PyObject* piece = pieces[i];
        if (!PyUnicode_CheckExact(piece) || PyUnicode_READY(piece) < 0) return nullptr;
        length += PyUnicode_GET_LENGTH(piece);
        const Py_UCS4 piece_max = PyUnicode_MAX_CHAR_VALUE(piece);
        if (piece_max > max_char) max_char = piece_max;
    }
    PyObject* joined = PyUnicode_New(length, max_char);
    if (joined == nullptr) return nullptr;
    const int kind = PyUnicode_KIND(joined);
    char* out = static_cast<char*>(PyUnicode_DATA(joined));
    Py_ssize_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
        PyObject* piece = pieces[i];
        const Py_ssize_t piece_length = PyUnicode_GET_LENGTH(piece);
        // Equal kinds mean equal bytes per character, so the piece is copied raw at byte offset at
        // * kind: position 5 in a two-byte str is byte 10. A narrower piece has to be widened
        // character by character.
        if (PyUnicode_KIND(piece) == kind) {
            std::memcpy(out + at * kind, PyUnicode_DATA(piece),
                        static_cast<std::size_t>(piece_length) * kind);
        } else if (PyUnicode_CopyCharacters(joined, at, piece, 0, piece_length) < 0) {
            Py_DECREF(joined);
            return nullptr;
        }
        at += piece_length;
    }
    return joined;
}

// The slow path after a failed join. An exception already set, such as a memory error, is passed
// on; with none set, a piece was not an exact str and str.format decides how it is rendered.
[[gnu::cold]] PyObject* formatted(PyObject* requested, PyObject* allowed) noexcept {
    if (PyErr_Occurred()) return nullptr;
    // The empty first slot backs PY_VECTORCALL_ARGUMENTS_OFFSET, which lets the callee overwrite
    // the element before the arguments for a while. The count of 3 includes the template as self.
    PyObject* args[4] = {nullptr, state.text.family_unsupported, requested, allowed};
    return PyObject_VectorcallMethod(state.text.format, args + 1,
                                     3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

}  // namespace

int prepare_refusal_message(PyObject* default_allowed_text) noexcept {
    PyObject* text = state.text.family_unsupported;
    Ref field = Ref::steal(PyUnicode_FromString("{}"));
    if (!field) return -1;
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    const Py_ssize_t first = PyUnicode_Find(text, field.get(), 0, length, 1);
    // PyUnicode_Find gives -1 for not found and -2 for an error with an exception set, so the two
    // are told apart here.
    if (first < -1) return -1;
    const Py_ssize_t second = first < 0 ? -1 : PyUnicode_Find(text, field.get(), first + 2, length, 1);
    if (second < -1) return -1;
    if (second < 0) {
        PyErr_SetString(PyExc_RuntimeError, "the refusal template needs two {} fields");
        return -1;
    }
    // For the template "a {} b {} c", first is 2 and second is 7, which gives "a ", " b " and "
    // c"; the + 2 steps over the braces.
    Ref head = Ref::steal(PyUnicode_Substring(text, 0, first));
    Ref middle = Ref::steal(PyUnicode_Substring(text, first + 2, second));
    Ref end = Ref::steal(PyUnicode_Substring(text, second + 2, length));
    if (!head || !middle || !end) return -1;
    PyObject* const tail_pieces[3] = {middle.get(), default_allowed_text, end.get()};
    PyObject* default_tail = join_exact_texts(tail_pieces, 3);
    if (default_tail == nullptr) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_RuntimeError, "the default allowed text is not a str");
        return -1;
    }
    // The fields change only once every piece exists, so an earlier failure leaves the previous
    // ones in place.
    replace_field(state.refusal_head, head.release());
    replace_field(state.refusal_middle, middle.release());
    replace_field(state.refusal_end, end.release());
    replace_field(state.default_refusal_tail, default_tail);
    return 0;
}

PyObject* refusal_message(PyObject* requested, PyObject* allowed) noexcept {
    PyObject* message;
    if (allowed == nullptr) {
        // The stored tail already holds the middle, the default names and the end, so three pieces
        // do the work of five.
        PyObject* const pieces[3] = {state.refusal_head, requested, state.default_refusal_tail};
        message = join_exact_texts(pieces, 3);
        if (message == nullptr) return formatted(requested, state.default_allowed_text);
    } else {
        PyObject* const pieces[5] = {state.refusal_head, requested, state.refusal_middle, allowed,
                                     state.refusal_end};
        message = join_exact_texts(pieces, 5);
        if (message == nullptr) return formatted(requested, allowed);
    }
    return message;
}

}  // namespace ostrel
