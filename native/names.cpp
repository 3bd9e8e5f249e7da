#include "names.hpp"

#include "function_facts.hpp"
#include "inline.hpp"

#include <cstring>

namespace ostrel {

namespace {

// Out of line: a name the namespace lacks is rare.
OSTREL_OUT_OF_LINE NewRef look_up_builtin(PyObject* name) noexcept {
    Ref value = NewRef::steal(PyObject_GetAttr(runtime.builtins, name));
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return value.take();
}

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

}  // namespace ostrel
