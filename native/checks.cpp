#include "checks.hpp"

#include "canonical_form.hpp"
#include "compat.hpp"
#include "function_object.hpp"
#include "names.hpp"
#include "traceback.hpp"

#include <utility>

namespace ostrel {

namespace {

// A family given as a list, tuple or set (or a subclass) is walked; anything
// else is one name.
inline bool is_family_collection(PyObject* family) noexcept {
    if (PyList_Check(family) || PyTuple_Check(family)) return true;
    if (PyUnicode_CheckExact(family)) return false;  // the usual single name
    PyTypeObject* type = Py_TYPE(family);
    return type == &PySet_Type || PyType_IsSubtype(type, &PySet_Type);
}

// The normalised names of a collection, as a new list.
Ref normalize_family_collection(PyObject* family) noexcept {
    Ref items = Ref::borrow(family);
    Ref normalized = Ref::steal(PyList_New(0));
    if (!normalized) return nullptr;
    const int walked = walk_collection(items.get(), [&](PyObject* item) noexcept -> int {
        if (item == Py_None) return 0;
        Ref canonical = canonical_form(item);
        if (!canonical) return -1;
        return PyList_Append(normalized.get(), canonical.get());
    });
    if (walked < 0) return nullptr;
    return normalized;
}

const FunctionFacts& normalizer_facts() noexcept {
    return function_table[normalize_family_spec_index];
}

// Whether `callable` is still the module's own _normalize_family_spec, whose
// body can then run without a call through the interpreter.
inline bool is_own_normalizer(PyObject* callable) noexcept {
    return Py_TYPE(callable) == function_type() &&
           reinterpret_cast<FunctionObject*>(callable)->facts == &normalizer_facts();
}

// Adds the traceback entry that a call of the normaliser would add.
[[gnu::cold, gnu::noinline]] std::nullptr_t fail_in_normalizer() noexcept {
    add_function_entry(normalizer_facts());
    return nullptr;
}

// The normalised names as a tuple. Agrees with PyList_AsTuple: when the list
// is this call's alone, its items move instead of being copied.
Ref tuple_from_list(Ref normalized) noexcept {
    PyObject* list = normalized.get();
    if (Py_REFCNT(list) != 1) return Ref::steal(PyList_AsTuple(list));
    const Py_ssize_t size = PyList_GET_SIZE(list);
    Ref tuple = Ref::steal(PyTuple_New(size));
    if (!tuple) return nullptr;
    // The allocation may collect garbage, whose finalizers can reach the list.
    if (Py_REFCNT(list) != 1 || PyList_GET_SIZE(list) != size)
        return Ref::steal(PyList_AsTuple(list));
    PyObject** items = reinterpret_cast<PyListObject*>(list)->ob_item;
    for (Py_ssize_t i = 0; i < size; ++i) PyTuple_SET_ITEM(tuple.get(), i, items[i]);
    Py_SET_SIZE(list, 0);  // the tuple owns the items now
    return tuple;
}

// The checks after normalisation: non-empty, every name allowed. Returns the
// names as a tuple.
Ref check_normalized(Ref normalized, AllowedNames& allowed_names) noexcept {
    if (PyList_GET_SIZE(normalized.get()) == 0)
        return raise_safety_error(runtime.empty_error_cache, runtime.text.family_empty);

    Ref invalid;  // made on the first disallowed name
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(normalized.get()); ++i) {
        Ref fam = Ref::borrow(PyList_GET_ITEM(normalized.get(), i));
        const int contained = allowed_names.contains(fam.get());
        if (contained < 0) return nullptr;
        if (contained) continue;
        if (!invalid) {
            invalid = Ref::steal(PyList_New(0));
            if (!invalid) return nullptr;
        }
        if (PyList_Append(invalid.get(), fam.get()) < 0) return nullptr;
    }
    if (invalid) return raise_unsupported(invalid.get(), allowed_names);
    return tuple_from_list(std::move(normalized));
}

// The kwargs of at most this many entries are walked for "family".
constexpr Py_ssize_t walked_kwargs_limit = 8;

// The value of "family" in `kwargs` (borrowed; null when it has none), found
// by walking its entries, when it is an exact dict of a few exact str keys.
// The look-ups of such a dict compare exact str only, so they run no caller
// code and find what the walk finds until the dict changes. Returns false,
// and finds nothing, for any other dict.
inline bool walk_for_family(PyObject* kwargs, PyObject** value) noexcept {
    if (!PyDict_CheckExact(kwargs)) return false;
    const Py_ssize_t size = PyDict_GET_SIZE(kwargs);
    if (size > walked_kwargs_limit) return false;
    PyObject* const family = runtime.text.family;
    PyObject* found = nullptr;
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* item;
    // Nothing runs between the steps, so the dict has `size` entries throughout
    // and the step that would report the end is not needed.
    for (Py_ssize_t i = 0; i < size; ++i) {
        if (!PyDict_Next(kwargs, &position, &key, &item)) return false;
        if (key == family) {
            found = item;
        } else {
            if (!PyUnicode_CheckExact(key)) return false;
            if (same_exact_text(key, family)) found = item;
        }
    }
    *value = found;
    return true;
}

// Runs `run` (a part of the normaliser's body, run without a call) at the
// recursion level that a call of the normaliser with `family` takes: none for
// a plain value, one more for anything else (as run_body does).
template <class Run>
[[gnu::always_inline]] inline Ref as_normalizer_call(PyObject* family, Run&& run) noexcept {
    if (is_plain_value(family)) return run();
    return with_recursion_level(run);
}

// One name, normalised by the module's own normaliser. Agrees with
// check_normalized over its one-element list, without making the list.
Ref check_single_name(PyObject* requested, AllowedNames& allowed_names) noexcept {
    Ref fam = as_normalizer_call(requested, [&]() noexcept { return canonical_form(requested); });
    if (!fam) return fail_in_normalizer();
    const int contained = allowed_names.contains(fam.get());
    if (contained < 0) return nullptr;
    if (!contained) {
        if (PyUnicode_CheckExact(fam.get())) return raise_unsupported(fam.get(), allowed_names);
        Ref invalid = Ref::steal(PyList_New(1));
        if (!invalid) return nullptr;
        PyList_SET_ITEM(invalid.get(), 0, fam.release());
        return raise_unsupported(invalid.get(), allowed_names);
    }
    Ref tuple = Ref::steal(PyTuple_New(1));
    if (!tuple) return nullptr;
    PyTuple_SET_ITEM(tuple.get(), 0, fam.release());
    return tuple;
}

// The most items of `allowed` that the plain road takes.
constexpr Py_ssize_t plain_allowed_limit = AllowedNames::array_capacity;

// Whether an item of `allowed` (an exact list if `is_list`, else an exact
// tuple) has the canonical form `form`: 1 or 0, or -1 when `allowed` is
// longer than the plain road takes or an item is not a short text (whose
// canonical form is compared without a new object). Every item is looked at,
// as the general road canonicalises every item, and one that is not a short
// text may run caller code there.
template <bool is_list>
int plain_items_hold(PyObject* allowed, const PackedForm& form) noexcept {
    const Py_ssize_t size = is_list ? PyList_GET_SIZE(allowed) : PyTuple_GET_SIZE(allowed);
    if (size > plain_allowed_limit) return -1;
    bool held = false;
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject* item = is_list ? PyList_GET_ITEM(allowed, i) : PyTuple_GET_ITEM(allowed, i);
        if (!is_short_text(item)) return -1;
        bool is_own_form;
        held = held || packed_canonical_form(item, &is_own_form) == form;
    }
    return held ? 1 : 0;
}

