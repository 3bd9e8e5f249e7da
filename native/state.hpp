// The load-time state: one process-wide record filled by the module's create
// and exec steps, only read afterwards, and forgotten when the runtime
// finalises (a runtime initialised again loads the module afresh).
#pragma once

#include "ref.hpp"

#include <cstdint>

namespace ostrel {

constexpr const char* module_full_name = "ostrel.safety.family";
constexpr const char* code_file_name = "install/ostrel/safety/family";
constexpr int default_family_count = 21;

// Every text the module uses, made once by `make_module_texts`. Texts that
// serve as names are interned, so lookups that use them hit by identity.
struct ModuleTexts {
    // parameter and local names
    PyObject* family;
    PyObject* items;
    PyObject* normalized;
    PyObject* item;
    PyObject* link_val;
    PyObject* model_val;
    PyObject* kwargs;
    PyObject* allowed;
    PyObject* allowed_set;
    PyObject* invalid;
    PyObject* a;
    PyObject* fam;
    // function names
    PyObject* normalize_family_spec;
    PyObject* normalize_link_value;
    PyObject* enforce_allowed_family;
    // methods called by name
    PyObject* strip;
    PyObject* lower;
    PyObject* get;
    PyObject* format;
    // dictionary keys and imported names
    PyObject* model;
    PyObject* return_key;
    PyObject* test_key;
    PyObject* typing;
    PyObject* errors;
    PyObject* any;
    PyObject* dict;
    PyObject* iterable;
    PyObject* tuple;
    PyObject* safety_error;
    // annotations
    PyObject* iterable_of_str;
    PyObject* str_or_none;
    PyObject* dict_of_str_any;
    PyObject* tuple_of_str;
    // messages
    PyObject* family_missing;
    PyObject* family_empty;
    PyObject* family_unsupported;
    PyObject* list_separator;
    PyObject* dict_subclass_note;
    PyObject* module_name;
    // the default allow-list, in order
    PyObject* default_families[default_family_count];
};

struct LoadState {
    std::int64_t interpreter_id = -1;
    PyObject* module = nullptr;          // the module of record
    PyObject* namespace_dict = nullptr;  // its __dict__
    PyObject* builtins = nullptr;        // the builtins module
    std::uint32_t runtime_version = 0;
    PyObject* empty_tuple = nullptr;
    PyObject* empty_bytes = nullptr;
    PyObject* empty_str = nullptr;
    ModuleTexts text{};
    PyObject* default_allowed = nullptr;  // tuple of the 21 default names
    // Its allowed set and the sorted text of refusals: its items are exact str
    // in an immutable tuple, so both are the same at every call.
    PyObject* default_allowed_set = nullptr;
    PyObject* default_allowed_text = nullptr;
    // The refusal template cut at its two fields, and what follows the
    // requested names when the default allow-list is in force.
    PyObject* refusal_head = nullptr;
    PyObject* refusal_middle = nullptr;
    PyObject* refusal_end = nullptr;
    PyObject* default_refusal_tail = nullptr;
    PyObject* code[3] = {nullptr, nullptr, nullptr};
};

extern LoadState state;

// Makes the empty constants and every module text (replacing any left by an
// earlier, failed exec step). Returns -1 with an exception set on failure.
int make_module_texts() noexcept;

// Keeps `object` referenced for the rest of the process. For the objects of a
// finished runtime: no interpreter is left to release them, so they are
// retained on purpose, and memory checkers see them as reachable, not lost.
void retain_for_process(PyObject* object) noexcept;

// Empties the load-time state (the runtime version stays), retaining every
// object it held. Runs after the runtime has finalised.
void retire_load_state() noexcept;

}  // namespace ostrel
