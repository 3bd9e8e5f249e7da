// The bodies of the module's three functions.
#include "checks.hpp"

#include "allowed_names.hpp"
#include "canonical_form.hpp"
#include "compat.hpp"
#include "function_object.hpp"
#include "names.hpp"
#include "traceback.hpp"
#include "walk.hpp"

#include <cstring>
#include <optional>
#include <type_traits>

namespace ostrel {

extern const char family_missing_message[] =
    "ostrel safety check: please pass the 'family' argument explicitly.";
extern const char family_empty_message[] = "ostrel safety check: 'family' may not be empty.";

namespace {

// --- _normalize_family_spec ---------------------------------------------------------

// A canonical name: its str (a new reference), its key when it is an exact
// str that packs (ascii::no_key otherwise), and whether it is known to be an
// exact str with a default name's text (then it is in the default
// allow-list's set when its index is the set).
struct CanonicalName {
    PyObject* name;
    ascii::PackedKey key;
    bool has_default_text;
};

// The canonical name of `item`; its name is null with an exception set on
// failure.
[[gnu::always_inline]] inline CanonicalName canonical_name(PyObject* item) noexcept {
    CanonicalName canonical{nullptr, ascii::no_key, false};
    if (is_short_text(item)) {
        const ShortForm form = short_form(item);
        canonical.key = form.key;
        if (form.is_own) {
            // The usual name given as it should be: found in the default
            // index now, its membership test needs no probe of its own.
            canonical.has_default_text =
                default_name_with_key(runtime.default_names, form.key) != nullptr;
            canonical.name = new_reference(item).release();
        } else {
            canonical.name = str_of_key(form.key, &canonical.has_default_text).release();
        }
    } else {
        canonical.name = canonical_form(item).release();
        if (canonical.name != nullptr && PyUnicode_CheckExact(canonical.name))
            canonical.key = key_of_text(canonical.name);
    }
    return canonical;
}

// The names that a normalisation collects, in order, each a new reference.
// A few are kept in the object itself, more in a block that grows. Only the
// names are kept: the membership tests compute again the keys they need
// (none when every name is known to have a default name's text).
class NormalizedNames {
public:
    NormalizedNames() noexcept = default;
    NormalizedNames(const NormalizedNames&) = delete;
    NormalizedNames& operator=(const NormalizedNames&) = delete;
    ~NormalizedNames() {
        for (Py_ssize_t i = 0; i < count_; ++i) Py_DECREF(names_[i]);
        if (names_ != inline_names_) PyMem_Free(names_);
    }

    Py_ssize_t size() const noexcept { return count_; }
    PyObject* at(Py_ssize_t i) const noexcept { return names_[i]; }
    // Whether every name is an exact str, whose membership test runs no
    // caller code: then no code can see that the names are in no list.
    bool all_exact_str() const noexcept { return all_exact_str_; }
    // Whether every name is known to have a default name's text.
    bool all_default_texts() const noexcept { return default_text_count_ == count_; }
    // The canonical form of `item`, added. Returns 0, or -1 with an
    // exception set.
    [[gnu::always_inline]] int add_canonical_form(PyObject* item) noexcept {
        return add(canonical_name(item));
    }
    // Room for `more` names after those added. Returns 0, or -1 with an
    // exception set.
    int reserve(Py_ssize_t more) noexcept {
        return more <= capacity_ - count_ ? 0 : grow(more);
    }
    // The canonical form of the short text `item`, added where reserve() made
    // room: it runs no code, and fails only to allocate its str.
    [[gnu::always_inline]] int add_short_text(PyObject* item) noexcept {
        const ShortForm form = short_form(item);
        bool has_default_text = false;
        PyObject* const name = str_of_short_form(item, form, &has_default_text).release();
        if (name == nullptr) return -1;
        default_text_count_ += has_default_text;
        names_[count_++] = name;
        return 0;
    }

    // The names as a new list or tuple, to which they are given over.
    NewRef to_list() noexcept {
        Ref list = NewRef::steal(PyList_New(count_));
        if (!list) return nullptr;
        for (Py_ssize_t i = 0; i < count_; ++i) PyList_SET_ITEM(list.get(), i, names_[i]);
        count_ = 0;
        return list.take();
    }
    NewRef to_tuple() noexcept {
        const Py_ssize_t count = count_;
        PyObject* const tuple = PyTuple_New(count);
        if (tuple == nullptr) return nullptr;
        PyObject* const* const names = names_;
        for (Py_ssize_t i = 0; i < count; ++i) PyTuple_SET_ITEM(tuple, i, names[i]);
        count_ = 0;
        return NewRef::steal(tuple);
    }

private:
    using Name = PyObject*;
    static constexpr Py_ssize_t inline_capacity = 16;

