#include "canonical_form.hpp"

#include "ascii_text.hpp"
#include "compat.hpp"
#include "state.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ostrel {

namespace {

// The default family name whose text is `text` lower-cased, or null. A name
// from the allow-list then needs no new object, and its hash is known already.
inline Ref default_name_matching(const unsigned char* text, std::size_t length) noexcept {
    const DefaultNamesByLength& table = runtime.default_names_by_length;
    if (length > static_cast<std::size_t>(DefaultNamesByLength::longest)) return nullptr;
    for (int i = table.begin[length]; i < table.begin[length + 1]; ++i) {
        PyObject* name = table.names[i];
        if (ascii::equals_lowered(text, PyUnicode_1BYTE_DATA(name), length))
            return Ref::borrow(name);
    }
    return nullptr;
}

// The canonical form of data[start, end) of `text`, given that its first
// capital is at offset `upper` of that range (or none, `upper` = its length).
inline Ref lowered_range(PyObject* text, const unsigned char* data, std::size_t start,
                         std::size_t end, std::size_t upper) noexcept {
    const std::size_t kept = end - start;
    if (upper == kept && kept == static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)))
        return Ref::borrow(text);
    Ref known = default_name_matching(data + start, kept);
    if (known) return known;
    Ref result = Ref::steal(PyUnicode_New(static_cast<Py_ssize_t>(kept), 127));
    if (!result) return nullptr;
    unsigned char* out = PyUnicode_1BYTE_DATA(result.get());
    // Up to the first capital the text is copied as it stands.
    std::memcpy(out, data + start, upper);
    ascii::lower_copy(out + upper, data + start + upper, kept - upper);
    return result;
}

// The word-at-a-time road for any ready ASCII str, out of line so that the
// short road stays small enough to inline.
[[gnu::noinline]] Ref strip_lower_long_ascii(PyObject* text, const unsigned char* data,
                                             std::size_t length) noexcept {
    std::size_t start = 0, end = length;
    ascii::strip_bounds(data, &start, &end);
    return lowered_range(text, data, start, end, ascii::first_upper(data + start, end - start));
}

// The slot of the form cache for `form`: a multiplicative hash of its words
// and length.
inline FormCache::Slot& form_cache_slot(const PackedForm& form) noexcept {
    constexpr ascii::Word golden = 0x9E3779B97F4A7C15u;
    const ascii::Word mixed = ((form.text.lo + form.length) * golden ^ form.text.hi) * golden;
    return runtime.form_cache.slots[mixed >> (64 - FormCache::slot_bits)];
}

// A new str of `form`, kept in its slot of the form cache in place of the
// form there before (an exact str, whose release runs no caller code).
[[gnu::noinline]] Ref new_cached_form(FormCache::Slot& slot, const PackedForm& form) noexcept {
    Ref result = Ref::steal(PyUnicode_New(static_cast<Py_ssize_t>(form.length), 127));
    if (!result) return nullptr;
    ascii::store_packed(PyUnicode_1BYTE_DATA(result.get()), form.text, form.length);
    PyObject* const replaced = slot.form;
    slot = {form, Ref::borrow(result.get()).release()};
    Py_XDECREF(replaced);
    return result;
}

// The str of the canonical form `form` of `text`, which packed_canonical_form
// gave: `text` itself, a default name, or one from the form cache.
[[gnu::always_inline]] inline Ref str_of_packed_form(PyObject* text, const PackedForm& form,
                                                     bool is_own_form) noexcept {
    if (is_own_form) return Ref::borrow(text);
    if (PyObject* known = default_name_with_text(form)) return Ref::borrow(known);
    // A str handed out is never changed in place: the cache's reference keeps
    // its count above one, which in-place concatenation requires.
    FormCache::Slot& slot = form_cache_slot(form);
    if (slot.form != nullptr && slot.text == form) return Ref::borrow(slot.form);
    return new_cached_form(slot, form);
}

