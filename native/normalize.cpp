// The bodies of the two normalisers.
#include "bodies.hpp"

#include "caller_code.hpp"
#include "canonical_form.hpp"
#include "compat.hpp"
#include "normalize.hpp"
#include "state.hpp"
#include "walk.hpp"

namespace ostrel {

namespace {

// The gate of a call of _normalize_family_spec: its level of the recursion
// limit, taken at the first opening (a call that runs no caller code takes
// none). It holds nothing: the family is the caller's argument, held by the
// binding's slot, and the names are the call's own.
class NormalizerCall final : public CallerCodeGate {
public:
    NormalizerCall() noexcept : CallerCodeGate(open_gate) {}

private:
    static bool open_gate(CallerCodeGate& gate) noexcept {
        return static_cast<NormalizerCall&>(gate).level_.enter();
    }

    RecursionGuard level_;
};

}  // namespace

NewRef normalize_family_spec_body(PyObject* const* slots) noexcept {
    if (is_inert_text(slots[0])) {
        // The usual single name, whose normalising runs no code.
        Ref name = canonical_form(slots[0]);
        if (!name) return nullptr;
        PyObject* const list = PyList_New(1);
        if (list == nullptr) return nullptr;
        PyList_SET_ITEM(list, 0, name.take().release());
        return NewRef::steal(list);
    }
    NormalizerCall call;
    NormalizedNames names;
    if (normalize_family(slots[0], names, call) < 0) return nullptr;
    return names.to_list();
}

namespace {

// A link value that may run caller code: a dict other than a small exact one
// of exact str keys (its look-up may run a key's __eq__, and a subclass's
// get is called), a value found in it that is not inert, any other value.
NewRef link_value_general(PyObject* link_val) noexcept {
    if (!PyDict_Check(link_val)) return canonical_form(link_val);
    // Held: the look-up may run a key's __eq__, which can drop the caller's
    // own reference (a caller may pass it borrowed from storage that caller
    // code can replace).
    const Ref link_held = new_reference(link_val);
    Ref model_val;
    if (PyDict_CheckExact(link_val)) {
        // Agrees with calling `get`: an exact dict's get cannot be overridden.
        PyObject* found = PyDict_GetItemWithError(link_val, runtime.text.model);
        if (found == nullptr && PyErr_Occurred()) return nullptr;
        model_val = new_reference(found);
    } else {
        PyObject* args[3] = {nullptr, link_val, runtime.text.model};
        model_val = NewRef::steal(PyObject_VectorcallMethod(
            runtime.text.get, args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        if (!model_val) return nullptr;
    }
    if (!model_val || model_val.get() == Py_None) return new_reference(Py_None);
    return canonical_form(model_val.get());
}

// Any value but None and an exact str. Out of line, so that the usual call's
// frame stays small.
OSTREL_OUT_OF_LINE NewRef link_value_other(PyObject* link_val) noexcept {
    if (PyDict_CheckExact(link_val)) {
        const WalkedKey walk = walk_small_dict(link_val, runtime.text.model);
        if (walk.walked && (walk.value == nullptr || is_inert_value(walk.value))) {
            if (walk.value == nullptr || walk.value == Py_None) return new_reference(Py_None);
            return canonical_form(walk.value);
        }
    }
    return with_recursion_level([&]() noexcept { return link_value_general(link_val); });
}

}  // namespace

// A call that runs no caller code takes no level of the recursion limit:
// None, an exact str, or a small exact dict of exact str keys whose "model"
// is absent, None or an exact str. A short text's form is made here, as
// canonical_form makes it.
NewRef normalize_link_value_body(PyObject* const* slots) noexcept {
    PyObject* const link_val = slots[0];
    if (link_val == Py_None) return new_reference(Py_None);
    if (PyUnicode_CheckExact(link_val)) {
        if (is_short_text(link_val)) return str_of_short_form(link_val, short_form(link_val));
        return canonical_form(link_val);
    }
    return link_value_other(link_val);
}

}  // namespace ostrel