    [[gnu::always_inline]] int add(const CanonicalName& canonical) noexcept {
        if (canonical.name == nullptr) return -1;
        if (count_ == capacity_ && grow(1) < 0) {
            Py_DECREF(canonical.name);
            return -1;
        }
        if (!PyUnicode_CheckExact(canonical.name)) [[unlikely]] all_exact_str_ = false;
        default_text_count_ += canonical.has_default_text;
        names_[count_++] = canonical.name;
        return 0;
    }

    // Room for `more` names after those added, and at least twice the room
    // there was (no more than a block can hold).
    [[gnu::noinline]] int grow(Py_ssize_t more) noexcept {
        constexpr Py_ssize_t most = PY_SSIZE_T_MAX / static_cast<Py_ssize_t>(sizeof(Name));
        if (more > most - count_) {
            PyErr_NoMemory();
            return -1;
        }
        const Py_ssize_t needed = count_ + more;
        const Py_ssize_t doubled = capacity_ < most / 2 ? capacity_ * 2 : most;
        const Py_ssize_t capacity = needed > doubled ? needed : doubled;
        void* block = names_ == inline_names_
                          ? PyMem_Malloc(sizeof(Name) * static_cast<std::size_t>(capacity))
                          : PyMem_Realloc(names_, sizeof(Name) * static_cast<std::size_t>(capacity));
        if (block == nullptr) {
            PyErr_NoMemory();
            return -1;
        }
        if (names_ == inline_names_)
            std::memcpy(block, inline_names_, sizeof inline_names_);
        names_ = static_cast<Name*>(block);
        capacity_ = capacity;
        return 0;
    }

