#include "names.hpp"

#include "compat.hpp"

#include <cstddef>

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
[[gnu::cold, gnu::noinline]] std::nullptr_t raise_made_by(PyObject* factory,
                                                          PyObject* message) noexcept {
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
    const std::uint64_t version = namespace_version(runtime.namespace_dict);
    if (cache.version != version) {
        // Keyed by the version read before the search: a search that changed the
        // dict leaves the record stale, never wrong. Every module text has its
        // hash computed at load time (make_module_texts), so it is read here.
        PyObject* found = _PyDict_GetItem_KnownHash(runtime.namespace_dict, name,
                                                    reinterpret_cast<PyASCIIObject*>(name)->hash);
        if (found == nullptr) PyErr_Clear();
        cache.version = version;
        cache.value = found;
    }
    if (cache.value != nullptr) return Ref::borrow(cache.value);
    return look_up_builtin(name);
}

[[gnu::cold, gnu::noinline]] std::nullptr_t raise_safety_error(NameCache& cache,
                                                               PyObject* message) noexcept {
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

[[gnu::cold, gnu::noinline]] std::nullptr_t raise_unsupported(PyObject* invalid,
                                                              PyObject* allowed_set,
                                                              PyObject* allowed_text) noexcept {
    Ref safety_error = look_up_name(runtime.unsupported_error_cache, runtime.text.safety_error);
    if (!safety_error) return nullptr;
    Ref requested = sorted_unique_text(invalid);
    if (!requested) return nullptr;
    Ref allowed = allowed_text != nullptr ? Ref::borrow(allowed_text)
                                          : sorted_unique_text(allowed_set);
    if (!allowed) return nullptr;
    PyObject* args[4] = {nullptr, runtime.text.family_unsupported, requested.get(), allowed.get()};
    Ref message = Ref::steal(PyObject_VectorcallMethod(
        runtime.text.format, args + 1, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!message) return nullptr;
    return raise_made_by(safety_error.get(), message.get());
}

}  // namespace ostrel
