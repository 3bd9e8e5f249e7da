#include "state.hpp"

#include "compat.hpp"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace ostrel {

RuntimeState runtime;

namespace {

// The pointer to member lets one loop fill the texts and another visit them, without naming each
// field.
struct TextEntry {
    PyObject* ModuleTexts::*field;
    const char* value;
    bool interned;
};

constexpr TextEntry text_table[] = {
#define OSTREL_TEXT_ENTRY(field, value, interned) {&ModuleTexts::field, value, interned},
    OSTREL_MODULE_TEXTS(OSTREL_TEXT_ENTRY)
#undef OSTREL_TEXT_ENTRY
};

// The texts that only the functions' code objects and annotations name: made
// with the first of those (make_introspection_texts), as nothing else reads
// them.
constexpr PyObject* ModuleTexts::*introspection_texts[] = {
    // locals that are no parameters, and the code objects' file name
    &ModuleTexts::items, &ModuleTexts::normalized, &ModuleTexts::item, &ModuleTexts::allowed_set,
    &ModuleTexts::invalid, &ModuleTexts::a, &ModuleTexts::fam, &ModuleTexts::code_file,
    // annotations
    &ModuleTexts::return_key, &ModuleTexts::iterable_of_str, &ModuleTexts::str_or_none,
    &ModuleTexts::dict_of_str_any, &ModuleTexts::tuple_of_str,
};

constexpr bool is_introspection_text(PyObject* ModuleTexts::*field) noexcept {
    for (PyObject* ModuleTexts::*text : introspection_texts)
        if (text == field) return true;
    return false;
}

// Every field of ModuleTexts is made from the table or is a default name.
static_assert(sizeof(ModuleTexts) ==
              (sizeof text_table / sizeof text_table[0] + default_family_count) * sizeof(PyObject*));

}  // namespace

// A text. Interning computes an interned text's hash, which the name look-ups
// read as cached; the other texts are no names, and their hashes are computed
// if ever needed. An ASCII text of two or more characters is copied into a new
// compact str, the object that the UTF-8 decoder would make of it, without
// the decoder; a shorter one is the interpreter's own single-character (or
// empty) str, as the decoder gives it, and any other text is decoded. Only
// called after the exec step's version check: the copy writes the str's
// characters where this build's headers place them.
NewRef make_text(const char* value, bool interned) noexcept {
    std::size_t length = 0;
    unsigned char bits = 0;
    while (value[length] != '\0') bits |= static_cast<unsigned char>(value[length++]);
    if (bits >= 0x80 || length < 2)
        return NewRef::steal(interned ? PyUnicode_InternFromString(value) : PyUnicode_FromString(value));
    PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(length), 127);
    if (text == nullptr) return nullptr;
    std::memcpy(PyUnicode_1BYTE_DATA(text), value, length);  // the terminator is written
    if (interned) PyUnicode_InternInPlace(&text);
    return NewRef::steal(text);
}

namespace {

// Calls `visit` with every object field that the state owns.
template <class Visit>
void for_each_owned(RuntimeState& state, Visit&& visit) noexcept {
    for (PyObject* object : {state.namespace_dict, state.builtins, state.function_type,
                             state.empty_tuple, state.empty_bytes, state.empty_str,
                             state.default_allowed, state.default_names.set,
                             state.default_names.allowed_clause,
                             state.entry_globals,
                             state.normalizer_cache.value, state.missing_error_cache.value,
                             state.empty_error_cache.value, state.unsupported_error_cache.value})
        visit(object);
    for (const TextEntry& entry : text_table) visit(state.text.*entry.field);
    for (PyObject* name : state.text.default_families) visit(name);
    for (PyObject* name : state.function_names) visit(name);
    for (PyObject* code : state.code) visit(code);
    for (PyObject* code : state.entry_code) visit(code);
    for (PyObject* text : state.function_type_texts) visit(text);
    for (const FormCache::Slot& slot : state.form_cache.slots) visit(slot.form);
}

// The objects of runtimes that ended without freeing the module, kept
// referenced for the rest of the process: no interpreter is left to release
// them, and memory checkers then see them as reachable, not lost (the ones
// that the interpreter freed as it ended are never read).
PyObject** retained = nullptr;
// The capacity starts at 64 and doubles, to 128, 256 and so on.
std::size_t retained_count = 0;
std::size_t retained_capacity = 0;

void retain_for_process(PyObject* object) noexcept {
    if (object == nullptr) return;
    if (retained_count == retained_capacity) {
        const std::size_t capacity = retained_capacity == 0 ? 64 : retained_capacity * 2;
        void* grown = std::realloc(retained, capacity * sizeof(PyObject*));
        if (grown == nullptr) return;
        retained = static_cast<PyObject**>(grown);
        retained_capacity = capacity;
    }
    retained[retained_count++] = object;
}

// Puts the new reference `made` into `field`; -1 when it is null.
int fill(PyObject*& field, NewRef made) noexcept {
    // A failed creation leaves the field with its old value, and the exception set by the maker
    // stands for the caller to report.
    if (!made) return -1;
    replace_field(field, made);
    return 0;
}

}  // namespace

