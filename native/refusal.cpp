#include "refusal.hpp"

#include "inline.hpp"
#include "names.hpp"
#include "sorted_join.hpp"
#include "text_join.hpp"

#include <cstring>
#include <string_view>

namespace ostrel {

namespace {

// The message's pieces around its two fields, cut from its template.
constexpr std::string_view refusal_template =
    "ostrel safety check: unsupported family requested: {}. Only {} allowed.";
constexpr std::size_t requested_field = refusal_template.find("{}");
constexpr std::size_t allowed_field = refusal_template.find("{}", requested_field + 2);
constexpr std::string_view refusal_head = refusal_template.substr(0, requested_field);
constexpr std::string_view refusal_middle =
    refusal_template.substr(requested_field + 2, allowed_field - requested_field - 2);
constexpr std::string_view refusal_end = refusal_template.substr(allowed_field + 2);
constexpr std::string_view list_separator = ", ";

}  // namespace

// The refusals are answers a caller may get often, so these are compiled for
// speed (not marked cold), out of the checks' line all the same.
OSTREL_OUT_OF_LINE std::nullptr_t raise_made_by(PyObject* factory, PyObject* message) noexcept {
    PyObject* args[2] = {nullptr, message};
    Ref made = NewRef::steal(
        PyObject_Vectorcall(factory, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!made) return nullptr;
    if (PyExceptionInstance_Check(made.get())) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(made.get())), made.get());
        return nullptr;
    }
    if (PyExceptionClass_Check(made.get())) {
        Ref instance = NewRef::steal(PyObject_CallNoArgs(made.get()));
        if (!instance) return nullptr;
        if (!PyExceptionInstance_Check(instance.get())) {
            PyErr_Format(PyExc_TypeError,
                         "calling %R should have returned an instance of BaseException, not %R",
                         made.get(), reinterpret_cast<PyObject*>(Py_TYPE(instance.get())));
            return nullptr;
        }
        PyErr_SetObject(made.get(), instance.get());
        return nullptr;
    }
    PyErr_SetString(PyExc_TypeError, "raise: exception class must be a subclass of BaseException");
    return nullptr;
}

OSTREL_OUT_OF_LINE std::nullptr_t raise_safety_error(NameCache& cache, PyObject* message) noexcept {
    Ref safety_error = look_up_name(cache, runtime.text.safety_error);
    if (!safety_error) return nullptr;
    return raise_made_by(safety_error.get(), message);
}

NewRef sorted_joined(PyObject* names) noexcept {
    // Texts alone are sorted by their bytes, and the list is left as it is;
    // any other item may run code when compared, as the list's sort does.
    if (PyList_CheckExact(names) && holds_only_ascii_texts(names))
        return sorted_ascii_join(names, list_separator, false);
    if (PyList_Sort(names) < 0) return nullptr;
    return NewRef::steal(PyUnicode_Join(runtime.text.list_separator, names));
}

NewRef requested_names_text(PyObject* invalid) noexcept {
    if (PyUnicode_CheckExact(invalid)) return new_reference(invalid);
    // The distinct names, sorted and joined. Texts alone are equal when
    // their bytes are, so the sort by their bytes leaves the repeats of a
    // text next to each other, and it is joined once.
    if (PyList_CheckExact(invalid) && holds_only_ascii_texts(invalid))
        return sorted_ascii_join(invalid, list_separator, true);
    Ref unique = NewRef::steal(PySet_New(invalid));
    if (!unique) return nullptr;
    Ref listed = NewRef::steal(PySequence_List(unique.get()));
    if (!listed) return nullptr;
    return sorted_joined(listed.get());
}

NewRef allowed_clause_of_text(PyObject* allowed_text) noexcept {
    return join_texts(refusal_middle, allowed_text, refusal_end);
}

namespace {

// The length of the texts of keys[0, count) joined with the separator.
std::size_t joined_keys_length(const ascii::PackedKey* keys, std::size_t count) noexcept {
    std::size_t length = count > 1 ? (count - 1) * list_separator.size() : 0;
    for (std::size_t i = 0; i < count; ++i) length += keys[i].length();
    return length;
}
// Writes them, joined, at `out`; returns the end.
unsigned char* write_joined_keys(unsigned char* out, const ascii::PackedKey* keys,
                                 std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) {
            std::memcpy(out, list_separator.data(), list_separator.size());
            out += list_separator.size();
        }
        ascii::store_key(out, keys[i]);
        out += keys[i].length();
    }
    return out;
}

}  // namespace

