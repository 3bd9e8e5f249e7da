#include "checks.hpp"

#include "ascii_text.hpp"
#include "function_object.hpp"
#include "refusal_message.hpp"
#include "state.hpp"
#include "traceback.hpp"

#include <cstdint>
#include <cstring>
#include <utility>

namespace ostrel {

namespace {

// --- canonical form ---------------------------------------------------------

// The default names ordered by length, so that a text is compared with the
// names of its own length only, without reading any other name object.
// Every range is empty until the default allow-list is prepared.
struct DefaultNamesByLength {
    static constexpr std::size_t longest = 31;
    PyObject* names[default_family_count];  // borrowed from state.text
    // The names of length n are [begin[n], begin[n + 1]).
    std::uint8_t begin[longest + 2];
};

DefaultNamesByLength default_names_by_length{};

void index_default_names() noexcept {
    DefaultNamesByLength table{};
    std::uint8_t count[DefaultNamesByLength::longest + 1] = {};
    for (PyObject* name : state.text.default_families) {
        const Py_ssize_t length = PyUnicode_GET_LENGTH(name);
        if (length <= static_cast<Py_ssize_t>(DefaultNamesByLength::longest)) ++count[length];
    }
    for (std::size_t n = 0; n <= DefaultNamesByLength::longest; ++n)
        table.begin[n + 1] = static_cast<std::uint8_t>(table.begin[n] + count[n]);
    std::uint8_t next[DefaultNamesByLength::longest + 1];
    for (std::size_t n = 0; n <= DefaultNamesByLength::longest; ++n) next[n] = table.begin[n];
    for (PyObject* name : state.text.default_families) {
        const Py_ssize_t length = PyUnicode_GET_LENGTH(name);
        if (length <= static_cast<Py_ssize_t>(DefaultNamesByLength::longest))
            table.names[next[length]++] = name;
    }
    default_names_by_length = table;
}

// The default family name whose text is `text` lower-cased, as a new
// reference, or null. A name from the allow-list then needs no new object,
// and its hash is known already.
PyObject* default_name_matching(const Py_UCS1* text, Py_ssize_t length) noexcept {
    const DefaultNamesByLength& table = default_names_by_length;
    if (length > static_cast<Py_ssize_t>(DefaultNamesByLength::longest)) return nullptr;
    for (std::size_t i = table.begin[length]; i < table.begin[length + 1]; ++i) {
        PyObject* name = table.names[i];
        if (ascii::equals_lowered(text, PyUnicode_1BYTE_DATA(name), static_cast<std::size_t>(length))) {
            Py_INCREF(name);
            return name;
        }
    }
    return nullptr;
}

// Whether ASCII text is its own canonical form: no blank at either end and
// no capital.
inline bool is_canonical_ascii(const unsigned char* data, std::size_t length) noexcept {
    if (length != 0 && (ascii::is_space(data[0]) || ascii::is_space(data[length - 1]))) return false;
    return ascii::first_upper(data, length) == length;
}

// For an exact str: whether it is ASCII and its own canonical form, which
// is then the text itself.
inline bool is_own_canonical_form(PyObject* text) noexcept {
    return PyUnicode_IS_READY(text) && PyUnicode_IS_ASCII(text) &&
           is_canonical_ascii(PyUnicode_1BYTE_DATA(text),
                              static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)));
}

// The byte-at-a-time road of strip_lower_ascii, quicker than words for
// names of a few characters.
inline PyObject* strip_lower_short_ascii(PyObject* text, const unsigned char* data,
                                         std::size_t length) noexcept {
    std::size_t start = 0, end = length;
    while (start < end && ascii::is_space(data[start])) ++start;
    while (end > start && ascii::is_space(data[end - 1])) --end;
    bool has_upper = false;
    for (std::size_t i = start; i < end; ++i) {
        if (data[i] >= 'A' && data[i] <= 'Z') {
            has_upper = true;
            break;
        }
    }
    if (!has_upper && start == 0 && end == length) {
        Py_INCREF(text);
        return text;
    }
    PyObject* known = default_name_matching(data + start, static_cast<Py_ssize_t>(end - start));
    if (known != nullptr) return known;
    PyObject* result = PyUnicode_New(static_cast<Py_ssize_t>(end - start), 127);
    if (result == nullptr) return nullptr;
    unsigned char* out = PyUnicode_1BYTE_DATA(result);
    for (std::size_t i = start; i < end; ++i) *out++ = ascii::lowered(data[i]);
    return result;
}

