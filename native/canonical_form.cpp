#include "canonical_form.hpp"

#include "ascii_text.hpp"
#include "compat.hpp"
#include "inline.hpp"

#include <cstddef>
#include <cstring>

namespace ostrel {

namespace {

// The canonical form of an exact, ready ASCII str of any length, without
// method calls: it agrees with strip().lower() on such text.
OSTREL_OUT_OF_LINE NewRef canonical_form_of_ascii(PyObject* text) noexcept {
    const unsigned char* data = PyUnicode_1BYTE_DATA(text);
    const std::size_t length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
    std::size_t start = 0, end = length;
    ascii::strip_bounds(data, &start, &end);
    const std::size_t kept = end - start;
    if (kept <= ascii::PackedKey::capacity) {
        // What is kept is a short text: the same road as one given short.
        if (kept == 0) return new_reference(runtime.empty_str);
        bool is_own;
        return str_of_key(ascii::canonical_key(data + start, kept, &is_own));
    }
    static_assert(ascii::PackedKey::capacity >= ascii::word_size, "first_upper reads whole words");
    const std::size_t upper = ascii::first_upper(data + start, kept);
    if (upper == kept && kept == length) return new_reference(text);
    Ref form = NewRef::steal(PyUnicode_New(static_cast<Py_ssize_t>(kept), 127));
    if (!form) return nullptr;
    unsigned char* out = PyUnicode_1BYTE_DATA(form.get());
    // Up to the first capital the text is copied as it stands.
    std::memcpy(out, data + start, upper);
    ascii::lower_copy(out + upper, data + start + upper, kept - upper);
    return form.take();
}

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

// The canonical form of an exact str: of ASCII text without method calls (an
// exact str's methods cannot be overridden), of other text through them.
NewRef canonical_form_of_str(PyObject* text) noexcept {
    if (ensure_ready(text) < 0) return nullptr;
    if (PyUnicode_IS_ASCII(text)) return canonical_form_of_ascii(text);
    return strip_then_lower(text);
}

// Every value but a short text, out of line so that the short road needs
// few registers.
OSTREL_OUT_OF_LINE NewRef canonical_form_general(PyObject* value) noexcept {
    if (PyUnicode_CheckExact(value)) return canonical_form_of_str(value);
    Ref text = NewRef::steal(PyObject_Str(value));
    if (!text) return nullptr;
    if (PyUnicode_CheckExact(text.get())) return canonical_form_of_str(text.get());
    return strip_then_lower(text.get());
}

}  // namespace

OSTREL_OUT_OF_LINE NewRef new_cached_form(FormCache::Slot& slot,
                                         const ascii::PackedKey& key) noexcept {
    if (key.length() == 0) return new_reference(runtime.empty_str);
    Ref form = NewRef::steal(PyUnicode_New(static_cast<Py_ssize_t>(key.length()), 127));
    if (!form) return nullptr;
    ascii::store_key(PyUnicode_1BYTE_DATA(form.get()), key);
    PyObject* const replaced = slot.form;
    slot = {key, new_reference(form.get()).release()};
    Py_XDECREF(replaced);  // an exact str, whose release runs no caller code
    return form.take();
}

NewRef canonical_form(PyObject* value) noexcept {
    if (is_short_text(value)) return str_of_short_form(value, short_form(value));
    return canonical_form_general(value);
}

}  // namespace ostrel
