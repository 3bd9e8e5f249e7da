#include "checks.hpp"

#include "state.hpp"

#include <cstdint>
#include <utility>

namespace ostrel {

namespace {

// --- canonical form ---------------------------------------------------------

// The ASCII characters that str.strip() removes.
inline bool is_ascii_space(Py_UCS1 c) noexcept {
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1C && c <= 0x1F);
}

// str.strip().lower() for an exact, ASCII-only str, without method calls;
// gives the same text as the method calls would. Returns null with no
// exception set when `text` is not ASCII.
PyObject* strip_lower_ascii(PyObject* text) noexcept {
    if (PyUnicode_READY(text) < 0) return nullptr;
    if (!PyUnicode_IS_ASCII(text)) return nullptr;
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
    if (!has_upper && start == 0 && end == PyUnicode_GET_LENGTH(text)) {
        Py_INCREF(text);
        return text;
    }
    PyObject* result = PyUnicode_New(end - start, 127);
    if (result == nullptr) return nullptr;
    Py_UCS1* out = PyUnicode_1BYTE_DATA(result);
    for (Py_ssize_t i = start; i < end; ++i) {
        const Py_UCS1 c = data[i];
        *out++ = (c >= 'A' && c <= 'Z') ? static_cast<Py_UCS1>(c + ('a' - 'A')) : c;
    }
    return result;
}

PyObject* call_method_no_args(PyObject* name, PyObject* self) noexcept {
    PyObject* args[2] = {nullptr, self};
    return PyObject_VectorcallMethod(name, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// The text of a value (itself if exactly str, else str(value)), stripped and
// lower-cased through the methods of that name.
PyObject* canonical_form(PyObject* value) noexcept {
    Ref text;
    if (PyUnicode_CheckExact(value)) {
        text = Ref::borrow(value);
    } else {
        text = Ref::steal(PyObject_Str(value));
        if (!text) return nullptr;
    }
    // An exact str's methods cannot be overridden, so its ASCII case is done here.
    if (PyUnicode_CheckExact(text.get())) {
        PyObject* result = strip_lower_ascii(text.get());
        if (result != nullptr || PyErr_Occurred()) return result;
    }
    Ref stripped = Ref::steal(call_method_no_args(state.text.strip, text.get()));
    if (!stripped) return nullptr;
    return call_method_no_args(state.text.lower, stripped.get());
}

// --- collection walk --------------------------------------------------------

// Calls `visit` for every element of `collection`. Exact lists and tuples are
// walked by index with the length read again before every step; anything
// else through its iterator. Returns -1 with an exception set on failure.
template <class Visit>
int walk_collection(PyObject* collection, Visit&& visit) noexcept {
    if (PyList_CheckExact(collection)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(collection); ++i) {
            Ref item = Ref::borrow(PyList_GET_ITEM(collection, i));
            if (visit(item.get()) < 0) return -1;
        }
        return 0;
    }
    if (PyTuple_CheckExact(collection)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(collection); ++i) {
            Ref item = Ref::borrow(PyTuple_GET_ITEM(collection, i));
            if (visit(item.get()) < 0) return -1;
        }
        return 0;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(collection));
    if (!iterator) return -1;
    for (;;) {
        Ref item = Ref::steal(Py_TYPE(iterator.get())->tp_iternext(iterator.get()));
        if (!item) {
            if (PyErr_Occurred()) {
                if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return -1;
                PyErr_Clear();
            }
            return 0;
        }
        if (visit(item.get()) < 0) return -1;
    }
}

// --- module-level name look-up ----------------------------------------------

// One per look-up site. `value` is borrowed: the namespace keeps it alive for
// as long as its version tag is unchanged.
struct NameCache {
    std::uint64_t version = 0;
    PyObject* value = nullptr;
};

NameCache normalize_family_spec_cache;
NameCache safety_error_cache_missing;
NameCache safety_error_cache_empty;
NameCache safety_error_cache_unsupported;

[[gnu::noinline]] PyObject* look_up_builtin(PyObject* name) noexcept {
    PyObject* value = PyObject_GetAttr(state.builtins, name);
    if (value == nullptr && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return value;
}

// Finds `name` in the module namespace, else in builtins; a new reference.
PyObject* look_up_name(NameCache& cache, PyObject* name) noexcept {
    PyDictObject* ns = reinterpret_cast<PyDictObject*>(state.namespace_dict);
    const std::uint64_t version = ns->ma_version_tag;
    if (cache.version != version) {
        // Keyed by the tag read before the search: a search that changed the
        // dict leaves the record stale, never wrong.
        PyObject* found = _PyDict_GetItem_KnownHash(state.namespace_dict, name,
                                                    reinterpret_cast<PyASCIIObject*>(name)->hash);
        if (found == nullptr) PyErr_Clear();
        cache.version = version;
        cache.value = found;
    }
    if (cache.value != nullptr) {
        Py_INCREF(cache.value);
        return cache.value;
    }
    return look_up_builtin(name);
}

// --- raising ----------------------------------------------------------------

// Calls `factory` with the message and raises what it returns.
[[gnu::cold, gnu::noinline]] PyObject* raise_made_by(PyObject* factory, PyObject* message) noexcept {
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

[[gnu::cold, gnu::noinline]] PyObject* raise_safety_error(NameCache& cache,
                                                          PyObject* message) noexcept {
    Ref safety_error = Ref::steal(look_up_name(cache, state.text.safety_error));
    if (!safety_error) return nullptr;
    return raise_made_by(safety_error.get(), message);
}

// The distinct names of `names`, sorted and joined with ", ".
PyObject* sorted_unique_text(PyObject* names) noexcept {
    Ref unique = Ref::steal(PySet_New(names));
    if (!unique) return nullptr;
    Ref listed = Ref::steal(PySequence_List(unique.get()));
    if (!listed) return nullptr;
    if (PyList_Sort(listed.get()) < 0) return nullptr;
    return PyUnicode_Join(state.text.list_separator, listed.get());
}

[[gnu::cold, gnu::noinline]] PyObject* raise_unsupported(PyObject* invalid,
                                                         PyObject* allowed_set) noexcept {
    Ref safety_error =
        Ref::steal(look_up_name(safety_error_cache_unsupported, state.text.safety_error));
    if (!safety_error) return nullptr;
    Ref requested = Ref::steal(sorted_unique_text(invalid));
    if (!requested) return nullptr;
    Ref allowed = Ref::steal(sorted_unique_text(allowed_set));
    if (!allowed) return nullptr;
    PyObject* args[4] = {nullptr, state.text.family_unsupported, requested.get(), allowed.get()};
    Ref message = Ref::steal(PyObject_VectorcallMethod(
        state.text.format, args + 1, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!message) return nullptr;
    return raise_made_by(safety_error.get(), message.get());
}

}  // namespace

// --- the three bodies -------------------------------------------------------

PyObject* normalize_family_spec_body(PyObject* const* slots) noexcept {
    PyObject* family = slots[0];
    if (family == Py_None) return PyList_New(0);

    PyTypeObject* type = Py_TYPE(family);
    const bool collection = PyList_Check(family) || PyTuple_Check(family) ||
                            type == &PySet_Type || PyType_IsSubtype(type, &PySet_Type);
    if (!collection) {
        // A single item: the one-element walk, without building its list.
        Ref canonical = Ref::steal(canonical_form(family));
        if (!canonical) return nullptr;
        PyObject* normalized = PyList_New(1);
        if (normalized == nullptr) return nullptr;
        PyList_SET_ITEM(normalized, 0, canonical.release());
        return normalized;
    }

    Ref items = Ref::borrow(family);
    Ref normalized = Ref::steal(PyList_New(0));
    if (!normalized) return nullptr;
    const int walked = walk_collection(items.get(), [&](PyObject* item) noexcept -> int {
        if (item == Py_None) return 0;
        Ref canonical = Ref::steal(canonical_form(item));
        if (!canonical) return -1;
        return PyList_Append(normalized.get(), canonical.get());
    });
    if (walked < 0) return nullptr;
    return normalized.release();
}

PyObject* normalize_link_value_body(PyObject* const* slots) noexcept {
    PyObject* link_val = slots[0];
    if (link_val == Py_None) Py_RETURN_NONE;
    if (!PyDict_Check(link_val)) return canonical_form(link_val);

    PyObject* args[3] = {nullptr, link_val, state.text.model};
    Ref model_val = Ref::steal(PyObject_VectorcallMethod(
        state.text.get, args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!model_val) return nullptr;
    if (model_val.get() == Py_None) Py_RETURN_NONE;
    return canonical_form(model_val.get());
}

PyObject* enforce_allowed_family_body(PyObject* const* slots) noexcept {
    PyObject* kwargs = slots[0];
    PyObject* allowed = slots[1];

    Ref allowed_set = Ref::steal(PySet_New(nullptr));
    if (!allowed_set) return nullptr;
    const int walked = walk_collection(allowed, [&](PyObject* a) noexcept -> int {
        Ref canonical = Ref::steal(canonical_form(a));
        if (!canonical) return -1;
        return PySet_Add(allowed_set.get(), canonical.get());
    });
    if (walked < 0) return nullptr;

    const int present = PyDict_Contains(kwargs, state.text.family);
    if (present < 0) return nullptr;
    if (present == 0) return raise_safety_error(safety_error_cache_missing, state.text.family_missing);

    Ref normalize = Ref::steal(
        look_up_name(normalize_family_spec_cache, state.text.normalize_family_spec));
    if (!normalize) return nullptr;
    PyObject* requested = PyDict_GetItemWithError(kwargs, state.text.family);
    if (requested == nullptr) {
        if (PyErr_Occurred()) return nullptr;
        requested = Py_None;
    }
    // Held for the call: the callee may remove it from kwargs.
    Ref requested_ref = Ref::borrow(requested);
    PyObject* args[2] = {nullptr, requested_ref.get()};
    Ref result = Ref::steal(
        PyObject_Vectorcall(normalize.get(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!result) return nullptr;
    Ref normalized;
    if (PyList_CheckExact(result.get()) && Py_REFCNT(result.get()) == 1) {
        normalized = std::move(result);
    } else {
        normalized = Ref::steal(PySequence_List(result.get()));
        if (!normalized) return nullptr;
    }

    if (PyList_GET_SIZE(normalized.get()) == 0)
        return raise_safety_error(safety_error_cache_empty, state.text.family_empty);

    Ref invalid;  // made on the first disallowed name
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(normalized.get()); ++i) {
        Ref fam = Ref::borrow(PyList_GET_ITEM(normalized.get(), i));
        // The `in` operator's rule: a set name is looked up as the equal frozenset.
        const int contained = PySequence_Contains(allowed_set.get(), fam.get());
        if (contained < 0) return nullptr;
        if (contained) continue;
        if (!invalid) {
            invalid = Ref::steal(PyList_New(0));
            if (!invalid) return nullptr;
        }
        if (PyList_Append(invalid.get(), fam.get()) < 0) return nullptr;
    }
    if (invalid) return raise_unsupported(invalid.get(), allowed_set.get());

    return PyList_AsTuple(normalized.get());
}

void forget_name_caches() noexcept {
    for (NameCache* cache : {&normalize_family_spec_cache, &safety_error_cache_missing,
                             &safety_error_cache_empty, &safety_error_cache_unsupported})
        *cache = NameCache{};
}

}  // namespace ostrel