// Texts shorter than this take the byte-at-a-time road.
constexpr std::size_t short_text_length = 16;

// The word-at-a-time road of strip_lower_ascii, out of line so that the
// short road stays small enough to inline.
[[gnu::noinline]] PyObject* strip_lower_long_ascii(PyObject* text, const unsigned char* data,
                                                   std::size_t length) noexcept {
    std::size_t start = 0, end = length;
    ascii::strip_bounds(data, &start, &end);
    const std::size_t kept = end - start;
    const std::size_t upper = ascii::first_upper(data + start, kept);
    if (upper == kept && kept == length) {
        Py_INCREF(text);
        return text;
    }
    PyObject* known = default_name_matching(data + start, static_cast<Py_ssize_t>(kept));
    if (known != nullptr) return known;
    PyObject* result = PyUnicode_New(static_cast<Py_ssize_t>(kept), 127);
    if (result == nullptr) return nullptr;
    unsigned char* out = PyUnicode_1BYTE_DATA(result);
    // Up to the first capital the text is copied as it stands.
    std::memcpy(out, data + start, upper);
    ascii::lower_copy(out + upper, data + start + upper, kept - upper);
    return result;
}

// str.strip().lower() for an exact, ASCII-only str, without method calls;
// gives the same text as the method calls would. Returns null with no
// exception set when `text` is not ASCII.
inline PyObject* strip_lower_ascii(PyObject* text) noexcept {
    if (PyUnicode_READY(text) < 0) return nullptr;
    if (!PyUnicode_IS_ASCII(text)) return nullptr;
    const unsigned char* data = PyUnicode_1BYTE_DATA(text);
    const std::size_t length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
    if (length < short_text_length) return strip_lower_short_ascii(text, data, length);
    return strip_lower_long_ascii(text, data, length);
}

