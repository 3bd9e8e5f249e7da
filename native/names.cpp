#include "names.hpp"

#include "allowed_names.hpp"
#include "compat.hpp"
#include "function_facts.hpp"

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <string_view>

namespace ostrel {

namespace {

// --- the refusal's message ---------------------------------------------------------

// Its two fields are the requested names and the allowed names, each sorted,
// given once and joined with ", ". Both are exact str, so the message is
// joined from the template's pieces: the text that the template's format
// gives.
constexpr std::string_view refusal_template =
    "ostrel safety check: unsupported family requested: {}. Only {} allowed.";
constexpr std::size_t requested_field = refusal_template.find("{}");
constexpr std::size_t allowed_field = refusal_template.find("{}", requested_field + 2);
constexpr std::string_view refusal_head = refusal_template.substr(0, requested_field);
constexpr std::string_view refusal_middle =
    refusal_template.substr(requested_field + 2, allowed_field - requested_field - 2);
constexpr std::string_view refusal_end = refusal_template.substr(allowed_field + 2);
constexpr std::string_view list_separator = ", ";

// A piece of a joined text: an ASCII literal, or an exact str.
struct Piece {
    std::string_view literal;
    PyObject* text = nullptr;

    Piece(std::string_view ascii) noexcept : literal(ascii) {}
    Piece(PyObject* str) noexcept : text(str) {}
};

// One new str holding `pieces` one after the other, at least one of them
// with a character above ASCII.
[[gnu::noinline]] NewRef join_wide_texts(std::initializer_list<Piece> pieces) noexcept {
    Py_ssize_t length = 0;
    Py_UCS4 max_char = 127;
    for (const Piece& piece : pieces) {
        if (piece.text == nullptr) {
            length += static_cast<Py_ssize_t>(piece.literal.size());
            continue;
        }
        length += PyUnicode_GET_LENGTH(piece.text);
        const Py_UCS4 piece_max = PyUnicode_MAX_CHAR_VALUE(piece.text);
        if (piece_max > max_char) max_char = piece_max;
    }
    Ref joined = NewRef::steal(PyUnicode_New(length, max_char));
    if (!joined) return nullptr;
    const int kind = PyUnicode_KIND(joined.get());
    void* data = PyUnicode_DATA(joined.get());
    Py_ssize_t at = 0;
    for (const Piece& piece : pieces) {
        if (piece.text == nullptr) {
            for (const char c : piece.literal) PyUnicode_WRITE(kind, data, at++, static_cast<Py_UCS4>(c));
            continue;
        }
        const Py_ssize_t n = PyUnicode_GET_LENGTH(piece.text);
        if (PyUnicode_CopyCharacters(joined.get(), at, piece.text, 0, n) < 0) return nullptr;
        at += n;
    }
    return joined.take();
}

// What join_texts does with each kind of piece, unfolded where it is used.
inline int make_ready(std::string_view) noexcept { return 0; }
inline int make_ready(PyObject* text) noexcept { return ensure_ready(text); }
inline bool is_ascii(std::string_view) noexcept { return true; }
inline bool is_ascii(PyObject* text) noexcept { return PyUnicode_IS_ASCII(text); }
inline Py_ssize_t length_of(std::string_view literal) noexcept {
    return static_cast<Py_ssize_t>(literal.size());
}
inline Py_ssize_t length_of(PyObject* text) noexcept { return PyUnicode_GET_LENGTH(text); }
inline unsigned char* copy_to(unsigned char* out, std::string_view literal) noexcept {
    std::memcpy(out, literal.data(), literal.size());
    return out + literal.size();
}
inline unsigned char* copy_to(unsigned char* out, PyObject* text) noexcept {
    const auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
    std::memcpy(out, PyUnicode_DATA(text), n);
    return out + n;
}

// One new str holding `pieces` (ASCII literals and exact str) one after the
// other: the usual message has one byte per character throughout.
template <class... Pieces>
[[gnu::always_inline]] inline NewRef join_texts(Pieces... pieces) noexcept {
    if (((make_ready(pieces) < 0) || ...)) return nullptr;
    if (!(is_ascii(pieces) && ...)) [[unlikely]]
        return join_wide_texts({Piece(pieces)...});
    Ref joined = NewRef::steal(PyUnicode_New((length_of(pieces) + ...), 127));
    if (!joined) return nullptr;
    unsigned char* out = PyUnicode_1BYTE_DATA(joined.get());
    ((out = copy_to(out, pieces)), ...);
    return joined.take();
}

// The distinct names of the iterable `names`, sorted and joined.
NewRef sorted_unique_text(PyObject* names) noexcept {
    Ref unique = NewRef::steal(PySet_New(names));
    if (!unique) return nullptr;
    Ref listed = NewRef::steal(PySequence_List(unique.get()));
    if (!listed) return nullptr;
    return sorted_joined(listed.get());
}

// --- look-ups and the raise procedure -----------------------------------------------

[[gnu::noinline]] NewRef look_up_builtin(PyObject* name) noexcept {
    Ref value = NewRef::steal(PyObject_GetAttr(runtime.builtins, name));
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return value.take();
}

// Calls `factory` with the message and raises what it returns.
// The refusals are answers a caller may get often, so these are compiled for
// speed (not marked cold), out of the checks' line all the same.
[[gnu::noinline]] std::nullptr_t raise_made_by(PyObject* factory, PyObject* message) noexcept {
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

}  // namespace

namespace {

// --- what the name caches know of the namespace ----------------------------------
//
// Up to 3.11 a cache entry is keyed by the namespace's version tag. From 3.12
// a dict watcher tells of each change before it is made, and writes the new
// value of a cached name through into its entries; a search is then kept
// under `watched_entry_tag`, which never changes. A change the watcher cannot
// attribute to a name without running code (a key that is not an exact str),
// or any other event (the dict copied into or freed), ends the trust: every
// entry is dropped and no search is kept from then on. With no watcher (every
// id taken), no search is kept either.

// The tag under which a search made now may be kept (0: it may not).
std::uint64_t tag_for_search() noexcept {
    if constexpr (dicts_have_version_tags) return namespace_tag();
    return runtime.namespace_watch.searches_kept ? watched_entry_tag : 0;
}

NameCache* const name_caches[] = {&runtime.normalizer_cache, &runtime.missing_error_cache,
                                  &runtime.empty_error_cache, &runtime.unsupported_error_cache};

// The name that `cache` is for.
PyObject* name_of(const NameCache* cache) noexcept {
    return cache == &runtime.normalizer_cache ? name_text(function_table[normalize_family_spec_index])
                                              : runtime.text.safety_error;
}

// Whether the exact str `key` has the text of the exact str `name` (both
// ready: the watcher runs from 3.12, where every str is).
bool same_text(PyObject* key, PyObject* name) noexcept {
    if (key == name) return true;
    return PyUnicode_GET_LENGTH(key) == PyUnicode_GET_LENGTH(name) &&
           PyUnicode_KIND(key) == PyUnicode_KIND(name) &&
           std::memcmp(PyUnicode_DATA(key), PyUnicode_DATA(name),
                       static_cast<std::size_t>(PyUnicode_GET_LENGTH(name)) * PyUnicode_KIND(name)) == 0;
}

// Writes `value` (null: absent) into `cache` as current. The value replaced is
// still held by the namespace, which is about to drop it, so releasing it here
// runs no finalizer.
void write_through(NameCache& cache, PyObject* value) noexcept {
    cache.version = watched_entry_tag;
    replace_field(cache.value, new_reference(value));
}

void stop_trusting_watch() noexcept {
    runtime.namespace_watch.searches_kept = false;
    for (NameCache* cache : name_caches) cache->version = 0;
}

void on_namespace_change(DictChange change, PyObject* dict, PyObject* key,
                         PyObject* value) noexcept {
    if (dict != runtime.namespace_dict || !runtime.namespace_watch.searches_kept) return;
    switch (change) {
        case DictChange::set:
        case DictChange::deleted:
            if (!PyUnicode_CheckExact(key)) return stop_trusting_watch();
            for (NameCache* cache : name_caches)
                if (same_text(key, name_of(cache)))
                    write_through(*cache, change == DictChange::set ? value : nullptr);
            return;
        case DictChange::cleared:
            for (NameCache* cache : name_caches) write_through(*cache, nullptr);
            return;
        case DictChange::other:
            return stop_trusting_watch();
    }
}

}  // namespace

int watch_namespace() noexcept {
    if constexpr (dicts_have_version_tags) return 0;
    NamespaceWatch& watch = runtime.namespace_watch;
    watch.watcher_id = watch_dict(runtime.namespace_dict, on_namespace_change);
    watch.searches_kept = watch.watcher_id >= 0;
    return 0;
}

void stop_watching_namespace() noexcept {
    stop_watching_dict(runtime.namespace_watch.watcher_id);
    runtime.namespace_watch.watcher_id = -1;
    runtime.namespace_watch.searches_kept = false;
}

int visit_name_caches(visitproc visit, void* arg) noexcept {
    for (NameCache* cache : name_caches) Py_VISIT(cache->value);
    return 0;
}

void clear_name_caches() noexcept {
    for (NameCache* cache : name_caches) {
        cache->version = 0;
        replace_field(cache->value, nullptr);
    }
}

NewRef look_up_name(NameCache& cache, PyObject* name) noexcept {
    if (cache.version == namespace_tag()) {
        if (cache.value != nullptr) return new_reference(cache.value);
        return look_up_builtin(name);
    }
    // Keyed by the tag read before the search: a search that changed the
    // dict leaves the record stale, never wrong.
    const std::uint64_t version = tag_for_search();
    Ref found = new_reference(find_module_text(runtime.namespace_dict, name));
    if (!found) PyErr_Clear();
    cache.version = version;
    // The value replaced may be the last reference to an object whose
    // finalizer runs code (which may search again): the call holds its own.
    replace_field(cache.value, new_reference(found.get()));
    if (found) return found.take();
    return look_up_builtin(name);
}

[[gnu::noinline]] std::nullptr_t raise_safety_error(NameCache& cache, PyObject* message) noexcept {
    Ref safety_error = look_up_name(cache, runtime.text.safety_error);
    if (!safety_error) return nullptr;
    return raise_made_by(safety_error.get(), message);
}

NewRef sorted_joined(PyObject* names) noexcept {
    if (PyList_Sort(names) < 0) return nullptr;
    return NewRef::steal(PyUnicode_Join(runtime.text.list_separator, names));
}

NewRef refusal_tail(PyObject* allowed_text) noexcept {
    return join_texts(refusal_middle, allowed_text, refusal_end);
}

NewRef refusal_tail(const ascii::PackedKey* sorted_keys, std::size_t count) noexcept {
    std::size_t length = refusal_middle.size() + refusal_end.size();
    for (std::size_t i = 0; i < count; ++i)
        length += sorted_keys[i].length() + (i > 0 ? list_separator.size() : 0);
    Ref tail = NewRef::steal(PyUnicode_New(static_cast<Py_ssize_t>(length), 127));
    if (!tail) return nullptr;
    unsigned char* out = PyUnicode_1BYTE_DATA(tail.get());
    std::memcpy(out, refusal_middle.data(), refusal_middle.size());
    out += refusal_middle.size();
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) {
            std::memcpy(out, list_separator.data(), list_separator.size());
            out += list_separator.size();
        }
        ascii::store_key(out, sorted_keys[i]);
        out += sorted_keys[i].length();
    }
    std::memcpy(out, refusal_end.data(), refusal_end.size());
    return tail.take();
}

[[gnu::noinline]] std::nullptr_t raise_unsupported(PyObject* invalid,
                                                   AllowedNames& allowed_names) noexcept {
    allowed_names.settle();  // the look-up may run code
    Ref safety_error = look_up_name(runtime.unsupported_error_cache, runtime.text.safety_error);
    if (!safety_error) return nullptr;
    // One exact str is its own sorted text.
    Ref requested = PyUnicode_CheckExact(invalid) ? new_reference(invalid) : sorted_unique_text(invalid);
    if (!requested) return nullptr;
    Ref tail = allowed_names.refusal_tail();
    if (!tail) return nullptr;
    Ref message = join_texts(refusal_head, requested.get(), tail.get());
    if (!message) return nullptr;
    return raise_made_by(safety_error.get(), message.get());
}

}  // namespace ostrel
