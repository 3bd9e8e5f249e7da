#include "state.hpp"

#include <cstddef>
#include <cstdlib>

namespace ostrel {

LoadState state;

namespace {

struct TextEntry {
    PyObject* ModuleTexts::*field;
    const char* value;
    bool interned;
};

constexpr const char dict_subclass_note[] =
    "Subclasses of built-in types are refused for this argument: the check "
    "requires exactly 'dict', which is stricter than PEP 484 asks. Pass "
    "dict(value) to relax it.";

const TextEntry text_table[] = {
    {&ModuleTexts::family, "family", true},
    {&ModuleTexts::items, "items", true},
    {&ModuleTexts::normalized, "normalized", true},
    {&ModuleTexts::item, "item", true},
    {&ModuleTexts::link_val, "link_val", true},
    {&ModuleTexts::model_val, "model_val", true},
    {&ModuleTexts::kwargs, "kwargs", true},
    {&ModuleTexts::allowed, "allowed", true},
    {&ModuleTexts::allowed_set, "allowed_set", true},
    {&ModuleTexts::invalid, "invalid", true},
    {&ModuleTexts::a, "a", true},
    {&ModuleTexts::fam, "fam", true},
    {&ModuleTexts::normalize_family_spec, "_normalize_family_spec", true},
    {&ModuleTexts::normalize_link_value, "_normalize_link_value", true},
    {&ModuleTexts::enforce_allowed_family, "enforce_allowed_family", true},
    {&ModuleTexts::strip, "strip", true},
    {&ModuleTexts::lower, "lower", true},
    {&ModuleTexts::get, "get", true},
    {&ModuleTexts::format, "format", true},
    {&ModuleTexts::model, "model", true},
    {&ModuleTexts::return_key, "return", true},
    {&ModuleTexts::test_key, "__test__", true},
    {&ModuleTexts::typing, "typing", true},
    {&ModuleTexts::errors, "errors", true},
    {&ModuleTexts::any, "Any", true},
    {&ModuleTexts::dict, "Dict", true},
    {&ModuleTexts::iterable, "Iterable", true},
    {&ModuleTexts::tuple, "Tuple", true},
    {&ModuleTexts::safety_error, "SafetyError", true},
    {&ModuleTexts::iterable_of_str, "Iterable[str]", false},
    {&ModuleTexts::str_or_none, "str | None", false},
    {&ModuleTexts::dict_of_str_any, "Dict[str, Any]", false},
    {&ModuleTexts::tuple_of_str, "Tuple[str, ...]", false},
    {&ModuleTexts::family_missing,
     "ostrel safety check: please pass the 'family' argument explicitly.", false},
    {&ModuleTexts::family_empty, "ostrel safety check: 'family' may not be empty.", false},
    {&ModuleTexts::family_unsupported,
     "ostrel safety check: unsupported family requested: {}. Only {} allowed.", false},
    {&ModuleTexts::list_separator, ", ", false},
    {&ModuleTexts::dict_subclass_note, dict_subclass_note, false},
    {&ModuleTexts::module_name, module_full_name, false},
};

constexpr const char* default_family_names[default_family_count] = {
    "gaussian",      "poisson",   "binomial",      "xbinomial",       "gamma",
    "nbinomial",     "nbinomial2", "beta",         "betabinomial",    "exponential",
    "exponentialsurv", "gammasurv", "lognormal",   "lognormalsurv",   "logistic",
    "loglogistic",   "loglogisticsurv", "sn",      "t",               "weibull",
    "weibullsurv",
};

PyObject* make_text(const char* value, bool interned) noexcept {
    PyObject* text = interned ? PyUnicode_InternFromString(value) : PyUnicode_FromString(value);
    if (text != nullptr && PyObject_Hash(text) == -1) {
        Py_DECREF(text);
        return nullptr;
    }
    return text;
}

}  // namespace

int make_module_texts() noexcept {
    PyObject* empty_tuple = PyTuple_New(0);
    if (empty_tuple == nullptr) return -1;
    replace_field(state.empty_tuple, empty_tuple);
    PyObject* empty_bytes = PyBytes_FromStringAndSize(nullptr, 0);
    if (empty_bytes == nullptr) return -1;
    replace_field(state.empty_bytes, empty_bytes);
    PyObject* empty_str = PyUnicode_New(0, 0);
    if (empty_str == nullptr) return -1;
    replace_field(state.empty_str, empty_str);

    for (const TextEntry& entry : text_table) {
        PyObject* text = make_text(entry.value, entry.interned);
        if (text == nullptr) return -1;
        replace_field(state.text.*entry.field, text);
    }
    for (int i = 0; i < default_family_count; ++i) {
        PyObject* text = make_text(default_family_names[i], true);
        if (text == nullptr) return -1;
        replace_field(state.text.default_families[i], text);
    }
    return 0;
}

namespace {

PyObject** retained = nullptr;
std::size_t retained_count = 0;
std::size_t retained_capacity = 0;

}  // namespace

void retain_for_process(PyObject* object) noexcept {
    if (object == nullptr) return;
    if (retained_count == retained_capacity) {
        const std::size_t capacity = retained_capacity == 0 ? 64 : retained_capacity * 2;
        void* grown = std::realloc(retained, capacity * sizeof(PyObject*));
        if (grown == nullptr) return;  // the object stays alive all the same
        retained = static_cast<PyObject**>(grown);
        retained_capacity = capacity;
    }
    retained[retained_count++] = object;
}

void retire_load_state() noexcept {
    for (PyObject* object : {state.module, state.namespace_dict, state.builtins, state.empty_tuple,
                             state.empty_bytes, state.empty_str, state.default_allowed,
                             state.default_allowed_set, state.default_allowed_text,
                             state.refusal_head, state.refusal_middle, state.refusal_end,
                             state.default_refusal_tail}) {
        retain_for_process(object);
    }
    for (const TextEntry& entry : text_table) retain_for_process(state.text.*entry.field);
    for (PyObject* name : state.text.default_families) retain_for_process(name);
    for (PyObject* code : state.code) retain_for_process(code);

    const std::uint32_t runtime_version = state.runtime_version;
    state = LoadState{};
    state.runtime_version = runtime_version;
}

}  // namespace ostrel
