#include "canonical_form.hpp"

#include "compat.hpp"
#include "state.hpp"

namespace ostrel {

namespace {

// The ASCII characters that str.strip() removes.
inline bool is_ascii_space(Py_UCS1 c) noexcept {
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1C && c <= 0x1F);
}

inline Py_UCS1 ascii_lower(Py_UCS1 c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<Py_UCS1>(c + ('a' - 'A')) : c;
}

// The default family name whose text is `text` lower-cased, or null. A name
// from the allow-list then needs no new object, and its hash is known already.
Ref default_name_matching(const Py_UCS1* text, Py_ssize_t length) noexcept {
    if (length >= 32 || ((runtime.default_name_lengths >> length) & 1u) == 0) return Ref();
    for (PyObject* name : runtime.text.default_families) {
        if (PyUnicode_GET_LENGTH(name) != length) continue;
        const Py_UCS1* expected = PyUnicode_1BYTE_DATA(name);
        Py_ssize_t i = 0;
        while (i < length && ascii_lower(text[i]) == expected[i]) ++i;
        if (i == length) return Ref::borrow(name);
    }
    return Ref();
}

// str.strip().lower() for an exact, ASCII-only str, without method calls;
// agrees with the method calls that canonical_form makes otherwise. Returns
// null with no exception set when `text` is not ASCII.
Ref strip_lower_ascii(PyObject* text) noexcept {
    if (ensure_ready(text) < 0) return Ref();
    if (!PyUnicode_IS_ASCII(text)) return Ref();
    const Py_UCS1* data = PyUnicode_1BYTE_DATA(text);
    Py_ssize_t start = 0;
    Py_ssize_t end = PyUnicode_GET_LENGTH(text);
    while (start < end && is_ascii_space(data[start])) ++start;
    while (end > start && is_ascii_space(data[end - 1])) --end;
    bool has_upper = false;
    for (Py_ssize_t i = start; i < end; ++i) {
        if (data[i] >= 'A' && data[i] <= 'Z') {
            has_upper = true;
            break;
        }
    }
    if (!has_upper && start == 0 && end == PyUnicode_GET_LENGTH(text)) return Ref::borrow(text);
    Ref known = default_name_matching(data + start, end - start);
    if (known) return known;
    Ref result = Ref::steal(PyUnicode_New(end - start, 127));
    if (!result) return result;
    Py_UCS1* out = PyUnicode_1BYTE_DATA(result.get());
    for (Py_ssize_t i = start; i < end; ++i) *out++ = ascii_lower(data[i]);
    return result;
}

Ref call_method_no_args(PyObject* name, PyObject* self) noexcept {
    PyObject* args[2] = {nullptr, self};
    return Ref::steal(
        PyObject_VectorcallMethod(name, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

}  // namespace

Ref canonical_form(PyObject* value) noexcept {
    Ref text = PyUnicode_CheckExact(value) ? Ref::borrow(value) : Ref::steal(PyObject_Str(value));
    if (!text) return text;
    // Agrees with the method calls below: an exact str's methods cannot be
    // overridden, so its ASCII case is computed here.
    if (PyUnicode_CheckExact(text.get())) {
        Ref result = strip_lower_ascii(text.get());
        if (result || PyErr_Occurred()) return result;
    }
    Ref stripped = call_method_no_args(runtime.text.strip, text.get());
    if (!stripped) return stripped;
    return call_method_no_args(runtime.text.lower, stripped.get());
}

}  // namespace ostrel