    Name inline_names_[inline_capacity];
    Name* names_ = inline_names_;
    Py_ssize_t count_ = 0;
    Py_ssize_t capacity_ = inline_capacity;
    Py_ssize_t default_text_count_ = 0;
    bool all_exact_str_ = true;
};

// The one name of a family that is no collection: the normaliser's list of
// one, which no code can see, is not made.
struct SingleName {
    CanonicalName canonical{nullptr, ascii::no_key, false};
    SingleName() noexcept = default;
    SingleName(const SingleName&) = delete;
    SingleName& operator=(const SingleName&) = delete;
    ~SingleName() { Py_XDECREF(canonical.name); }
};

// A family given as a list, tuple or set (or a subclass) is walked; anything
// else is one name.
inline bool is_family_collection(PyObject* family) noexcept {
    if (PyList_Check(family) || PyTuple_Check(family)) return true;
    if (PyUnicode_CheckExact(family)) return false;  // the usual single name
    PyTypeObject* type = Py_TYPE(family);
    return type == &PySet_Type || PyType_IsSubtype(type, &PySet_Type);
}

// The canonical forms of the family's items into `names`, `before_code`
// entered (once or more; it returns false with an exception set) before the
// first value whose canonical form may run code. The items of an exact list
// or tuple are read by index, the length read again before every step:
// None, short texts and other exact str run none, so a family of those
// enters nothing. Returns 0, or -1 with an exception set.
template <class BeforeCode>
[[gnu::always_inline]] inline int normalize_family(PyObject* family, NormalizedNames& names,
                                               BeforeCode&& before_code) noexcept {
    if (family == Py_None) return 0;
    const bool is_list = PyList_CheckExact(family);
    if (is_list || PyTuple_CheckExact(family)) {
        // The items and their number change only when code runs: read again
        // after any item but a short text or None.
        PyObject* const* items = is_list ? list_items(family) : tuple_items(family);
        Py_ssize_t size = Py_SIZE(family);
        if (names.reserve(size) < 0) return -1;
        for (Py_ssize_t i = 0; i < size; ++i) {
            PyObject* const item = items[i];
            if (item == Py_None) continue;
            if (is_short_text(item)) [[likely]] {
                if (names.add_short_text(item) < 0) return -1;
                continue;
            }
            if (!PyUnicode_CheckExact(item)) {
                if (!before_code()) return -1;
                const Ref held = new_reference(item);  // its canonical form may run code
                if (names.add_canonical_form(item) < 0) return -1;
            } else if (names.add_canonical_form(item) < 0) {
                return -1;
            }
            items = is_list ? list_items(family) : tuple_items(family);
            size = Py_SIZE(family);
            if (i + 1 < size && names.reserve(size - i - 1) < 0) return -1;
        }
        return 0;
    }
    if (!is_inert_value(family) && !before_code()) return -1;
    if (!is_family_collection(family)) return names.add_canonical_form(family);
    const Ref items = new_reference(family);  // held: the walk may drop other references
    return walk_collection(items.get(), [&](PyObject* item) noexcept {
        return item == Py_None ? 0 : names.add_canonical_form(item);
    });
}

// --- enforce_allowed_family ---------------------------------------------------------

const FunctionFacts& normalizer_facts() noexcept {
    return function_table[normalize_family_spec_index];
}

// Whether `callable` is still the module's own _normalize_family_spec, whose
// body can then run without a call through the interpreter.
inline bool is_own_normalizer(PyObject* callable) noexcept {
    return is_function_object(callable) &&
           reinterpret_cast<FunctionObject*>(callable)->facts == &normalizer_facts();
}

// Adds the traceback entry that a call of the normaliser would add.
[[gnu::cold, gnu::noinline]] std::nullptr_t fail_in_normalizer() noexcept {
    add_function_entry(normalizer_facts());
    return nullptr;
}

// "family" in kwargs, found by one walk of its entries when it is an exact
// dict of a few exact str keys: the look-ups of such a dict compare exact str
// only, so they run no caller code and find what the walk found until some
// other code runs. `walked` is false, and nothing is found, for any other
// dict.
struct WalkedFamily {
    bool walked;
    PyObject* value;  // borrowed; null when kwargs has no "family"
};

constexpr Py_ssize_t walked_kwargs_limit = 8;

inline WalkedFamily walk_for_family(PyObject* kwargs) noexcept {
    const Py_ssize_t size = PyDict_GET_SIZE(kwargs);
    if (size > walked_kwargs_limit) return {false, nullptr};
    PyObject* const family = runtime.text.family;
    PyObject* found = nullptr;
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* item;
    // Nothing runs between the steps, so the dict has `size` entries throughout.
    for (Py_ssize_t i = 0; i < size; ++i) {
        if (!PyDict_Next(kwargs, &position, &key, &item)) return {false, nullptr};
        if (key == family) {
            found = item;
        } else {
            if (!PyUnicode_CheckExact(key)) return {false, nullptr};
            if (PyUnicode_GET_LENGTH(key) == PyUnicode_GET_LENGTH(family) &&
                PyUnicode_Compare(key, family) == 0)
                found = item;
        }
    }
    return {true, found};
}

// The number of names in `names`, a NormalizedNames or the list that a
// rebound normaliser gave, read again before every step of the check.
inline Py_ssize_t count_of(const NormalizedNames& names) noexcept { return names.size(); }
inline Py_ssize_t count_of(PyObject* list) noexcept { return PyList_GET_SIZE(list); }
inline Py_ssize_t count_of(const SingleName&) noexcept { return 1; }
inline CanonicalName canonical_name_of(PyObject* name) noexcept {
    return {name, PyUnicode_CheckExact(name) ? key_of_text(name) : ascii::no_key, false};
}
inline CanonicalName name_at(const NormalizedNames& names, Py_ssize_t i) noexcept {
    return canonical_name_of(names.at(i));
}
inline CanonicalName name_at(PyObject* list, Py_ssize_t i) noexcept {
    return canonical_name_of(PyList_GET_ITEM(list, i));
}
inline const CanonicalName& name_at(const SingleName& single, Py_ssize_t) noexcept {
    return single.canonical;
}
[[gnu::always_inline]] inline NewRef as_tuple(NormalizedNames& names) noexcept { return names.to_tuple(); }
[[gnu::always_inline]] inline NewRef as_tuple(SingleName& single) noexcept {
    PyObject* const tuple = PyTuple_New(1);
    if (tuple == nullptr) return nullptr;
    PyTuple_SET_ITEM(tuple, 0, single.canonical.name);
    single.canonical.name = nullptr;
    return NewRef::steal(tuple);
}
inline NewRef as_tuple(PyObject* list) noexcept { return tuple_from_list(list); }
// Whether `names` keeps its names whatever code runs: the call's own do; a
// list can be found and emptied by caller code.
inline bool keeps_its_names(const NormalizedNames&) noexcept { return true; }
inline bool keeps_its_names(const SingleName&) noexcept { return true; }
inline bool keeps_its_names(PyObject*) noexcept { return false; }
// Whether every name is known to have a default name's text.
inline bool all_default_texts(const NormalizedNames& names) noexcept {
    return names.all_default_texts();
}
inline bool all_default_texts(const SingleName& single) noexcept {
    return single.canonical.has_default_text;
}
inline bool all_default_texts(PyObject*) noexcept { return false; }

[[gnu::cold, gnu::noinline]] std::nullptr_t refuse_empty(BeforeCallerCode& before_caller_code) noexcept {
    if (!before_caller_code.enter()) return nullptr;
    return raise_safety_error(runtime.empty_error_cache, runtime.text.family_empty);
}

template <class Names>
NewRef check_each_name(Names& names, AllowedNames& allowed_names,
                       BeforeCallerCode& before_caller_code) noexcept;

// The checks after normalisation: not empty, every name allowed. Returns the
// names as a tuple. `checks` gives the call's allowed names and its
// BeforeCallerCode (BuiltChecks, or one that makes them when first asked).
template <class Names, class Checks>
[[gnu::always_inline]] inline NewRef check_normalized(Names& names, Checks& checks) noexcept {
    if (count_of(names) == 0) return refuse_empty(checks.before_caller_code());
    // The default allow-list holds every default name's text.
    if (all_default_texts(names) && checks.holds_default_index()) return as_tuple(names);
    if constexpr (std::is_same_v<Names, SingleName>) {
        // A name tested against keys, which runs no code, is tested here; a
        // refused one is tested again by the general way, which no code can
        // tell.
        const CanonicalName& canonical = names.canonical;
        if (PyUnicode_CheckExact(canonical.name) && checks.holds_keys()) {
            const int contained = checks.allowed_names().contains(canonical.name, canonical.key,
                                                                  canonical.has_default_text);
            if (contained < 0) return nullptr;
            if (contained) return as_tuple(names);
        }
    }
    return check_each_name(names, checks.allowed_names(), checks.before_caller_code());
}

// The allowed names and the BeforeCallerCode of a call, made already.
class BuiltChecks {
public:
    BuiltChecks(AllowedNames& allowed_names, BeforeCallerCode& before_caller_code) noexcept
        : allowed_names_(allowed_names), before_caller_code_(before_caller_code) {}