// An accepted call in which nothing runs caller code or allocates until the
// answer is known: `allowed` an explicit exact list or tuple of a few short
// texts, kwargs walked (walk_for_family), the module's own normaliser in its
// cache, and the family one short text that the allowed names hold. The
// general road takes the same steps then, all without effects, so this road
// may leave the call to it at any of them. Returns false when it does, else
// true with `result` the call's result (null with an exception set).
[[gnu::noinline]] bool take_plain_road(PyObject* kwargs, PyObject* allowed, Ref& result) noexcept {
    const bool is_list = PyList_CheckExact(allowed);
    if (!is_list && !PyTuple_CheckExact(allowed)) return false;
    PyObject* found;
    if (!walk_for_family(kwargs, &found) || found == nullptr || !is_short_text(found)) return false;
    PyObject* const normalizer = cached_name(runtime.normalizer_cache);
    if (normalizer == nullptr || !is_own_normalizer(normalizer)) return false;
    bool is_own_form;
    const PackedForm form = packed_canonical_form(found, &is_own_form);
    const int held = is_list ? plain_items_hold<true>(allowed, form)
                             : plain_items_hold<false>(allowed, form);
    if (held != 1) return false;
    // Accepted: the rest is check_single_name's, from the name's canonical form.
    const Ref requested = Ref::borrow(found);
    Ref fam = Ref::steal(packed_form_reference(requested.get(), form, is_own_form));
    if (!fam) {
        result = fail_in_normalizer();
        return true;
    }
    Ref tuple = Ref::steal(PyTuple_New(1));
    if (tuple) PyTuple_SET_ITEM(tuple.get(), 0, fam.release());
    result = std::move(tuple);
    return true;
}

}  // namespace

