// The runtime state: everything the module keeps for one runtime of the
// interpreter, in one record, owned by the module of record. The create and
// exec steps fill it; calls only read it, apart from the name caches, the form
// cache and what traceback entries are made of, which calls fill on first use.
// Every function object holds the module, so the module is freed only after
// the last of them; its free function then releases the state
// (`release_runtime_state`). Should the module outlive its runtime (a leak of
// the program's), the next runtime's create step finds no mark of this one in
// its interpreter and forgets the state without touching it
// (`forget_runtime_state`). Either way a field added here is reset with the
// rest.
#pragma once

#include "default_names.hpp"
#include "form_cache.hpp"
#include "ref.hpp"

#include <cstdint>

namespace ostrel {

constexpr const char module_full_name[] = "ostrel.safety.family";
constexpr const char code_file_name[] = "install/ostrel/safety/family";
constexpr int function_count = 3;

// The message texts that the checks raise, written where they are raised
// (enforce.cpp) and made into str at load time.
extern const char family_missing_message[];
extern const char family_empty_message[];

// Every text the module makes at load time: field, value, and whether it is
// interned (the texts that serve as names, so that lookups that use them hit
// by identity). Interning computes an interned text's hash, which the name
// look-up reads as cached; the other texts serve as no names.
#define OSTREL_MODULE_TEXTS(X)                                             \
    /* parameter and local names */                                       \
    X(family, "family", true)                                             \
    X(items, "items", true)                                               \
    X(normalized, "normalized", true)                                     \
    X(item, "item", true)                                                 \
    X(link_val, "link_val", true)                                         \
    X(model_val, "model_val", true)                                       \
    X(kwargs, "kwargs", true)                                             \
    X(allowed, "allowed", true)                                           \
    X(allowed_set, "allowed_set", true)                                   \
    X(invalid, "invalid", true)                                           \
    X(a, "a", true)                                                       \
    X(fam, "fam", true)                                                   \
    /* methods called by name */                                          \
    X(strip, "strip", true)                                               \
    X(lower, "lower", true)                                               \
    X(get, "get", true)                                                   \
    /* dictionary keys and imported names */                              \
    X(model, "model", true)                                               \
    X(return_key, "return", true)                                         \
    X(test_key, "__test__", true)                                         \
    X(builtins_key, "__builtins__", true)                                 \
    X(typing, "typing", true)                                             \
    X(errors, "errors", true)                                             \
    X(any, "Any", true)                                                   \
    X(dict, "Dict", true)                                                 \
    X(iterable, "Iterable", true)                                         \
    X(tuple, "Tuple", true)                                               \
    X(safety_error, "SafetyError", true)                                  \
    /* annotations */                                                     \
    X(iterable_of_str, "Iterable[str]", false)                            \
    X(str_or_none, "str | None", false)                                   \
    X(dict_of_str_any, "Dict[str, Any]", false)                           \
    X(tuple_of_str, "Tuple[str, ...]", false)                             \
    /* messages */                                                        \
    X(family_missing, family_missing_message, false)                      \
    X(family_empty, family_empty_message, false)                          \
    X(list_separator, ", ", false)                                        \
    /* the module's own names */                                          \
    X(module_name, module_full_name, false)                               \
    X(errors_module_name, "ostrel.safety.errors", false)                  \
    X(code_file, code_file_name, false)

// The texts, borrowed from the runtime state, which owns them.
struct ModuleTexts {
#define OSTREL_TEXT_FIELD(field, value, interned) PyObject* field;
    OSTREL_MODULE_TEXTS(OSTREL_TEXT_FIELD)
#undef OSTREL_TEXT_FIELD
    // the default allow-list's names, in order
    PyObject* default_families[default_family_count];
};

// A module-level name looked up at call time: the namespace's version tag
// when it was last searched there, and what the search found (owned, so that
// nothing the namespace or other code does can free it while the cache keeps
// it; null when absent).
struct NameCache {
    std::uint64_t version = 0;
    PyObject* value = nullptr;
};

// How the name caches learn of changes to the namespace where dicts carry no
// version tag (names.cpp): the dict watcher's id (-1: none), and whether a
// search may be kept at all (false once the namespace saw a change the
// watcher cannot attribute to a name).
struct NamespaceWatch {
    int watcher_id = -1;
    bool searches_kept = false;
};

// The tag that a current name cache entry carries where a dict watcher keeps
// the entries current (0 marks an entry that is not).
constexpr std::uint64_t watched_entry_tag = 1;

// Every object field holds a strong reference unless it says otherwise.
struct RuntimeState {
    // --- set by the create and exec steps -----------------------------------
    std::int64_t interpreter_id = -1;    // of the interpreter that loads the module
    PyObject* module = nullptr;          // the module of record (borrowed: it owns the state)
    // The module whose exec step filled the state last (borrowed), which
    // owns it even after a failed exec step left no module of record.
    PyObject* state_owner = nullptr;
    PyObject* namespace_dict = nullptr;  // its __dict__
    PyObject* builtins = nullptr;        // the builtins module
    PyObject* empty_tuple = nullptr;
    PyObject* empty_bytes = nullptr;
    PyObject* empty_str = nullptr;
    ModuleTexts text{};
    PyObject* function_names[function_count] = {};  // interned, in function_table's order
    PyObject* default_allowed = nullptr;  // tuple of the 21 default names
    DefaultNames default_names{};         // prepared from it (default_names.hpp)
    PyObject* code[function_count] = {};  // the functions' code objects, made on first use
    PyObject* function_type = nullptr;    // the function objects' type, made by this runtime
    PyObject* function_type_texts[2] = {};  // its __doc__ and __module__ (function_object.cpp)
    NamespaceWatch namespace_watch;