    AllowedNames& allowed_names() noexcept { return allowed_names_; }
    BeforeCallerCode& before_caller_code() noexcept { return before_caller_code_; }
    bool holds_default_index() const noexcept { return allowed_names_.holds_default_index(); }
    bool holds_keys() const noexcept { return allowed_names_.holds_keys(); }

private:
    AllowedNames& allowed_names_;
    BeforeCallerCode& before_caller_code_;
};

// The membership test of each name, and the refusal of those not allowed.
template <class Names>
[[gnu::noinline]] NewRef check_each_name(Names& names, AllowedNames& allowed_names,
                                         BeforeCallerCode& before_caller_code) noexcept {
    Ref first_refused;  // the refused names: the first, then the list of all
    Ref invalid;
    for (Py_ssize_t i = 0; i < count_of(names); ++i) {
        const CanonicalName& canonical = name_at(names, i);
        PyObject* const name = canonical.name;
        // Held while its membership test may run code. That of an exact str
        // runs none but a set member's __eq__ (when the member is a caller's
        // object of an equal hash), which can empty a list of the names.
        const bool exact = PyUnicode_CheckExact(name);
        if (!exact && !before_caller_code.enter()) return nullptr;
        const Ref fam = new_reference(exact && keeps_its_names(names) ? nullptr : name);
        const int contained = allowed_names.contains(name, canonical.key, canonical.has_default_text);
        if (contained < 0) return nullptr;
        if (contained) continue;
        // Refused: the lists made next may collect garbage, and the refusal
        // runs SafetyError.
        if (!before_caller_code.enter()) return nullptr;
        Ref refused = new_reference(name);
        if (!first_refused) {
            first_refused = refused.take();
            continue;
        }
        if (!invalid) {
            invalid = NewRef::steal(PyList_New(1));
            if (!invalid) return nullptr;
            PyList_SET_ITEM(invalid.get(), 0, new_reference(first_refused.get()).release());
        }
        if (PyList_Append(invalid.get(), refused.get()) < 0) return nullptr;
    }
    if (invalid) return raise_unsupported(invalid.get(), allowed_names);
    if (first_refused) {
        // One exact str is its own list's sorted text.
        if (PyUnicode_CheckExact(first_refused.get()))
            return raise_unsupported(first_refused.get(), allowed_names);
        invalid = NewRef::steal(PyList_New(1));
        if (!invalid) return nullptr;
        PyList_SET_ITEM(invalid.get(), 0, first_refused.take().release());
        return raise_unsupported(invalid.get(), allowed_names);
    }
    return as_tuple(names);
}


// What enforce_allowed_family does before its own normalising first runs
// code: it takes its own level (BeforeCallerCode), holds the family and the
// normaliser (the code may remove the family from kwargs, or the normaliser
// from the namespace), and takes the level that a call of the normaliser
// takes. A failure from then on is the normaliser's, with its traceback
// entry, unless the call could not take its own level. It gives the checks
// as BuiltChecks does.
class OwnNormalizerCall : public BuiltChecks {
public:
    OwnNormalizerCall(AllowedNames& allowed_names, BeforeCallerCode& before_caller_code,
                      PyObject* family, PyObject* normalizer) noexcept
        : BuiltChecks(allowed_names, before_caller_code), family_(family), normalizer_(normalizer) {}
    OwnNormalizerCall(const OwnNormalizerCall&) = delete;
    OwnNormalizerCall& operator=(const OwnNormalizerCall&) = delete;