int make_module_texts() noexcept {
    if (fill(runtime.empty_tuple, NewRef::steal(PyTuple_New(0))) < 0 ||
        fill(runtime.empty_bytes, NewRef::steal(PyBytes_FromStringAndSize(nullptr, 0))) < 0 ||
        fill(runtime.empty_str, NewRef::steal(PyUnicode_New(0, 0))) < 0)
        return -1;
    for (const TextEntry& entry : text_table) {
        if (is_introspection_text(entry.field)) continue;
        if (fill(runtime.text.*entry.field, make_text(entry.value, entry.interned)) < 0) return -1;
    }
    for (int i = 0; i < default_family_count; ++i)
        if (fill(runtime.text.default_families[i], make_text(default_family_names[i].data(), true)) < 0)
            return -1;
    return 0;
}

int make_introspection_texts() noexcept {
    if (runtime.introspection_texts_made) return 0;
    for (const TextEntry& entry : text_table) {
        PyObject*& field = runtime.text.*entry.field;
        if (field == nullptr && is_introspection_text(entry.field) &&
            fill(field, make_text(entry.value, entry.interned)) < 0)
            return -1;
    }
    runtime.introspection_texts_made = true;
    return 0;
}

void release_runtime_state() noexcept {
    forget_thread_stacks();
    RuntimeState released = runtime;
    runtime = RuntimeState{};
    runtime.interpreter_id = released.interpreter_id;
    // Released after the state is empty: a finalizer that runs meanwhile
    // finds no module of record. An immortal object (interned texts, 3.12 and
    // 3.13) outlives the runtime whatever is released: its address is kept,
    // so that memory checkers see it as reachable.
    // So are the two types that the exec step made: a type is freed by the
    // collector, whose last run in a runtime may come before the module is.
    if (released.function_type_texts[0] != nullptr)
        retain_for_process(reinterpret_cast<PyObject*>(Py_TYPE(released.function_type_texts[0])));
    retain_for_process(released.function_type);
    for_each_owned(released, [](PyObject* object) {
        if (object != nullptr && is_immortal(object)) retain_for_process(object);
        Py_XDECREF(object);
    });
}

namespace {

constexpr const char runtime_mark_key[] = "ostrel.safety.family: runtime of the loaded module";

// The main interpreter's own dict (it lasts exactly as long as the runtime),
// or null; and the key of the mark. Not interned: the key lives in the main
// interpreter whichever interpreter makes it.
PyObject* main_interpreter_dict() noexcept {
    return PyInterpreterState_GetDict(PyInterpreterState_Main());
}

NewRef runtime_mark() noexcept { return NewRef::steal(PyUnicode_FromString(runtime_mark_key)); }

}  // namespace

bool state_is_from_this_runtime() noexcept {
    PyObject* const dict = main_interpreter_dict();
    if (dict == nullptr) return false;  // made on first use, so by no earlier load
    const Ref key = runtime_mark();
    if (!key) {
        PyErr_Clear();
        return true;  // cannot tell: keep the state rather than drop a live one
    }
    PyObject* const found = PyDict_GetItemWithError(dict, key.get());
    if (found == nullptr) PyErr_Clear();
    return found != nullptr;
}

int mark_runtime() noexcept {
    PyObject* const dict = main_interpreter_dict();
    if (dict == nullptr) {
        PyErr_NoMemory();  // the interpreter made none, and cleared why
        return -1;
    }
    const Ref key = runtime_mark();
    if (!key) return -1;
    return PyDict_SetItem(dict, key.get(), Py_True);
}

void forget_runtime_state() noexcept {
    forget_thread_stacks();
    for_each_owned(runtime, retain_for_process);
    runtime = RuntimeState{};
}

}  // namespace ostrel