    // --- filled by calls on first use ----------------------------------------
    bool introspection_texts_made = false;  // make_introspection_texts
    // The look-up sites of enforce_allowed_family: the normaliser, and
    // SafetyError at each of the three refusals.
    NameCache normalizer_cache;
    NameCache missing_error_cache;
    NameCache empty_error_cache;
    NameCache unsupported_error_cache;
    // Code objects of traceback entries: one per function, and loading's.
    PyObject* entry_code[function_count + 1] = {};
    // The dict over which their frames are made (compat.hpp, new_entry_frame):
    // "__builtins__" mapped to the builtins module, made again when other
    // code has changed it.
    PyObject* entry_globals = nullptr;
    FormCache form_cache{};
};

extern RuntimeState runtime;

// A new str of `value`, interned when asked (interning computes its hash,
// which the name look-up reads as cached).
NewRef make_text(const char* value, bool interned) noexcept;

// Makes the empty constants and every module text (replacing any left by an
// earlier, failed exec step) but those of introspection. Returns -1 with an
// exception set on failure.
int make_module_texts() noexcept;

// Makes the module texts that only introspection reads: those that only the
// functions' code objects name (the locals that are no parameters, and the
// file name) and those of their annotations but for the parameters, when the
// first code object or annotations dict is made. Returns -1 with an exception
// set on failure.
int make_introspection_texts() noexcept;

// Releases every object of the runtime state and empties it (the namespace's
// watch stopped first: names.hpp), but for the
// interpreter ID (the rule of one interpreter holds for the whole runtime).
// Called when the module of record is freed.
void release_runtime_state() noexcept;

// Whether the running runtime is the one that filled the state (it marks its
// main interpreter with `mark_runtime`), and marking it. Returns -1 with an
// exception set on failure.
bool state_is_from_this_runtime() noexcept;
int mark_runtime() noexcept;

// Empties the state of a runtime that has ended without freeing the module.
// Its objects may no longer exist (the interpreter frees even objects that
// are still referenced when it ends), so none of them is touched: their
// addresses are kept for the rest of the process.
void forget_runtime_state() noexcept;

}  // namespace ostrel