    bool operator()() noexcept {
        if (!family_held_) {
            if (!before_caller_code().enter()) {
                failed_outside_ = true;
                return false;
            }
            family_held_ = new_reference(family_);
            normalizer_held_ = new_reference(normalizer_);
        }
        return level_.enter();
    }
    std::nullptr_t failed() noexcept { return failed_outside_ ? nullptr : fail_in_normalizer(); }

private:
    PyObject* const family_;
    PyObject* const normalizer_;
    Ref family_held_;
    Ref normalizer_held_;
    RecursionGuard level_;  // the normaliser's
    bool failed_outside_ = false;
};

// The same for a call with the default allow-list, whose allowed names need
// no building (which runs nothing): the allowed names, the BeforeCallerCode
// and the OwnNormalizerCall are made only when first needed, which the usual
// call (short texts, all in the default allow-list) never does.
class DefaultAllowListCall {
public:
    DefaultAllowListCall(PyObject* allowed, PyObject* family, PyObject* normalizer) noexcept
        : allowed_(allowed), family_(family), normalizer_(normalizer) {}
    DefaultAllowListCall(const DefaultAllowListCall&) = delete;
    DefaultAllowListCall& operator=(const DefaultAllowListCall&) = delete;

    bool operator()() noexcept { return made().call(); }
    std::nullptr_t failed() noexcept { return made_ ? made_->call.failed() : fail_in_normalizer(); }
    AllowedNames& allowed_names() noexcept { return made().allowed_names; }
    BeforeCallerCode& before_caller_code() noexcept { return made().before_caller_code; }
    bool holds_default_index() const noexcept { return default_index_is_the_set(); }
    static constexpr bool holds_keys() noexcept { return false; }

private:
    struct Made {
        AllowedNames allowed_names;
        BeforeCallerCode before_caller_code;
        OwnNormalizerCall call;
        Made(PyObject* allowed, PyObject* family, PyObject* normalizer) noexcept
            : before_caller_code(allowed_names, allowed),
              call(allowed_names, before_caller_code, family, normalizer) {
            // The default allow-list's names: nothing to build, nothing to fail.
            static_cast<void>(allowed_names.build(allowed, before_caller_code));
        }
    };
    Made& made() noexcept { return made_ ? *made_ : make(); }
    [[gnu::noinline]] Made& make() noexcept {
        made_.emplace(allowed_, family_, normalizer_);
        return *made_;
    }