int prepare_default_allow_list() noexcept {
    // Frozen, so that no caller code that reaches it (through gc.get_objects,
    // say) can change it; membership follows the same rule as for a set.
    Ref allowed_set = Ref::steal(PyFrozenSet_New(nullptr));
    if (!allowed_set || add_canonical_forms(runtime.default_allowed, allowed_set.get()) < 0)
        return -1;
    Ref allowed_text = sorted_unique_text(allowed_set.get());
    if (!allowed_text) return -1;
    Ref refusal_tail = refusal_tail_for(allowed_text.get());
    if (!refusal_tail) return -1;
    replace_field(runtime.default_allowed_set, std::move(allowed_set));
    replace_field(runtime.default_allowed_text, std::move(allowed_text));
    replace_field(runtime.default_refusal_tail, std::move(refusal_tail));
    index_default_names();
    DefaultNamesByLength& table = runtime.default_names_by_length;
    bool all_in_set = true;
    bool all_packed = true;
    const int indexed = table.begin[DefaultNamesByLength::longest + 1];
    for (int i = 0; i < indexed; ++i) {
        const int contained = PySet_Contains(runtime.default_allowed_set, table.names[i]);
        if (contained < 0) return -1;
        all_in_set = all_in_set && contained == 1;
        all_packed = all_packed && table.packed[i].hi != DefaultNamesByLength::not_packed.hi;
    }
    table.all_in_default_set = all_in_set && indexed == default_family_count;
    // Holding every name, the set is theirs when it has no more members than
    // there are distinct names.
    Ref distinct = Ref::steal(PySet_New(runtime.default_allowed));
    if (!distinct) return -1;
    table.are_default_set = table.all_in_default_set && all_packed &&
                            PySet_GET_SIZE(runtime.default_allowed_set) == PySet_GET_SIZE(distinct.get());
    return 0;
}

// --- the three bodies -------------------------------------------------------
//
// Each is written with Ref and handed to the interpreter's convention once,
// below: a Ref has a destructor, so it is returned through memory, and the
// bodies are on every call's path.

