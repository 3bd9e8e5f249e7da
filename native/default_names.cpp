#include "default_names.hpp"

#include "canonical_form.hpp"
#include "refusal.hpp"
#include "state.hpp"
#include "walk.hpp"

#include <cstddef>
#include <cstdint>

namespace ostrel {

namespace {

// The default names in `defaults`, a table with no name in it, by the slot
// hash of `multiplier`, each by its key; returns how many, or -1 (the table
// left with no name in it) when two of them would share a slot.
int index_default_names(DefaultNames& defaults, ascii::Word multiplier) noexcept {
    defaults.multiplier = multiplier;
    int indexed = 0;
    for (PyObject* name : runtime.text.default_families) {
        const ascii::PackedKey key = key_of_text(name);
        if (key == ascii::no_key || default_name_with_key(defaults, key) != nullptr) continue;
        DefaultNames::Slot& slot = defaults.slots[defaults.slot_of(key)];
        if (slot.name != nullptr) {
            for (DefaultNames::Slot& taken : defaults.slots) taken.name = nullptr;
            return -1;
        }
        slot = {key, name};
        ++indexed;
    }
    return indexed;
}

// The default names in `defaults` (a table with no name in it) where none
// shares a slot: by the first of a run of odd multipliers that gives one (for
// 21 names in 128 slots about one in five does). Returns how many, or -1
// when no multiplier of the run gives one.
int index_default_names(DefaultNames& defaults) noexcept {
    constexpr ascii::Word golden = 0x9E3779B97F4A7C15u;
    for (ascii::Word step = 0; step < 4096; ++step) {
        const int indexed = index_default_names(defaults, golden + 2 * step);
        if (indexed >= 0) return indexed;
    }
    return -1;
}

// Whether `set` holds exactly the `indexed` names of the table. Returns 1 or
// 0, or -1 with an exception set.
int index_holds_the_set(const DefaultNames& defaults, int indexed, PyObject* set) noexcept {
    if (PySet_GET_SIZE(set) != indexed) return 0;
    for (const DefaultNames::Slot& slot : defaults.slots) {
        if (slot.name == nullptr) continue;
        const int contained = PySet_Contains(set, slot.name);
        if (contained <= 0) return contained;
    }
    return 1;
}

}  // namespace

int prepare_default_names() noexcept {
    DefaultNames defaults{};
    const int indexed = index_default_names(defaults);
    // Frozen, so that no caller code that reaches it (through gc.get_objects,
    // say) can change it; membership follows the same rule as for a set.
    Ref set = NewRef::steal(PyFrozenSet_New(nullptr));
    if (!set) return -1;
    const int walked = walk_collection(runtime.default_allowed, [&](PyObject* name) noexcept {
        Ref form = canonical_form(name);
        return form ? PySet_Add(set.get(), form.get()) : -1;
    });
    if (walked < 0) return -1;
    Ref listed = NewRef::steal(PySequence_List(set.get()));
    if (!listed) return -1;
    Ref allowed_text = sorted_joined(listed.get());
    if (!allowed_text) return -1;
    Ref tail = allowed_clause_of_text(allowed_text.get());
    if (!tail) return -1;
    // The membership tests answer from the table alone.
    const int exact = indexed < 0 ? 0 : index_holds_the_set(defaults, indexed, set.get());
    if (exact < 0) return -1;
    if (exact == 0) {
        PyErr_SetString(PyExc_SystemError,
                        "ostrel.safety.family: the default allow-list's names cannot be indexed");
        return -1;
    }
    defaults.set = set.take().release();
    defaults.allowed_clause = tail.take().release();
    PyObject* const old_set = runtime.default_names.set;
    PyObject* const old_tail = runtime.default_names.allowed_clause;
    runtime.default_names = defaults;
    Py_XDECREF(old_set);
    Py_XDECREF(old_tail);
    return 0;
}

}  // namespace ostrel
