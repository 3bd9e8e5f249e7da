#include "names.hpp"

#include "compat.hpp"

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <utility>

namespace ostrel {

namespace {

[[gnu::noinline]] Ref look_up_builtin(PyObject* name) noexcept {
    Ref value = Ref::steal(PyObject_GetAttr(runtime.builtins, name));
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return value;
}

// Calls `factory` with the message and raises what it returns.
// The refusals are answers a caller may get often, so these are compiled for
// speed (not marked cold), out of the checks' line all the same.
[[gnu::noinline]] std::nullptr_t raise_made_by(PyObject* factory, PyObject* message) noexcept {
    PyObject* args[2] = {nullptr, message};
    Ref made = Ref::steal(
        PyObject_Vectorcall(factory, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!made) return nullptr;
    if (PyExceptionInstance_Check(made.get())) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(made.get())), made.get());
        return nullptr;
    }
    if (PyExceptionClass_Check(made.get())) {
        Ref instance = Ref::steal(PyObject_CallNoArgs(made.get()));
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

}  // namespace

Ref look_up_name(NameCache& cache, PyObject* name) noexcept {
    const std::uint64_t version = dict_version(runtime.namespace_dict);
    if (cache.version == version) {
        if (cache.value != nullptr) return Ref::borrow(cache.value);
        return look_up_builtin(name);
    }
    // Keyed by the version read before the search: a search that changed the
    // dict leaves the record stale, never wrong. Every module text has its
    // hash computed at load time (make_module_texts), so it is read here.
    Ref found = Ref::borrow(_PyDict_GetItem_KnownHash(
        runtime.namespace_dict, name, reinterpret_cast<PyASCIIObject*>(name)->hash));
    if (!found) PyErr_Clear();
    cache.version = version;
    // The value replaced may be the last reference to an object whose
    // finalizer runs code (which may search again): the call holds its own.
    replace_field(cache.value, Ref::borrow(found.get()));
    if (found) return found;
    return look_up_builtin(name);
}

[[gnu::noinline]] std::nullptr_t raise_safety_error(NameCache& cache, PyObject* message) noexcept {
    Ref safety_error = look_up_name(cache, runtime.text.safety_error);
    if (!safety_error) return nullptr;
    return raise_made_by(safety_error.get(), message);
}

Ref sorted_unique_text(PyObject* names) noexcept {
    // Agrees with the set, sort and join below, which give one exact str back as is.
    if (PyList_CheckExact(names) && PyList_GET_SIZE(names) == 1 &&
        PyUnicode_CheckExact(PyList_GET_ITEM(names, 0)))
        return Ref::borrow(PyList_GET_ITEM(names, 0));
    Ref unique = Ref::steal(PySet_New(names));
    if (!unique) return unique;
    Ref listed = Ref::steal(PySequence_List(unique.get()));
    if (!listed) return listed;
    if (PyList_Sort(listed.get()) < 0) return Ref();
    return Ref::steal(PyUnicode_Join(runtime.text.list_separator, listed.get()));
}

namespace {

// One new str holding the exact str `pieces` one after the other.
Ref join_texts(std::initializer_list<PyObject*> pieces) noexcept {
    Py_ssize_t length = 0;
    bool all_ascii = true;
    for (PyObject* piece : pieces) {
        if (ensure_ready(piece) < 0) return nullptr;
        length += PyUnicode_GET_LENGTH(piece);
        all_ascii = all_ascii && PyUnicode_IS_ASCII(piece);
    }
    if (all_ascii) {
        // The usual message: one byte per character throughout.
        Ref joined = Ref::steal(PyUnicode_New(length, 127));
        if (!joined) return nullptr;
        unsigned char* out = PyUnicode_1BYTE_DATA(joined.get());
        for (PyObject* piece : pieces) {
            const std::size_t piece_length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(piece));
            std::memcpy(out, PyUnicode_1BYTE_DATA(piece), piece_length);
            out += piece_length;
        }
        return joined;
    }
    Py_UCS4 max_char = 0;
    for (PyObject* piece : pieces) {
        const Py_UCS4 piece_max = PyUnicode_MAX_CHAR_VALUE(piece);
        if (piece_max > max_char) max_char = piece_max;
    }
    Ref joined = Ref::steal(PyUnicode_New(length, max_char));
    if (!joined) return nullptr;
    Py_ssize_t at = 0;
    for (PyObject* piece : pieces) {
        const Py_ssize_t piece_length = PyUnicode_GET_LENGTH(piece);
        if (PyUnicode_CopyCharacters(joined.get(), at, piece, 0, piece_length) < 0) return nullptr;
        at += piece_length;
    }
    return joined;
}

}  // namespace

Ref refusal_tail_for(PyObject* allowed_text) noexcept {
    return join_texts({runtime.text.refusal_middle, allowed_text, runtime.text.refusal_end});
}

[[gnu::noinline]] std::nullptr_t raise_unsupported(PyObject* invalid,
                                                   AllowedNames& allowed_names) noexcept {
    Ref safety_error = look_up_name(runtime.unsupported_error_cache, runtime.text.safety_error);
    if (!safety_error) return nullptr;
    // Agrees with sorting one exact str: it is its own text.
    Ref requested = PyUnicode_CheckExact(invalid) ? Ref::borrow(invalid) : sorted_unique_text(invalid);
    if (!requested) return nullptr;
    // The texts are exact str (a join makes one), so the message is joined
    // from the template's pieces: the same text that the template's format
    // gives. The default allow-list's tail is made at load time.
    Ref message;
    if (allowed_names.is_default()) {
        message = join_texts({runtime.text.refusal_head, requested.get(),
                              runtime.default_refusal_tail});
    } else {
        PyObject* allowed_set = allowed_names.as_set();
        if (allowed_set == nullptr) return nullptr;
        Ref allowed = sorted_unique_text(allowed_set);
        if (!allowed) return nullptr;
        message = join_texts({runtime.text.refusal_head, requested.get(),
                              runtime.text.refusal_middle, allowed.get(),
                              runtime.text.refusal_end});
    }
    if (!message) return nullptr;
    return raise_made_by(safety_error.get(), message.get());
}

}  // namespace ostrel