namespace {

inline Ref normalize_family_spec(PyObject* const* slots) noexcept {
    PyObject* family = slots[0];
    if (family == Py_None) return Ref::steal(PyList_New(0));
    if (is_family_collection(family)) return normalize_family_collection(family);

    // Agrees with walking the one-element list of `family`, without making it.
    Ref canonical = canonical_form(family);
    if (!canonical) return nullptr;
    Ref normalized = Ref::steal(PyList_New(1));
    if (!normalized) return nullptr;
    PyList_SET_ITEM(normalized.get(), 0, canonical.release());
    return normalized;
}

inline Ref normalize_link_value(PyObject* const* slots) noexcept {
    PyObject* link_val = slots[0];
    if (link_val == Py_None) return Ref::borrow(Py_None);
    if (!PyDict_Check(link_val)) return canonical_form(link_val);

    Ref model_val;
    if (PyDict_CheckExact(link_val)) {
        // Agrees with calling `get`: an exact dict's get cannot be overridden.
        PyObject* found = PyDict_GetItemWithError(link_val, runtime.text.model);
        if (found == nullptr && PyErr_Occurred()) return nullptr;
        model_val = Ref::borrow(found);
    } else {
        PyObject* args[3] = {nullptr, link_val, runtime.text.model};
        model_val = Ref::steal(PyObject_VectorcallMethod(
            runtime.text.get, args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        if (!model_val) return nullptr;
    }
    if (!model_val || model_val.get() == Py_None) return Ref::borrow(Py_None);
    return canonical_form(model_val.get());
}

inline Ref enforce_allowed_family(PyObject* const* slots) noexcept {
    PyObject* kwargs = slots[0];
    PyObject* allowed = slots[1];

    // The default allow-list's prepared set answers faster than its items.
    Ref plain_result;
    if (allowed != runtime.default_allowed && take_plain_road(kwargs, allowed, plain_result))
        return plain_result;

    AllowedNames allowed_names;
    if (allowed_names.build(allowed) < 0) return nullptr;

    // `"family" in kwargs`, then the normaliser, then `kwargs["family"]`. When
    // the walk answers the test and finding the normaliser runs no code, the
    // dict is as the walk left it and the second look-up is its answer too.
    PyObject* walked;
    const bool is_walked = walk_for_family(kwargs, &walked);
    const int present = is_walked ? walked != nullptr : PyDict_Contains(kwargs, runtime.text.family);
    if (present < 0) return nullptr;
    if (present == 0)
        return raise_safety_error(runtime.missing_error_cache, runtime.text.family_missing);

    PyObject* const cached_normalizer = cached_name(runtime.normalizer_cache);
    Ref normalize = cached_normalizer != nullptr
                        ? Ref::borrow(cached_normalizer)
                        : look_up_name(runtime.normalizer_cache, runtime.text.normalize_family_spec);
    if (!normalize) return nullptr;
    PyObject* found;
    if (is_walked && cached_normalizer != nullptr) {
        found = walked;
    } else {
        found = PyDict_GetItemWithError(kwargs, runtime.text.family);
        if (found == nullptr && PyErr_Occurred()) return nullptr;
    }
    // Held for the call: the callee may remove it from kwargs.
    Ref requested = Ref::borrow(found != nullptr ? found : Py_None);

    Ref result;
    if (is_own_normalizer(normalize.get())) {
        // Agrees with calling the normaliser through the interpreter.
        if (requested.get() != Py_None && !is_family_collection(requested.get()))
            return check_single_name(requested.get(), allowed_names);
        PyObject* const family_slot[1] = {requested.get()};
        result = as_normalizer_call(requested.get(),
                                    [&]() noexcept { return normalize_family_spec(family_slot); });
        if (!result) return fail_in_normalizer();
    } else {
        PyObject* args[2] = {nullptr, requested.get()};
        result = Ref::steal(PyObject_Vectorcall(normalize.get(), args + 1,
                                                1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        if (!result) return nullptr;
    }
    if (!PyList_CheckExact(result.get()) || Py_REFCNT(result.get()) != 1) {
        result = Ref::steal(PySequence_List(result.get()));
        if (!result) return nullptr;
    }
    return check_normalized(std::move(result), allowed_names);
}

}  // namespace

PyObject* normalize_family_spec_body(PyObject* const* slots) noexcept {
    return normalize_family_spec(slots).release();
}

PyObject* normalize_link_value_body(PyObject* const* slots) noexcept {
    return normalize_link_value(slots).release();
}

PyObject* enforce_allowed_family_body(PyObject* const* slots) noexcept {
    return enforce_allowed_family(slots).release();
}

}  // namespace ostrel