    PyObject* const allowed_;
    PyObject* const family_;
    PyObject* const normalizer_;
    std::optional<Made> made_;
};

// The own normaliser's body run on `family`, an exact str (whose normalising
// runs no code), then the checks.
template <class Call>
[[gnu::always_inline]] inline NewRef check_one_text(PyObject* family, Call& call) noexcept {
    SingleName single;
    single.canonical = canonical_name(family);
    if (single.canonical.name == nullptr) return fail_in_normalizer();
    return check_normalized(single, call);
}

// The own normaliser's body run on any other family, then the checks.
template <class Call>
[[gnu::always_inline]] inline NewRef normalize_and_check(PyObject* family, Call& call) noexcept {
    if (family != Py_None && !is_family_collection(family)) {
        SingleName single;
        if (!call()) return call.failed();
        single.canonical = canonical_name(family);
        if (single.canonical.name == nullptr) return call.failed();
        return check_normalized(single, call);
    }
    NormalizedNames names;
    if (normalize_family(family, names, call) < 0) return call.failed();
    if (names.all_exact_str()) return check_normalized(names, call);
    // The membership tests may run caller code, which may find the list of
    // the names (through the collector) and change it.
    const Ref listed = names.to_list();
    if (!listed) return nullptr;
    PyObject* const normalized = listed.get();
    return check_normalized(normalized, call);
}

// The same, apart from the caller's frame (for the general road of a call).
[[gnu::noinline]] NewRef normalize_and_check_apart(PyObject* family, OwnNormalizerCall& call) noexcept {
    return normalize_and_check(family, call);
}

}  // namespace

// --- the three bodies ---------------------------------------------------------------

NewRef normalize_family_spec_body(PyObject* const* slots) noexcept {
    if (PyUnicode_CheckExact(slots[0])) {
        // The usual single name, whose normalising runs no code.
        Ref name = canonical_form(slots[0]);
        if (!name) return nullptr;
        PyObject* const list = PyList_New(1);
        if (list == nullptr) return nullptr;
        PyList_SET_ITEM(list, 0, name.take().release());
        return NewRef::steal(list);
    }
    RecursionGuard level;  // taken when normalising first may run code
    NormalizedNames names;
    if (normalize_family(slots[0], names, [&]() noexcept { return level.enter(); }) < 0) return nullptr;
    return names.to_list();
}

NewRef normalize_link_value_body(PyObject* const* slots) noexcept {
    PyObject* link_val = slots[0];
    if (link_val == Py_None) return new_reference(Py_None);
    if (!PyDict_Check(link_val)) return canonical_form(link_val);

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

namespace {

// The rest of a call of enforce_allowed_family once its allowed names are
// built and kwargs walked: `"family" in kwargs`, then the normaliser, then
// `kwargs["family"]`. When the walk answers the test and finding the
// normaliser runs no code, the dict is as the walk left it and the second
// look-up is its answer too.
[[gnu::always_inline]] inline NewRef enforce_walked(PyObject* kwargs, AllowedNames& allowed_names,
                                                    BeforeCallerCode& before_caller_code,
                                                    const WalkedFamily walk) noexcept {
    // The dict's look-ups may run code.
    if (!walk.walked && !before_caller_code.enter()) return nullptr;
    const int present = walk.walked ? walk.value != nullptr : PyDict_Contains(kwargs, runtime.text.family);
    if (present < 0) return nullptr;
    if (present == 0) {
        if (!before_caller_code.enter()) return nullptr;
        return raise_safety_error(runtime.missing_error_cache, runtime.text.family_missing);
    }

    // Borrowed from the name cache, which keeps it until its next search:
    // only caller code can make one.
    PyObject* normalize = cached_name(runtime.normalizer_cache);
    const bool walk_stands = walk.walked && normalize != nullptr;
    Ref normalize_held;
    if (normalize == nullptr) {
        if (!before_caller_code.enter()) return nullptr;  // the search may run code
        normalize_held = look_up_name(runtime.normalizer_cache, name_text(normalizer_facts()));
        if (!normalize_held) return nullptr;
        normalize = normalize_held.get();
    }
    PyObject* found;
    if (walk_stands) {
        found = walk.value;
    } else {
        // The look-up may run a key's __eq__, which can rebind the name and
        // so free what the cache held.
        if (!normalize_held) normalize_held = new_reference(normalize);
        found = PyDict_GetItemWithError(kwargs, runtime.text.family);
        if (found == nullptr && PyErr_Occurred()) return nullptr;
    }
    // Borrowed from kwargs while no caller code runs.
    PyObject* family = found != nullptr ? found : Py_None;
    if (is_own_normalizer(normalize)) {
        // Agrees with calling the normaliser through the interpreter.
        if (PyUnicode_CheckExact(family)) {
            BuiltChecks checks(allowed_names, before_caller_code);
            return check_one_text(family, checks);
        }
        OwnNormalizerCall call(allowed_names, before_caller_code, family, normalize);
        return normalize_and_check_apart(family, call);
    }
    // Calling anything else runs code.
    if (!before_caller_code.enter()) return nullptr;
    const Ref family_held = new_reference(family);
    const Ref normalizer_held = new_reference(normalize);
    PyObject* args[2] = {nullptr, family};
    Ref result = NewRef::steal(
        PyObject_Vectorcall(normalize, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!result) return nullptr;
    // A list made for this call alone is taken over, as it stands.
    if (!PyList_CheckExact(result.get()) || Py_REFCNT(result.get()) != 1) {
        result = NewRef::steal(PySequence_List(result.get()));
        if (!result) return nullptr;
    }
    PyObject* const normalized = result.get();
    BuiltChecks checks(allowed_names, before_caller_code);
    return check_normalized(normalized, checks);
}

// A call with an explicit `allowed`: its allowed names are built first (the
// canonical forms of its items may run code that changes kwargs), then kwargs
// is walked.
[[gnu::noinline]] NewRef enforce_explicit_allowed(PyObject* kwargs, PyObject* allowed) noexcept {
    // Held for the call: a caller may pass them borrowed from storage that
    // the items' code can replace (functools.partial's, through __setstate__).
    const Ref kwargs_held = new_reference(kwargs);
    const Ref allowed_held = new_reference(allowed);
    AllowedNames allowed_names;
    BeforeCallerCode before_caller_code(allowed_names, allowed);
    if (allowed_names.build(allowed, before_caller_code) < 0) return nullptr;
    return enforce_walked(kwargs, allowed_names, before_caller_code, walk_for_family(kwargs));
}

// A call with the default allow-list that its front (below) did not answer,
// with the front's walk of kwargs.
[[gnu::noinline]] NewRef enforce_default_walked(PyObject* kwargs, PyObject* allowed,
                                                const WalkedFamily walk) noexcept {
    AllowedNames allowed_names;
    BeforeCallerCode before_caller_code(allowed_names, allowed);
    if (allowed_names.build(allowed, before_caller_code) < 0) return nullptr;
    return enforce_walked(kwargs, allowed_names, before_caller_code, walk);
}

// A call with the default allow-list. Its allowed names need no building
// (which would run nothing), so kwargs is walked first, and a family given to
// the module's own normaliser is checked from here, in a frame that makes the
// allowed names and the rest only when a check needs them (DefaultAllowListCall):
// the usual call, short texts that are default names, never does. Any other
// call goes on with the walk made here.
[[gnu::noinline]] NewRef enforce_default_allowed(PyObject* kwargs, PyObject* allowed) noexcept {
    const WalkedFamily walk = walk_for_family(kwargs);
    PyObject* const family = walk.value;  // borrowed from kwargs while no caller code runs
    // Borrowed from the name cache, which keeps it until its next search.
    PyObject* const normalize = cached_name(runtime.normalizer_cache);
    if (family == nullptr || normalize == nullptr || !is_own_normalizer(normalize))
        return enforce_default_walked(kwargs, allowed, walk);
    DefaultAllowListCall call(allowed, family, normalize);
    if (PyUnicode_CheckExact(family)) return check_one_text(family, call);
    return normalize_and_check(family, call);
}

}  // namespace

// Two roads by the allowed names, each in a frame of its own: the checks'
// state that an explicit `allowed` needs would otherwise be set up and
// released by the usual call too.
NewRef enforce_allowed_family_body(PyObject* const* slots) noexcept {
    PyObject* const kwargs = slots[0];
    PyObject* const allowed = slots[1];
    if (is_prepared_default(allowed)) return enforce_default_allowed(kwargs, allowed);
    return enforce_explicit_allowed(kwargs, allowed);
}

}  // namespace ostrel