PyObject* call_method_no_args(PyObject* name, PyObject* self) noexcept {
    PyObject* args[2] = {nullptr, self};
    return PyObject_VectorcallMethod(name, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

PyObject* strip_then_lower(PyObject* text) noexcept {
    Ref stripped = Ref::steal(call_method_no_args(state.text.strip, text));
    if (!stripped) return nullptr;
    return call_method_no_args(state.text.lower, stripped.get());
}

// The text of a value (itself if exactly str, else str(value)), stripped and
// lower-cased through the methods of that name. An exact str's methods
// cannot be overridden, so its ASCII case is done here.
PyObject* canonical_form(PyObject* value) noexcept {
    if (PyUnicode_CheckExact(value)) {
        PyObject* result = strip_lower_ascii(value);
        if (result != nullptr || PyErr_Occurred()) return result;
        return strip_then_lower(value);
    }
    Ref text = Ref::steal(PyObject_Str(value));
    if (!text) return nullptr;
    if (PyUnicode_CheckExact(text.get())) {
        PyObject* result = strip_lower_ascii(text.get());
        if (result != nullptr || PyErr_Occurred()) return result;
    }
    return strip_then_lower(text.get());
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

// Adds the canonical form of every element of `allowed` to `allowed_set`.
int add_canonical_forms(PyObject* allowed, PyObject* allowed_set) noexcept {
    return walk_collection(allowed, [&](PyObject* a) noexcept -> int {
        Ref canonical = Ref::steal(canonical_form(a));
        if (!canonical) return -1;
        return PySet_Add(allowed_set, canonical.get());
    });
}

// --- the allowed names of a call ----------------------------------------------

inline bool same_exact_text(PyObject* a, PyObject* b) noexcept {
    if (a == b) return true;
    const Py_ssize_t length = PyUnicode_GET_LENGTH(a);
    if (PyUnicode_GET_LENGTH(b) != length || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
    if (PyObject_Hash(a) != PyObject_Hash(b)) return false;  // cached, and no code runs for str
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                       static_cast<std::size_t>(length) * PyUnicode_KIND(a)) == 0;
}

// The allowed set of a call: the prepared one for the load-time default;
// for an exact list or tuple of a few exact str, their canonical forms in an
// array, searched by text without building a set; else a set built from
// `allowed`. The array runs no caller code: exact str has no hooks, and the
// set that a name which is not an exact str needs is made from the array in
// walk order, the same set as the general road's. Walks and membership give
// the same answers, with the same hooks in the same order, on every road.
class AllowedNames {
public:
    static constexpr Py_ssize_t array_capacity = 32;

    AllowedNames() noexcept = default;
    AllowedNames(const AllowedNames&) = delete;
    AllowedNames& operator=(const AllowedNames&) = delete;
    ~AllowedNames() {
        for (Py_ssize_t i = 0; i < count_; ++i) Py_DECREF(names_[i]);
    }

    int build(PyObject* allowed) noexcept {
        if (allowed == state.default_allowed && state.default_allowed_set != nullptr) {
            set_ = Ref::borrow(state.default_allowed_set);
            return 0;
        }
        if (PyList_CheckExact(allowed)) return build_by_index<true>(allowed);
        if (PyTuple_CheckExact(allowed)) return build_by_index<false>(allowed);
        set_ = Ref::steal(PySet_New(nullptr));
        if (!set_ || add_canonical_forms(allowed, set_.get()) < 0) return -1;
        return 0;
    }

    // 1, 0, or -1 with an exception set: `name in allowed_set`.
    int contains(PyObject* name) noexcept {
        if (!set_) {
            if (PyUnicode_CheckExact(name)) {
                for (Py_ssize_t i = 0; i < count_; ++i)
                    if (same_exact_text(names_[i], name)) return 1;
                return 0;
            }
            if (make_set() < 0) return -1;
        }
        // The `in` operator's rule: a set name is looked up as the equal frozenset.
        return PySequence_Contains(set_.get(), name);
    }

    bool is_default() const noexcept { return set_.get() == state.default_allowed_set; }

    // The allowed set itself (borrowed), made now if the names are in the array.
    PyObject* as_set() noexcept {
        if (!set_ && make_set() < 0) return nullptr;
        return set_.get();
    }

private:
    // Walks by index like walk_collection, the length read again before
    // every step. Items stay in the array while they are exact str and fit.
    template <bool is_list>
    int build_by_index(PyObject* allowed) noexcept {
        for (Py_ssize_t i = 0; i < (is_list ? PyList_GET_SIZE(allowed) : PyTuple_GET_SIZE(allowed)); ++i) {
            PyObject* const borrowed = is_list ? PyList_GET_ITEM(allowed, i) : PyTuple_GET_ITEM(allowed, i);
            if (!set_ && count_ < array_capacity && PyUnicode_CheckExact(borrowed) &&
                is_own_canonical_form(borrowed)) {
                Py_INCREF(borrowed);
                names_[count_++] = borrowed;
                continue;
            }
            Ref item = Ref::borrow(borrowed);
            Ref canonical = Ref::steal(canonical_form(item.get()));
            if (!canonical) return -1;
            if (!set_ && PyUnicode_CheckExact(item.get()) && PyUnicode_CheckExact(canonical.get()) &&
                count_ < array_capacity) {
                names_[count_++] = canonical.release();
                continue;
            }
            if (!set_ && make_set() < 0) return -1;
            if (PySet_Add(set_.get(), canonical.get()) < 0) return -1;
        }
        return 0;
    }

    int make_set() noexcept {
        set_ = Ref::steal(PySet_New(nullptr));
        if (!set_) return -1;
        for (Py_ssize_t i = 0; i < count_; ++i)
            if (PySet_Add(set_.get(), names_[i]) < 0) return -1;
        return 0;
    }

    Ref set_;
    // New references in [0, count_); the rest is never read, so it stays
    // uninitialised rather than cleared at every call.
    PyObject* names_[array_capacity];
    Py_ssize_t count_ = 0;
};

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
    // One exact str: the set, the sort and the join all give it back as is.
    if (PyList_CheckExact(names) && PyList_GET_SIZE(names) == 1 &&
        PyUnicode_CheckExact(PyList_GET_ITEM(names, 0))) {
        PyObject* only = PyList_GET_ITEM(names, 0);
        Py_INCREF(only);
        return only;
    }
    Ref unique = Ref::steal(PySet_New(names));
    if (!unique) return nullptr;
    Ref listed = Ref::steal(PySequence_List(unique.get()));
    if (!listed) return nullptr;
    if (PyList_Sort(listed.get()) < 0) return nullptr;
    return PyUnicode_Join(state.text.list_separator, listed.get());
}

// `invalid` is the list of refused names, or one refused exact str, which is
// its own sorted text. The allowed set's sorted text is made only for an
// allow-list other than the default, whose text (and the message tail with
// it) is made at load.
[[gnu::cold, gnu::noinline]] PyObject* raise_unsupported(PyObject* invalid,
                                                         AllowedNames& allowed_names) noexcept {
    Ref safety_error =
        Ref::steal(look_up_name(safety_error_cache_unsupported, state.text.safety_error));
    if (!safety_error) return nullptr;
    Ref requested = PyUnicode_CheckExact(invalid) ? Ref::borrow(invalid)
                                                  : Ref::steal(sorted_unique_text(invalid));
    if (!requested) return nullptr;
    Ref allowed;
    if (!allowed_names.is_default()) {
        PyObject* allowed_set = allowed_names.as_set();
        if (allowed_set == nullptr) return nullptr;
        allowed = Ref::steal(sorted_unique_text(allowed_set));
        if (!allowed) return nullptr;
    }
    Ref message = Ref::steal(refusal_message(requested.get(), allowed.get()));
    if (!message) return nullptr;
    return raise_made_by(safety_error.get(), message.get());
}

// A family given as a list, tuple or set (or a subclass) is walked; anything
// else is one name.
inline bool is_family_collection(PyObject* family) noexcept {
    PyTypeObject* type = Py_TYPE(family);
    return PyList_Check(family) || PyTuple_Check(family) || type == &PySet_Type ||
           PyType_IsSubtype(type, &PySet_Type);
}

// The normalised names of a collection, as a new list.
PyObject* normalize_family_collection(PyObject* family) noexcept {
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

// Whether `callable` is still the module's own _normalize_family_spec, whose
// body can then run without a call through the interpreter.
inline bool is_own_normalizer(PyObject* callable) noexcept {
    return Py_TYPE(callable) == function_type() &&
           reinterpret_cast<FunctionObject*>(callable)->spec == &normalize_family_spec_function;
}

[[gnu::cold, gnu::noinline]] PyObject* fail_in_normalizer() noexcept {
    add_traceback_entry(normalize_family_spec_function.dotted_name,
                        normalize_family_spec_function.first_line);
    return nullptr;
}

// The normalised names as a tuple; `normalized` is a list that this call
// owns alone when its count is 1, whose items then move instead of being copied.
PyObject* tuple_from_list(Ref normalized) noexcept {
    PyObject* list = normalized.get();
    if (Py_REFCNT(list) != 1) return PyList_AsTuple(list);
    const Py_ssize_t size = PyList_GET_SIZE(list);
    PyObject* tuple = PyTuple_New(size);
    if (tuple == nullptr) return nullptr;
    // The allocation may collect garbage, whose finalizers can reach the list.
    if (Py_REFCNT(list) != 1 || PyList_GET_SIZE(list) != size) {
        Py_DECREF(tuple);
        return PyList_AsTuple(list);
    }
    PyObject** items = reinterpret_cast<PyListObject*>(list)->ob_item;
    for (Py_ssize_t i = 0; i < size; ++i) PyTuple_SET_ITEM(tuple, i, items[i]);
    Py_SET_SIZE(list, 0);  // the tuple owns the items now
    return tuple;
}

// The checks after normalisation: non-empty, every name allowed. Returns the
// names as a tuple.
PyObject* check_normalized(Ref normalized, AllowedNames& allowed_names) noexcept {
    if (PyList_GET_SIZE(normalized.get()) == 0)
        return raise_safety_error(safety_error_cache_empty, state.text.family_empty);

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

// One name, normalised by the module's own normaliser: the same checks
// without the one-element list.
PyObject* check_single_name(PyObject* requested, AllowedNames& allowed_names) noexcept {
    Ref fam = Ref::steal(canonical_form(requested));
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
    PyObject* tuple = PyTuple_New(1);
    if (tuple == nullptr) return nullptr;
    PyTuple_SET_ITEM(tuple, 0, fam.release());
    return tuple;
}

}  // namespace

int prepare_default_allow_list() noexcept {
    // Frozen, so that no caller code that reaches it (through gc.get_objects,
    // say) can change it; membership follows the same rule as for a set.
    Ref allowed_set = Ref::steal(PyFrozenSet_New(nullptr));
    if (!allowed_set || add_canonical_forms(state.default_allowed, allowed_set.get()) < 0) return -1;
    Ref allowed_text = Ref::steal(sorted_unique_text(allowed_set.get()));
    if (!allowed_text || prepare_refusal_message(allowed_text.get()) < 0) return -1;
    index_default_names();
    replace_field(state.default_allowed_set, allowed_set.release());
    replace_field(state.default_allowed_text, allowed_text.release());
    return 0;
}

// --- the three bodies -------------------------------------------------------

PyObject* normalize_family_spec_body(PyObject* const* slots) noexcept {
    PyObject* family = slots[0];
    if (family == Py_None) return PyList_New(0);
    if (is_family_collection(family)) return normalize_family_collection(family);

    // A single item: the one-element walk, without building its list.
    Ref canonical = Ref::steal(canonical_form(family));
    if (!canonical) return nullptr;
    PyObject* normalized = PyList_New(1);
    if (normalized == nullptr) return nullptr;
    PyList_SET_ITEM(normalized, 0, canonical.release());
    return normalized;
}

PyObject* normalize_link_value_body(PyObject* const* slots) noexcept {
    PyObject* link_val = slots[0];
    if (link_val == Py_None) Py_RETURN_NONE;
    if (!PyDict_Check(link_val)) return canonical_form(link_val);

    Ref model_val;
    if (PyDict_CheckExact(link_val)) {
        // dict.get itself cannot be overridden on an exact dict.
        PyObject* found = PyDict_GetItemWithError(link_val, state.text.model);
        if (found == nullptr && PyErr_Occurred()) return nullptr;
        model_val = Ref::borrow(found);
    } else {
        PyObject* args[3] = {nullptr, link_val, state.text.model};
        model_val = Ref::steal(PyObject_VectorcallMethod(
            state.text.get, args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        if (!model_val) return nullptr;
    }
    if (!model_val || model_val.get() == Py_None) Py_RETURN_NONE;
    return canonical_form(model_val.get());
}

PyObject* enforce_allowed_family_body(PyObject* const* slots) noexcept {
    PyObject* kwargs = slots[0];
    PyObject* allowed = slots[1];

    AllowedNames allowed_names;
    if (allowed_names.build(allowed) < 0) return nullptr;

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

    Ref result;
    if (is_own_normalizer(normalize.get())) {
        if (requested != Py_None && !is_family_collection(requested))
            return check_single_name(requested, allowed_names);
        PyObject* const family_slot[1] = {requested};
        result = Ref::steal(normalize_family_spec_body(family_slot));
        if (!result) return fail_in_normalizer();
    } else {
        PyObject* args[2] = {nullptr, requested};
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

void forget_name_caches() noexcept {
    for (NameCache* cache : {&normalize_family_spec_cache, &safety_error_cache_missing,
                             &safety_error_cache_empty, &safety_error_cache_unsupported})
        *cache = NameCache{};
}

}  // namespace ostrel