// The short road: a compact ASCII str of 1 to 16 characters is held in two
// words (ascii::PackedText), so that stripping, the capital test, lowering
// and the look-up of a default name take a few word operations each.
// Agrees with strip_lower_long_ascii.
[[gnu::always_inline]] inline Ref strip_lower_packed(PyObject* text) noexcept {
    bool is_own_form;
    const PackedForm form = packed_canonical_form(text, &is_own_form);
    return str_of_packed_form(text, form, is_own_form);
}

// str.strip().lower() for an exact, ASCII-only str, without method calls;
// agrees with the method calls that canonical_form makes otherwise. Returns
// null with no exception set when `text` is not ASCII.
inline Ref strip_lower_ascii(PyObject* text) noexcept {
    if (ensure_ready(text) < 0) return nullptr;
    if (!PyUnicode_IS_ASCII(text)) return nullptr;
    return strip_lower_long_ascii(text, PyUnicode_1BYTE_DATA(text),
                                  static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)));
}

[[gnu::noinline]] Ref call_method_no_args(PyObject* name, PyObject* self) noexcept {
    PyObject* args[2] = {nullptr, self};
    return Ref::steal(
        PyObject_VectorcallMethod(name, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

}  // namespace

// strip() then lower() through the methods of those names.
Ref strip_then_lower(PyObject* text) noexcept {
    Ref stripped = call_method_no_args(runtime.text.strip, text);
    if (!stripped) return stripped;
    return call_method_no_args(runtime.text.lower, stripped.get());
}

namespace {

// Every value but the short road's, out of line so that the short road needs
// few registers.
[[gnu::noinline]] PyObject* canonical_form_general(PyObject* value) noexcept {
    // Agrees with the method calls of strip_then_lower: an exact str's methods
    // cannot be overridden, so its ASCII case is computed here.
    if (PyUnicode_CheckExact(value)) {
        Ref result = strip_lower_ascii(value);
        if (result || PyErr_Occurred()) return result.release();
        return strip_then_lower(value).release();
    }
    Ref text = Ref::steal(PyObject_Str(value));
    if (!text) return nullptr;
    if (PyUnicode_CheckExact(text.get())) {
        Ref result = strip_lower_ascii(text.get());
        if (result || PyErr_Occurred()) return result.release();
    }
    return strip_then_lower(text.get()).release();
}

}  // namespace

PyObject* canonical_form_reference(PyObject* value) noexcept {
    // is_short_text, written out: through the helper GCC lays out this branch,
    // the hottest of the module, in a way measured about 0.15x of the floor
    // call slower on a short link value (`make bench`, "link, string").
    if (PyUnicode_CheckExact(value) && is_packable(value) && PyUnicode_GET_LENGTH(value) != 0)
        return strip_lower_packed(value).release();
    return canonical_form_general(value);
}

PyObject* packed_form_reference(PyObject* text, const PackedForm& form, bool is_own_form) noexcept {
    return str_of_packed_form(text, form, is_own_form).release();
}

void index_default_names() noexcept {
    constexpr int longest = DefaultNamesByLength::longest;
    DefaultNamesByLength table{};
    std::uint8_t count[longest + 1] = {};
    for (PyObject* name : runtime.text.default_families) {
        const Py_ssize_t length = PyUnicode_GET_LENGTH(name);
        if (length <= longest) ++count[length];
    }
    for (int n = 0; n <= longest; ++n)
        table.begin[n + 1] = static_cast<std::uint8_t>(table.begin[n] + count[n]);
    std::uint8_t next[longest + 1];
    for (int n = 0; n <= longest; ++n) next[n] = table.begin[n];
    for (PyObject* name : runtime.text.default_families) {
        const Py_ssize_t length = PyUnicode_GET_LENGTH(name);
        if (length > longest) continue;
        const int slot = next[length]++;
        table.names[slot] = name;
        table.packed[slot] =
            is_short_text(name) ? packed_text(name).text : DefaultNamesByLength::not_packed;
    }
    runtime.default_names_by_length = table;
}

}  // namespace ostrel