NewRef allowed_clause_of_keys(const ascii::PackedKey* sorted_keys, std::size_t count,
                              PyObject* requested) noexcept {
    const std::size_t length =
        refusal_middle.size() + joined_keys_length(sorted_keys, count) + refusal_end.size();
    std::size_t requested_length = 0;
    if (requested != nullptr) {
        if (ensure_ready(requested) < 0) return nullptr;
        if (!PyUnicode_IS_ASCII(requested)) [[unlikely]] {
            Ref clause = allowed_clause_of_keys(sorted_keys, count);
            if (!clause) return nullptr;
            return refusal_message(requested, clause.get());
        }
        requested_length = refusal_head.size() + static_cast<std::size_t>(PyUnicode_GET_LENGTH(requested));
        if (requested_length > static_cast<std::size_t>(PY_SSIZE_T_MAX) - length) {
            PyErr_NoMemory();
            return nullptr;
        }
    }
    Ref clause = NewRef::steal(PyUnicode_New(static_cast<Py_ssize_t>(requested_length + length), 127));
    if (!clause) return nullptr;
    unsigned char* out = PyUnicode_1BYTE_DATA(clause.get());
    if (requested != nullptr) {
        std::memcpy(out, refusal_head.data(), refusal_head.size());
        out += refusal_head.size();
        const auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(requested));
        std::memcpy(out, PyUnicode_DATA(requested), n);
        out += n;
    }
    std::memcpy(out, refusal_middle.data(), refusal_middle.size());
    out = write_joined_keys(out + refusal_middle.size(), sorted_keys, count);
    std::memcpy(out, refusal_end.data(), refusal_end.size());
    return clause.take();
}

NewRef refusal_message(PyObject* requested, PyObject* allowed_clause) noexcept {
    return join_texts(refusal_head, requested, allowed_clause);
}

NewRef refusal_message_of_text(const unsigned char* form, std::size_t length,
                               const unsigned char* latin1_lower, PyObject* allowed_clause) noexcept {
    const auto clause_length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(allowed_clause));
    if (length > static_cast<std::size_t>(PY_SSIZE_T_MAX) - refusal_head.size() - clause_length) {
        PyErr_NoMemory();
        return nullptr;
    }
    Ref message = NewRef::steal(PyUnicode_New(
        static_cast<Py_ssize_t>(refusal_head.size() + length + clause_length),
        latin1_lower == nullptr ? 127 : 255));
    if (!message) return nullptr;
    unsigned char* out = PyUnicode_1BYTE_DATA(message.get());
    std::memcpy(out, refusal_head.data(), refusal_head.size());
    out += refusal_head.size();
    if (latin1_lower == nullptr) {
        ascii::lower_copy(out, form, length);
    } else {
        for (std::size_t i = 0; i < length; ++i) out[i] = latin1_lower[form[i]];
    }
    std::memcpy(out + length, PyUnicode_DATA(allowed_clause), clause_length);
    return message.take();
}

NewRef refusal_message_of_keys(const ascii::PackedKey* requested, std::size_t count,
                               ascii::PackedKey* work, PyObject* allowed_clause) noexcept {
    const SortedKeys sorted = sort_unique_keys(requested, count, work);
    // (At most 17 characters a key with its separator: no overflow.)
    const std::size_t names_length = joined_keys_length(sorted.keys, sorted.count);
    if (ensure_ready(allowed_clause) < 0) return nullptr;
    if (!PyUnicode_IS_ASCII(allowed_clause)) [[unlikely]] {
        Ref names = NewRef::steal(PyUnicode_New(static_cast<Py_ssize_t>(names_length), 127));
        if (!names) return nullptr;
        write_joined_keys(PyUnicode_1BYTE_DATA(names.get()), sorted.keys, sorted.count);
        return refusal_message(names.get(), allowed_clause);
    }
    const auto clause_length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(allowed_clause));
    Ref message = NewRef::steal(PyUnicode_New(
        static_cast<Py_ssize_t>(refusal_head.size() + names_length + clause_length), 127));
    if (!message) return nullptr;
    unsigned char* out = PyUnicode_1BYTE_DATA(message.get());
    std::memcpy(out, refusal_head.data(), refusal_head.size());
    out = write_joined_keys(out + refusal_head.size(), sorted.keys, sorted.count);
    std::memcpy(out, PyUnicode_DATA(allowed_clause), clause_length);
    return message.take();
}

}  // namespace ostrel
