#include "canonical_form.hpp"

#include "ascii_text.hpp"
#include "compat.hpp"
#include "inline.hpp"

#include <cstddef>
#include <cstring>

namespace ostrel {

namespace {

// Every road below computes strip() then lower() of one text from its
// characters, and is given `own`: the text's own object when it is an exact
// str, which is then its own form where stripping and lowering change
// nothing (an exact str's strip() hands itself back then, and its lower() an
// equal new str); null when the text is a str subclass's, whose form is
// always an exact str.

// --- ASCII text -------------------------------------------------------------------

// A new str of data[0, n) lowered, kept in `slot` under `key`.
OSTREL_OUT_OF_LINE NewRef new_wide_form(FormCache::Slot& slot, ascii::PackedKey key,
                                        const unsigned char* data, std::size_t n) noexcept {
    Ref form = NewRef::steal(PyUnicode_New(static_cast<Py_ssize_t>(n), 127));
    if (!form) return nullptr;
    ascii::lower_copy(PyUnicode_1BYTE_DATA(form.get()), data, n);
    PyObject* const replaced = slot.form;
    slot = {key, new_reference(form.get()).release()};
    Py_XDECREF(replaced);  // an exact str, whose release runs no caller code
    return form.take();
}

// The form of the stripped ASCII text data[0, n), 16 <= n <= 32: `own`, or
// the str the form cache keeps (made now when it has none). The cache's key
// of such a form is a hash of its words with the length byte of n (more than
// any packed key holds, so it is no packed key's); a str found under it is
// compared with the form word by word. Out of line, as a leaf: a text
// found in the cache needs no register saved.
OSTREL_OUT_OF_LINE NewRef str_of_wide_text(const unsigned char* data, std::size_t n,
                                      PyObject* own) noexcept {
    bool had_upper;
    const ascii::WideWords form = ascii::lowered(ascii::load_wide(data, n), &had_upper);
    if (!had_upper && own != nullptr) return new_reference(own);
    const ascii::PackedKey key = {ascii::wide_hash(form), ascii::length_byte(n)};
    FormCache::Slot& slot = runtime.form_cache.slot_for(key);
    if (slot.form != nullptr && slot.key == key &&
        ascii::load_wide(compact_ascii_chars(slot.form), n) == form)
        return new_reference(slot.form);
    return new_wide_form(slot, key, data, n);
}

// The form of the stripped ASCII text data[0, n), n > 32: `own`, or a new
// str.
OSTREL_INLINE NewRef form_of_long_ascii(const unsigned char* data, std::size_t n,
                                             PyObject* own) noexcept {
    static_assert(ascii::wide_capacity >= ascii::word_size, "first_upper reads whole words");
    const std::size_t upper = ascii::first_upper(data, n);
    if (upper == n && own != nullptr) return new_reference(own);
    Ref form = NewRef::steal(PyUnicode_New(static_cast<Py_ssize_t>(n), 127));
    if (!form) return nullptr;
    unsigned char* out = PyUnicode_1BYTE_DATA(form.get());
    // Up to the first capital the text is copied as it stands.
    std::memcpy(out, data, upper);
    ascii::lower_copy(out + upper, data + upper, n - upper);
    return form.take();
}

// The form of the ASCII text data[0, length), no short text of an exact str:
// what is kept once stripped is a short text's form (a packed key), a text
// of up to 32 characters (kept in the form cache) or a longer one (a new str
// made a word at a time).
OSTREL_OUT_OF_LINE NewRef form_of_ascii_stripped(const unsigned char* data, std::size_t length,
                                                 PyObject* own, bool* has_default_text) noexcept {
    std::size_t start = 0, end = length;
    if (length <= ascii::wide_capacity) {
        // A text this short has few blanks: a byte at a time.
        while (start < end && ascii::is_space(data[start])) ++start;
        while (end > start && ascii::is_space(data[end - 1])) --end;
    } else {
        ascii::strip_bounds(data, &start, &end);
    }
    const std::size_t kept = end - start;
    if (kept <= ascii::PackedKey::capacity) {
        if (kept == 0) return new_reference(runtime.empty_str);
        bool is_own;
        return str_of_key(ascii::canonical_key(data + start, kept, &is_own), has_default_text);
    }
    if (kept != length) own = nullptr;
    if (kept <= ascii::wide_capacity) return str_of_wide_text(data + start, kept, own);
    return form_of_long_ascii(data + start, kept, own);
}

// The same, a text of 16 to 32 characters with no blank at either end sent
// to its road at once (form_of_ascii_stripped saves registers that the road
// does not need).
OSTREL_INLINE NewRef form_of_ascii(const unsigned char* data, std::size_t length, PyObject* own,
                                   bool* has_default_text) noexcept {
    static_assert(ascii::PackedKey::capacity + 1 == 2 * ascii::word_size,
                  "the wide road starts where packed keys end");
    if (length - (ascii::PackedKey::capacity + 1) < ascii::wide_capacity - ascii::PackedKey::capacity &&
        !ascii::is_space(data[0]) && !ascii::is_space(data[length - 1]))
        return str_of_wide_text(data, length, own);
    return form_of_ascii_stripped(data, length, own, has_default_text);
}

// --- Latin-1 text -----------------------------------------------------------------

// What str.strip() removes and what str.lower() makes of each Latin-1
// character, read from the interpreter's own tables the first time a text
// needs them; `state` is 1 once they are read, -1 if some character's lower
// case is not Latin-1, or is ASCII for a character that is not (then such
// text keeps the method calls). One table for the process: the
// interpreter's characters do not change between runtimes.
struct Latin1Table {
    unsigned char lower[256];
    bool space[256];
    int state;
};
Latin1Table latin1;

OSTREL_COLD bool read_latin1_table() noexcept {
    for (unsigned c = 0; c < 256; ++c) {
        const Py_UCS4 lower = simple_lower_case(c);
        if (lower > 255 || (lower < 0x80) != (c < 0x80)) {
            latin1.state = -1;
            return false;
        }
        latin1.lower[c] = static_cast<unsigned char>(lower);
        latin1.space[c] = is_unicode_space(c);
    }
    latin1.state = 1;
    return true;
}

inline bool latin1_lowers_in_place() noexcept {
    return latin1.state > 0 || (latin1.state == 0 && read_latin1_table());
}

}  // namespace

Latin1Tables latin1_tables() noexcept {
    if (!latin1_lowers_in_place()) return {nullptr, nullptr};
    return {latin1.lower, latin1.space};
}

namespace {

// The form of the Latin-1 text data[0, length) with some character above
// ASCII: stripped, and lowered through the table into one new str (`own` if
// nothing changes). What is kept may be ASCII, whose form then takes the
// ASCII road: a str's kind is always the narrowest that holds its
// characters, as strip()'s result has.
OSTREL_OUT_OF_LINE NewRef form_of_latin1(const unsigned char* data, std::size_t length,
                                         PyObject* own, bool* has_default_text) noexcept {
    std::size_t start = 0, end = length;
    while (start < end && latin1.space[data[start]]) ++start;
    while (end > start && latin1.space[data[end - 1]]) --end;
    const std::size_t kept = end - start;
    if (kept == 0) return new_reference(runtime.empty_str);
    const unsigned char* const text = data + start;
    unsigned any = 0, changed = 0;
    for (std::size_t i = 0; i < kept; ++i) {
        any |= text[i];
        changed |= latin1.lower[text[i]] ^ text[i];
    }
    if (any < 0x80) return form_of_ascii(text, kept, nullptr, has_default_text);
    if (changed == 0 && kept == length && own != nullptr) return new_reference(own);
    // Lowering keeps each character above ASCII above it (the table holds
    // no other), so the form is as wide as the text.
    Ref form = NewRef::steal(PyUnicode_New(static_cast<Py_ssize_t>(kept), 255));
    if (!form) return nullptr;
    unsigned char* const out = PyUnicode_1BYTE_DATA(form.get());
    for (std::size_t i = 0; i < kept; ++i) out[i] = latin1.lower[text[i]];
    return form.take();
}

// --- other text: the methods --------------------------------------------------------

OSTREL_OUT_OF_LINE NewRef call_method_no_args(PyObject* name, PyObject* self) noexcept {
    PyObject* args[2] = {nullptr, self};
    return NewRef::steal(
        PyObject_VectorcallMethod(name, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// strip() then lower() of `text`, through the methods of those names.
NewRef strip_then_lower(PyObject* text) noexcept {
    Ref stripped = call_method_no_args(runtime.text.strip, text);
    if (!stripped) return nullptr;
    return call_method_no_args(runtime.text.lower, stripped.get());
}

// The same for an exact, ready str of two or four bytes a character: its
// strip() is left out when neither end is whitespace, as it would hand the
// text itself back.
OSTREL_OUT_OF_LINE NewRef strip_then_lower_exact(PyObject* text) noexcept {
    const int kind = PyUnicode_KIND(text);
    const void* const data = PyUnicode_DATA(text);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    if (!is_unicode_space(PyUnicode_READ(kind, data, 0)) &&
        !is_unicode_space(PyUnicode_READ(kind, data, length - 1)))
        return call_method_no_args(runtime.text.lower, text);
    return strip_then_lower(text);
}

// --- the roads by value -------------------------------------------------------------

// The form of the characters of the ready str `text`, ASCII or Latin-1, or
// null without an exception when they are neither (or Latin-1 cannot be
// lowered by its table).
OSTREL_INLINE NewRef form_of_one_byte_text(PyObject* text, PyObject* own, bool* has_default_text,
                                           bool* done) noexcept {
    const unsigned char* const data = PyUnicode_1BYTE_DATA(text);
    const std::size_t length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
    *done = true;
    if (PyUnicode_IS_ASCII(text)) return form_of_ascii(data, length, own, has_default_text);
    if (PyUnicode_KIND(text) == PyUnicode_1BYTE_KIND && latin1_lowers_in_place())
        return form_of_latin1(data, length, own, has_default_text);
    *done = false;
    return nullptr;
}

// The canonical form of an exact str: of text of one byte a character from
// its characters (an exact str's methods cannot be overridden), of other
// text through the methods.
NewRef canonical_form_of_str(PyObject* text, bool* has_default_text) noexcept {
    if (ensure_ready(text) < 0) return nullptr;
    bool done;
    NewRef form = form_of_one_byte_text(text, text, has_default_text, &done);
    if (done) return form;
    return strip_then_lower_exact(text);
}

// Every value but a short text, out of line so that the short road needs
// few registers. A str subclass whose str() is str's own has the form of its
// characters: str() would only copy them into an exact str, whose strip()
// and lower() are str's (the subclass's own methods are never called).
OSTREL_OUT_OF_LINE NewRef canonical_form_general(PyObject* value, bool* has_default_text) noexcept {
    if (PyUnicode_CheckExact(value)) return canonical_form_of_str(value, has_default_text);
    if (PyUnicode_Check(value) && has_str_own_conversion(value)) {
        if (ensure_ready(value) < 0) return nullptr;
        const std::size_t length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(value));
        if (PyUnicode_IS_ASCII(value) && length - 1 < ascii::PackedKey::capacity) {
            // The usual subclass's text is short: its form is a packed key.
            bool is_own;
            return str_of_key(ascii::canonical_key(PyUnicode_1BYTE_DATA(value), length, &is_own),
                              has_default_text);
        }
        bool done;
        NewRef form = form_of_one_byte_text(value, nullptr, has_default_text, &done);
        if (done) return form;
    }
    Ref text = NewRef::steal(PyObject_Str(value));
    if (!text) return nullptr;
    if (PyUnicode_CheckExact(text.get())) return canonical_form_of_str(text.get(), has_default_text);
    return strip_then_lower(text.get());
}

}  // namespace

OSTREL_OUT_OF_LINE NewRef new_cached_form(FormCache::Slot& slot, ascii::PackedKey key) noexcept {
    if (key.length() == 0) return new_reference(runtime.empty_str);
    Ref form = NewRef::steal(PyUnicode_New(static_cast<Py_ssize_t>(key.length()), 127));
    if (!form) return nullptr;
    ascii::store_key(PyUnicode_1BYTE_DATA(form.get()), key);
    PyObject* const replaced = slot.form;
    slot = {key, new_reference(form.get()).release()};
    Py_XDECREF(replaced);  // an exact str, whose release runs no caller code
    return form.take();
}

// A short text's form here, other ASCII text of an exact str at once on its
// road, every other value on the general road.
NewRef canonical_form(PyObject* value) noexcept {
    if (is_short_text(value)) return str_of_short_form(value, short_form(value));
    if (PyUnicode_CheckExact(value) && is_compact_ascii(value))
        return form_of_ascii(compact_ascii_chars(value),
                             static_cast<std::size_t>(PyUnicode_GET_LENGTH(value)), value, nullptr);
    return canonical_form_general(value, nullptr);
}

NewRef canonical_form(PyObject* value, bool* has_default_text) noexcept {
    if (is_short_text(value)) return str_of_short_form(value, short_form(value), has_default_text);
    if (PyUnicode_CheckExact(value) && is_compact_ascii(value))
        return form_of_ascii(compact_ascii_chars(value),
                             static_cast<std::size_t>(PyUnicode_GET_LENGTH(value)), value,
                             has_default_text);
    return canonical_form_general(value, has_default_text);
}

}  // namespace ostrel
