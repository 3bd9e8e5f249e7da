// Module-level names looked up at call time: the name caches, and what
// keeps them current.
#pragma once

#include "compat.hpp"
#include "state.hpp"

#include <cstdint>

namespace ostrel {

// Finds `name` (a module text) in the module namespace, through `cache`, else
// in builtins; NameError when neither has it.
NewRef look_up_name(NameCache& cache, PyObject* name) noexcept;

// The tag that a current name cache entry carries (names.cpp): the
// namespace's version tag where dicts have one, else the watch's tag.
inline std::uint64_t namespace_tag() noexcept {
    if constexpr (dicts_have_version_tags) return dict_version(runtime.namespace_dict);
    return watched_entry_tag;
}

// The value that `cache` holds for the namespace as it stands (borrowed from
// the cache, which keeps it until its next search), or null when
// look_up_name has to search. Runs no caller code.
inline PyObject* cached_name(const NameCache& cache) noexcept {
    return cache.version == namespace_tag() ? cache.value : nullptr;
}

// Starts the watch of the namespace where dicts have no version tag (a dict
// watcher; without a free one every look-up searches). Returns 0.
int watch_namespace() noexcept;

// Stops it (before the runtime state is released).
void stop_watching_namespace() noexcept;

// Visits what the name caches hold, for the collector; and drops it (the
// next look-up searches).
int visit_name_caches(visitproc visit, void* arg) noexcept;
void clear_name_caches() noexcept;

}  // namespace ostrel
