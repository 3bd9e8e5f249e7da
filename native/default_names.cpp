#include "default_names.hpp"

#include "canonical_form.hpp"
#include "names.hpp"
#include "state.hpp"
#include "walk.hpp"

#include <cstddef>
#include <cstdint>

namespace ostrel {

namespace {

// The default names grouped by length, each with its key.
void index_default_names(DefaultNames& defaults) noexcept {
    std::uint8_t count[DefaultNames::lengths] = {};
    for (PyObject* name : runtime.text.default_families) {
        const ascii::PackedKey key = key_of_text(name);
        if (key != ascii::no_key) ++count[key.length()];
    }
    defaults.begin[0] = 0;
    for (std::size_t n = 0; n < DefaultNames::lengths; ++n)
        defaults.begin[n + 1] = static_cast<std::uint8_t>(defaults.begin[n] + count[n]);
    std::uint8_t next[DefaultNames::lengths];
    for (std::size_t n = 0; n < DefaultNames::lengths; ++n) next[n] = defaults.begin[n];
    for (PyObject* name : runtime.text.default_families) {
        const ascii::PackedKey key = key_of_text(name);
        if (key == ascii::no_key) continue;
        const int slot = next[key.length()]++;
        defaults.keys[slot] = key;
        defaults.names[slot] = name;
    }
}

// Whether `set` holds exactly the indexed names. Returns 1 or 0, or -1 with
// an exception set.
int index_is_the_set(const DefaultNames& defaults, PyObject* set) noexcept {
    const int indexed = defaults.begin[DefaultNames::lengths];
    if (indexed != default_family_count) return 0;
    for (int i = 0; i < indexed; ++i) {
        const int contained = PySet_Contains(set, defaults.names[i]);
        if (contained <= 0) return contained;
    }
    // Holding every name, the set is theirs when it has no more members than
    // there are distinct names.
    Ref distinct = NewRef::steal(PySet_New(runtime.default_allowed));
    if (!distinct) return -1;
    return PySet_GET_SIZE(set) == PySet_GET_SIZE(distinct.get());
}

}  // namespace

int prepare_default_names() noexcept {
    DefaultNames defaults{};
    index_default_names(defaults);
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
    Ref tail = refusal_tail(allowed_text.get());
    if (!tail) return -1;
    const int exact = index_is_the_set(defaults, set.get());
    if (exact < 0) return -1;
    defaults.index_is_the_set = exact == 1;
    defaults.set = set.take().release();
    defaults.refusal_tail = tail.take().release();
    PyObject* const old_set = runtime.default_names.set;
    PyObject* const old_tail = runtime.default_names.refusal_tail;
    runtime.default_names = defaults;
    Py_XDECREF(old_set);
    Py_XDECREF(old_tail);
    return 0;
}

}  // namespace ostrel
