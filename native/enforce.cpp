// The body of enforce_allowed_family: the look-ups of kwargs, the normaliser
// (the module's own run in the call, or whatever the namespace binds), and
// the checks of the canonical names against the allowed names.
#include "bodies.hpp"

#include "allowed_names.hpp"
#include "call_state.hpp"
#include "caller_code.hpp"
#include "canonical_form.hpp"
#include "compat.hpp"
#include "function_facts.hpp"
#include "function_object.hpp"
#include "inline.hpp"
#include "names.hpp"
#include "normalize.hpp"
#include "refusal.hpp"
#include "state.hpp"
#include "traceback.hpp"
#include "walk.hpp"

#include <string_view>
#include <type_traits>

namespace ostrel {

extern const char family_missing_message[] =
    "ostrel safety check: please pass the 'family' argument explicitly.";
extern const char family_empty_message[] = "ostrel safety check: 'family' may not be empty.";

namespace {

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
OSTREL_COLD std::nullptr_t fail_in_normalizer() noexcept {
    add_function_entry(normalizer_facts());
    return nullptr;
}

}  // namespace

std::nullptr_t EnforceCall::normalizer_failed() noexcept {
    return failed_outside_normalizer_ ? nullptr : fail_in_normalizer();
}

namespace {

// --- the checks ----------------------------------------------------------------

OSTREL_COLD std::nullptr_t refuse_empty(EnforceCall& call) noexcept {
    if (!call.before_refusal()) return nullptr;  // SafetyError is looked up and called
    return raise_safety_error(runtime.empty_error_cache, runtime.text.family_empty);
}

// The refusal of the names that are not allowed: `invalid` is their list, or
// the one refused name itself when that is an exact str.
OSTREL_OUT_OF_LINE std::nullptr_t refuse_names(PyObject* invalid, EnforceCall& call) noexcept {
    if (!call.before_refusal()) return nullptr;  // the look-up may run code
    Ref safety_error = look_up_name(runtime.unsupported_error_cache, runtime.text.safety_error);
    if (!safety_error) return nullptr;
    Ref requested = requested_names_text(invalid);
    if (!requested) return nullptr;
    Ref message = call.refusal_message(requested.get());
    if (!message) return nullptr;
    return raise_made_by(safety_error.get(), message.get());
}

NewRef check_each_kept_name(NormalizedNames& names, EnforceCall& call) noexcept;

// The membership test of each name, and the refusal of those not allowed.
// Out of line: the usual call's names are all default names.
template <class Names>
OSTREL_OUT_OF_LINE NewRef check_each_name(Names& names, EnforceCall& call) noexcept {
    if constexpr (std::is_same_v<Names, NormalizedNames>) return check_each_kept_name(names, call);
    Ref first_refused;  // the refused names: the first, then the list of all
    Ref invalid;
    for (Py_ssize_t i = 0; i < names.count(); ++i) {
        const NameEntry entry = names.entry(i);
        // Held while its membership test may run code. That of an exact str
        // runs none but a set member's __eq__ (when the member is a caller's
        // object of an equal hash), which can empty a list of the names.
        const bool exact = PyUnicode_CheckExact(entry.name);
        const Ref fam = new_reference(exact && Names::keeps_its_names ? nullptr : entry.name);
        if (!exact && !call.before_caller_code()) return nullptr;
        const int contained = call.contains(entry);
        if (contained < 0) return nullptr;
        if (contained) continue;
        // Refused: the lists made next may collect garbage, and the refusal
        // runs SafetyError. (Nothing the call borrows is read after.)
        Ref refused = new_reference(entry.name);
        if (!call.before_refusal()) return nullptr;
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
    if (invalid) return refuse_names(invalid.get(), call);
    if (first_refused) {
        // One exact str is its own list's sorted text.
        if (PyUnicode_CheckExact(first_refused.get())) return refuse_names(first_refused.get(), call);
        invalid = NewRef::steal(PyList_New(1));
        if (!invalid) return nullptr;
        PyList_SET_ITEM(invalid.get(), 0, first_refused.take().release());
        return refuse_names(invalid.get(), call);
    }
    return names.to_tuple();
}

// Whether every name is an exact str with a default name's text, as the
// names that a family gives as their own forms are not known to be (their
// canonical forms are the texts themselves, which normalising leaves
// unprobed). Runs no code.
template <class Names>
OSTREL_OUT_OF_LINE bool all_in_default_index(const Names& names) noexcept {
    for (Py_ssize_t i = 0; i < names.count(); ++i) {
        const NameEntry entry = names.entry(i);
        if (!PyUnicode_CheckExact(entry.name)) return false;
        if (!entry.has_default_text && default_name_with_key(runtime.default_names, entry.key) == nullptr)
            return false;
    }
    return true;
}

// The checks after normalisation: not empty, every name allowed. Returns the
// names as a tuple. Inlined into each road: the usual call ends here.
template <class Names>
OSTREL_INLINE NewRef check_normalized(Names& names, EnforceCall& call) noexcept {
    if (names.count() == 0) return refuse_empty(call);
    // The default allow-list holds every default name's text.
    if (call.has_default_allowed() &&
        (names.all_default_texts() || all_in_default_index(names)))
        return names.to_tuple();
    if constexpr (std::is_same_v<Names, SingleName>) {
        // A name tested against keys, which runs no code, is tested here; a
        // refused one is tested again by the general way, which no code can
        // tell.
        const NameEntry entry = names.entry(0);
        if (PyUnicode_CheckExact(entry.name) && call.allowed_as_keys()) {
            const int contained = call.contains(entry);
            if (contained < 0) return nullptr;
            if (contained) return names.to_tuple();
        }
    }
    return check_each_name(names, call);
}

// --- a family refused by its keys ------------------------------------------------

// The refused keys of a family refused by its keys: a few on the stack, more
// in a block, each with the room of its sort (sort_unique_keys).
class RefusedKeys {
public:
    RefusedKeys() noexcept {}  // user-provided: the inline keys stay uninitialised
    RefusedKeys(const RefusedKeys&) = delete;
    RefusedKeys& operator=(const RefusedKeys&) = delete;
    ~RefusedKeys() {
        if (keys_ != inline_keys_) PyMem_Free(keys_);
    }

    // Room for `count` keys and their sort; false (no exception set) when
    // there is no memory for it.
    bool reserve(Py_ssize_t count) noexcept {
        const auto n = static_cast<std::size_t>(count);
        if (n <= inline_count) return true;
        if (n > static_cast<std::size_t>(PY_SSIZE_T_MAX) / (3 * sizeof(ascii::PackedKey))) return false;
        keys_ = static_cast<ascii::PackedKey*>(PyMem_Malloc(3 * n * sizeof(ascii::PackedKey)));
        if (keys_ == nullptr) {
            keys_ = inline_keys_;
            return false;
        }
        capacity_ = n;
        return true;
    }
    void push(const ascii::PackedKey& key) noexcept { keys_[size_++] = key; }
    // The keys written from keys() on, up to `end`.
    void written_to(const ascii::PackedKey* end) noexcept { size_ = static_cast<std::size_t>(end - keys_); }
    void set(std::size_t i, const ascii::PackedKey& key) noexcept { keys_[i] = key; }
    std::size_t size() const noexcept { return size_; }
    const ascii::PackedKey* keys() const noexcept { return keys_; }
    ascii::PackedKey* keys() noexcept { return keys_; }
    // The room of the sort, past the keys.
    ascii::PackedKey* work() noexcept { return keys_ + capacity_; }

private:
    static constexpr std::size_t inline_count = 32;
    ascii::PackedKey* keys_ = inline_keys_;
    std::size_t size_ = 0;
    std::size_t capacity_ = inline_count;
    ascii::PackedKey inline_keys_[3 * inline_count];
};

// The refusal of the names whose keys are `keys`, once the gate is open.
// Always returns null.
std::nullptr_t refuse_keys(RefusedKeys& keys, EnforceCall& call) noexcept {
    Ref safety_error = look_up_name(runtime.unsupported_error_cache, runtime.text.safety_error);
    if (!safety_error) return nullptr;
    Ref clause = call.allowed_clause();
    if (!clause) return nullptr;
    Ref message = refusal_message_of_keys(keys.keys(), keys.size(), keys.work(), clause.get());
    if (!message) return nullptr;
    return raise_made_by(safety_error.get(), message.get());
}

// The refusal of a family whose names are all short texts (or None) and the
// first of them refused, when a key's membership test runs no code (the
// default allow-list, or explicit names kept as keys): the canonical forms
// are those keys, and the refused ones are sorted and written into the
// message as keys, with no str made for a name and no list of them. Nothing
// before the refusal can run code or be seen, so the general road's outcome
// is this one: it opens the gate at the first refused name and runs no code
// until the refusal, as here. Returns false, having done nothing that can
// be seen, where another name or a lack of memory leaves the family to the
// general road; else true with the refusal raised (or what stopped it).
// Out of line: a refused list is rare.
OSTREL_OUT_OF_LINE bool refused_by_keys(PyObject* family, EnforceCall& call) noexcept {
    if (!call.has_default_allowed() && !call.allowed_as_keys()) return false;
    const bool is_list = is_indexed_list(family);
    if (!is_list && !is_indexed_tuple(family)) return false;
    PyObject* const* const items = is_list ? list_items(family) : tuple_items(family);
    const Py_ssize_t size = Py_SIZE(family);
    // The first name refused, or the general road.
    Py_ssize_t first = 0;
    while (first < size && items[first] == Py_None) ++first;
    if (first == size || !is_short_text(items[first])) return false;
    const auto allowed = [&call](PyObject* item, const ascii::PackedKey& key) noexcept {
        return call.contains(NameEntry{item, key, false});
    };
    const ascii::PackedKey first_key = short_form(items[first]).key;
    int contained = allowed(items[first], first_key);
    if (contained != 0) {
        if (contained < 0) PyErr_Clear();  // (no memory for the keys: the general road tells)
        return false;
    }
    RefusedKeys keys;
    if (!keys.reserve(size - first)) return false;
    ascii::PackedKey* out = keys.keys();
    *out++ = first_key;
    if (call.has_default_allowed()) {
        // Its index answers, as contains() does for an exact str.
        for (Py_ssize_t i = first + 1; i < size; ++i) {
            PyObject* const item = items[i];
            if (item == Py_None) continue;
            if (!is_short_text(item)) return false;
            const ascii::PackedKey key = short_form(item).key;
            if (default_name_with_key(runtime.default_names, key) == nullptr) *out++ = key;
        }
    } else {
        for (Py_ssize_t i = first + 1; i < size; ++i) {
            PyObject* const item = items[i];
            if (item == Py_None) continue;
            if (!is_short_text(item)) return false;
            const ascii::PackedKey key = short_form(item).key;
            contained = allowed(item, key);
            if (contained < 0) {
                PyErr_Clear();
                return false;
            }
            if (!contained) *out++ = key;
        }
    }
    keys.written_to(out);
    // The family and the normaliser are used no more.
    call.leave_normalizer();
    if (!call.before_refusal()) return true;  // the look-up may run code
    refuse_keys(keys, call);
    return true;
}

// The membership test of each name kept by a normalisation (all exact str),
// and the refusal of those not allowed: from their keys when every refused
// name packs (as refused_by_keys), else from the list of them (as
// check_each_name). The names stay kept while the tests run code (a set
// member's __eq__). Out of line: the usual call's names are all default
// names.
OSTREL_OUT_OF_LINE NewRef check_each_kept_name(NormalizedNames& names, EnforceCall& call) noexcept {
    RefusedKeys refused;  // their indices first
    if (!refused.reserve(names.count())) {
        PyErr_NoMemory();
        return nullptr;
    }
    bool keyed = true;
    for (Py_ssize_t i = 0; i < names.count(); ++i) {
        const NameEntry entry = names.entry(i);
        const int contained = call.contains(entry);
        if (contained < 0) return nullptr;
        if (contained) continue;
        // Refused: the refusal runs SafetyError.
        if (refused.size() == 0 && !call.before_refusal()) return nullptr;
        keyed = keyed && !(entry.key == ascii::no_key);
        refused.push({static_cast<ascii::Word>(i), 0});
    }
    const std::size_t count = refused.size();
    if (count == 0) return names.to_tuple();
    const auto name_at = [&](std::size_t j) noexcept {
        return static_cast<Py_ssize_t>(refused.keys()[j].lo);
    };
    if (keyed) {
        for (std::size_t j = 0; j < count; ++j) refused.set(j, names.entry(name_at(j)).key);
        return refuse_keys(refused, call);
    }
    if (count == 1) return refuse_names(names.entry(name_at(0)).name, call);
    Ref invalid = NewRef::steal(PyList_New(static_cast<Py_ssize_t>(count)));
    if (!invalid) return nullptr;
    for (std::size_t j = 0; j < count; ++j)
        PyList_SET_ITEM(invalid.get(), static_cast<Py_ssize_t>(j),
                        new_reference(names.entry(name_at(j)).name).release());
    return refuse_names(invalid.get(), call);
}

// The ASCII characters that a text refused by the default allow-list may
// begin with, whatever follows: no blank (which stripping removes), and no
// default name begins with its lower case.
struct RefusedStarts {
    bool refused[256];  // false past ASCII
};
constexpr RefusedStarts make_refused_starts() noexcept {
    RefusedStarts starts{};
    for (unsigned c = 0; c < 128; ++c) {
        const char lower = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
        bool begins_a_name = false;
        for (const std::string_view name : default_family_names) begins_a_name |= name[0] == lower;
        starts.refused[c] = !ascii::is_space(static_cast<unsigned char>(c)) && !begins_a_name;
    }
    return starts;
}
constexpr RefusedStarts refused_starts = make_refused_starts();

// Whether the exact list or tuple `family` may be refused by its keys
// (refused_by_keys): its first item is an exact str that the default
// allow-list refuses by its first character alone (refused_by_keys tells
// whether it is a short text), or the allowed names are explicit. Inlined:
// a few loads on the road of every list.
OSTREL_INLINE bool may_be_refused_by_keys(PyObject* family, EnforceCall& call) noexcept {
    if (Py_SIZE(family) == 0) return false;
    PyObject* const first = PyList_CheckExact(family) ? list_items(family)[0] : tuple_items(family)[0];
    if (!PyUnicode_CheckExact(first)) return false;
    if (!call.has_default_allowed()) return true;  // (refused_by_keys tests the rest)
    // Its first byte, read before its kind is known: every str has room for
    // one past the header of a compact ASCII one.
    return refused_starts.refused[reinterpret_cast<const unsigned char*>(
        reinterpret_cast<PyASCIIObject*>(first) + 1)[0]];
}

// --- one text refused whatever its case ------------------------------------------

// The refusal of `text`, an exact str of one byte a character and no short
// text, when the default allow-list refuses it whatever its case: its
// stripped part longer than any default name (each packs into a key: 15
// characters at most), or with a character above ASCII (lowering keeps it
// above; no default name has one). Its canonical form is written straight
// into the message, lowered from its characters, with no str made for it;
// nothing before the refusal runs code, as on the general road, which makes
// the form (an exact str's runs none) and opens the gate at its membership
// test. Returns false, having done nothing, for any other text; else true
// with the refusal raised (or what stopped it). Out of line: a refused text
// is rare.
OSTREL_OUT_OF_LINE bool refused_text(PyObject* text, EnforceCall& call) noexcept {
    if (!PyUnicode_IS_COMPACT(text) || PyUnicode_KIND(text) != PyUnicode_1BYTE_KIND) return false;
    const unsigned char* const data = PyUnicode_1BYTE_DATA(text);
    std::size_t start = 0, end = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
    const bool is_ascii = PyUnicode_IS_ASCII(text);
    Latin1Tables latin1{nullptr, nullptr};
    if (is_ascii) {
        if (end <= ascii::PackedKey::capacity) return false;
        while (start < end && ascii::is_space(data[start])) ++start;
        if (end - start <= ascii::PackedKey::capacity) return false;
        while (ascii::is_space(data[end - 1])) --end;
        if (end - start <= ascii::PackedKey::capacity) return false;
    } else {
        latin1 = latin1_tables();
        if (latin1.lower == nullptr) return false;
        while (start < end && latin1.space[data[start]]) ++start;
        while (end > start && latin1.space[data[end - 1]]) --end;
        unsigned any = 0;
        for (std::size_t i = start; i < end; ++i) any |= data[i];
        if (any < 0x80) return false;  // (ASCII once stripped)
    }
    // Held: the refusal runs code, which may change kwargs and free it.
    const Ref held = new_reference(text);
    if (!call.before_refusal()) return true;  // the look-up may run code
    Ref safety_error = look_up_name(runtime.unsupported_error_cache, runtime.text.safety_error);
    if (!safety_error) return true;
    Ref message = refusal_message_of_text(data + start, end - start, is_ascii ? nullptr : latin1.lower,
                                          runtime.default_names.allowed_clause);
    if (!message) return true;
    raise_made_by(safety_error.get(), message.get());
    return true;
}

// --- the module's own normaliser, run in the call ------------------------------

// Whether the inert text `text` is Latin-1, or too long to be a default name
// once stripped of a blank or so: refused_text's texts (the shorter ones are
// often default names with blanks, left to the canonical form's roads).
inline bool may_be_refused_whatever_its_case(PyObject* text) noexcept {
    return !PyUnicode_IS_ASCII(text) ||
           static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)) > ascii::wide_capacity;
}

// The body on a text that may be refused whatever its case (refused_text),
// as check_one_text. Out of line, apart from the usual call's frame.
OSTREL_OUT_OF_LINE NewRef check_other_text(PyObject* family, EnforceCall& call) noexcept {
    if (call.has_default_allowed() && refused_text(family, call)) return nullptr;
    SingleName single(canonical_name(family));
    if (!single.made()) return fail_in_normalizer();
    return check_normalized(single, call);
}

// Its body on `family`, an inert text (whose normalising runs no code), then
// the checks.
OSTREL_INLINE NewRef check_one_text(PyObject* family, EnforceCall& call) noexcept {
    if (may_be_refused_whatever_its_case(family)) [[unlikely]]
        return check_other_text(family, call);
    SingleName single(canonical_name(family));
    if (!single.made()) return fail_in_normalizer();
    return check_normalized(single, call);
}

// The normaliser's body on the collection `family` from its item `from` on
// (a list or tuple's; 0 for any other), after the names of the items before
// it, in `names`; then the checks.
OSTREL_INLINE NewRef normalize_rest_and_check(PyObject* family, NormalizedNames& names,
                                              Py_ssize_t from, EnforceCall& call) noexcept {
    if (normalize_family(family, names, call, from) < 0) return call.normalizer_failed();
    call.leave_normalizer();
    if (names.all_exact_str()) return check_normalized(names, call);
    // The membership tests may run caller code, which may find the list of
    // the names (through the collector) and change it.
    NamesList listed(names.to_list());
    if (!listed.made()) return nullptr;
    return check_normalized(listed, call);
}

// Its body on a collection (or None), then the checks.
OSTREL_INLINE NewRef normalize_collection_and_check(PyObject* family, EnforceCall& call) noexcept {
    NormalizedNames names;
    return normalize_rest_and_check(family, names, 0, call);
}

// The same for an exact list or tuple that may be refused by its keys
// (may_be_refused_by_keys): refused without its names made where that is
// its outcome. Out of line, apart from the usual call's frame.
OSTREL_OUT_OF_LINE NewRef normalize_many_and_check(PyObject* family, EnforceCall& call) noexcept {
    call.enter_normalizer();
    if (refused_by_keys(family, call)) return nullptr;
    return normalize_collection_and_check(family, call);
}

OSTREL_INLINE NewRef normalize_and_check(PyObject* family, EnforceCall& call) noexcept {
    call.enter_normalizer();
    if (family != Py_None && !is_family_collection(family)) {
        if (!is_inert_value(family) && !call.before_caller_code()) return call.normalizer_failed();
        SingleName single(canonical_name(family));
        if (!single.made()) return call.normalizer_failed();
        call.leave_normalizer();
        return check_normalized(single, call);
    }
    return normalize_collection_and_check(family, call);
}

// --- the normaliser that the namespace binds instead -------------------------

OSTREL_OUT_OF_LINE NewRef call_and_check(PyObject* normalizer, PyObject* family,
                                         EnforceCall& call) noexcept {
    call.use(family, normalizer);
    if (!call.before_caller_code()) return nullptr;  // calling it runs code
    PyObject* args[2] = {nullptr, family};
    Ref result = NewRef::steal(
        PyObject_Vectorcall(normalizer, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!result) return nullptr;
    // A list made for this call alone is taken over, as it stands.
    if (!PyList_CheckExact(result.get()) || Py_REFCNT(result.get()) != 1) {
        result = NewRef::steal(PySequence_List(result.get()));
        if (!result) return nullptr;
    }
    NamesList names(result.take());
    return check_normalized(names, call);
}

// --- kwargs ----------------------------------------------------------------------

// The own normaliser `normalizer`'s body on `family`, then the checks: as
// calling it through the interpreter does. Neither is held yet.
OSTREL_INLINE NewRef check_family(PyObject* family, PyObject* normalizer, EnforceCall& call) noexcept {
    if (is_inert_text(family)) return check_one_text(family, call);
    if (PySet_CheckExact(family)) {
        // Its short texts are read from its table, which runs no code: the
        // family and the normaliser need no holding, nor the normaliser's
        // level. At another member the set is normalised as any family.
        NormalizedNames names;
        if (names.reserve(PySet_GET_SIZE(family)) < 0) return call.normalizer_failed();
        const int all_read = names.add_set_short_texts(family);
        if (all_read < 0) return call.normalizer_failed();
        if (all_read > 0) return check_normalized(names, call);
        names.clear();
    }
    call.use(family, normalizer);
    // Names which may be refused without being made.
    if ((PyList_CheckExact(family) || PyTuple_CheckExact(family)) &&
        may_be_refused_by_keys(family, call)) [[unlikely]]
        return normalize_many_and_check(family, call);
    return normalize_and_check(family, call);
}

// `"family" in kwargs`, then the normaliser, then `kwargs["family"]`. When
// the walk answers the test and finding the normaliser runs no code, the dict
// is as the walk left it and the second look-up is its answer too.
// `walk` is walk_small_dict's of kwargs, made when no code can have run
// since.
OSTREL_INLINE NewRef enforce(EnforceCall& call, const WalkedKey walk) noexcept {
    PyObject* const kwargs = call.kwargs();
    // The dict's look-ups may run code.
    if (!walk.walked && !call.before_caller_code()) return nullptr;
    const int present = walk.walked ? walk.value != nullptr : PyDict_Contains(kwargs, runtime.text.family);
    if (present < 0) return nullptr;
    if (present == 0) {
        if (!call.before_refusal()) return nullptr;  // SafetyError is looked up and called
        return raise_safety_error(runtime.missing_error_cache, runtime.text.family_missing);
    }

    // The name cache keeps what it holds until its next search: only caller
    // code can make one.
    const Borrowed cached(cached_name(runtime.normalizer_cache), call);
    Ref normalizer_held;
    if (cached.get() == nullptr) {
        if (!call.before_caller_code()) return nullptr;  // the search may run code
        normalizer_held = look_up_name(runtime.normalizer_cache, name_text(normalizer_facts()));
        if (!normalizer_held) return nullptr;
    }
    PyObject* family;
    if (walk.walked && !normalizer_held) {
        family = walk.value;  // borrowed from kwargs, which no code has changed
    } else {
        // The look-up may run a key's __eq__, which can rebind the name and
        // so free what the cache held.
        if (!normalizer_held) normalizer_held = cached.hold();
        if (!call.before_caller_code()) return nullptr;
        PyObject* const found = PyDict_GetItemWithError(kwargs, runtime.text.family);
        if (found == nullptr && PyErr_Occurred()) return nullptr;
        family = found;
    }
    if (family == nullptr) family = Py_None;
    PyObject* const normalizer = normalizer_held ? normalizer_held.get() : cached.get();
    if (!is_own_normalizer(normalizer)) return call_and_check(normalizer, family, call);
    return check_family(family, normalizer, call);
}

// --- the default road ------------------------------------------------------------
//
// The usual call: the default allow-list, kwargs that walk_small_dict reads,
// the module's own normaliser found in the name cache. Its family, given to
// the normaliser run in the call, is checked as enforce() would, in a frame
// of its own, with no call state: an exact str (whose normalising runs no
// code) or a str subclass whose str() is str's own, up to its membership
// test of the default names; a list or tuple read by index
// (is_indexed_list, is_indexed_tuple) of at most default_road_capacity
// items, or an exact set of at most default_road_short, of None and short
// texts that are all default names, to the end: it only reads until it makes the result, and what it
// has read by then is only default names (the objects every road gives),
// which nothing that the tuple's allocation may run (the collector's
// finalizers) can free. Where it stops, the call state goes on from there, as
// no code has run and nothing has changed.

constexpr Py_ssize_t default_road_capacity = 512;
// Up to this many names are kept in the frame of the call itself, more in
// that of default_road_long.
constexpr Py_ssize_t default_road_short = 16;

// The general road: out of line, apart from the usual call's frame. Its
// entries: the whole call; the checks of the canonical name of an exact str
// given to the own normaliser; the normaliser's body on any other family.
// The last two are given the walk's family and the cache's normaliser, which
// no code has changed since.
OSTREL_OUT_OF_LINE NewRef enforce_by_call_state(PyObject* const* slots, bool default_allowed,
                                                const WalkedKey walk) noexcept {
    EnforceCall call(slots[0], slots[1], default_allowed);
    if (!call.has_default_allowed() && call.build_allowed_names() < 0) return nullptr;
    return enforce(call, call.has_default_allowed() && default_allowed
                             ? walk
                             : walk_small_dict(slots[0], runtime.text.family));
}

// The checks of `single`, a name of an exact str that the default index was
// probed for and does not hold: what check_normalized does past its tests
// of the count and of the default index, which would find the same.
OSTREL_OUT_OF_LINE NewRef check_one_name_by_call_state(PyObject* const* slots,
                                                       SingleName& single) noexcept {
    EnforceCall call(slots[0], slots[1], true);
    return check_each_name(single, call);
}

OSTREL_OUT_OF_LINE NewRef normalize_by_call_state(PyObject* const* slots, PyObject* family,
                                                  PyObject* normalizer) noexcept {
    EnforceCall call(slots[0], slots[1], true);
    return check_family(family, normalizer, call);
}

// check_one_text's road for a text that may be refused whatever its case.
OSTREL_OUT_OF_LINE NewRef check_other_text_by_call_state(PyObject* const* slots, PyObject* family) noexcept {
    EnforceCall call(slots[0], slots[1], true);
    return check_other_text(family, call);
}

// A family of no name (None, or None items alone): refused, as the
// normaliser's body gives no name.
OSTREL_OUT_OF_LINE NewRef refuse_empty_by_call_state(PyObject* const* slots) noexcept {
    EnforceCall call(slots[0], slots[1], true);
    return refuse_empty(call);
}

// The normaliser's body on the list or tuple `family` from its item `from`
// on, whose items before it gave the default names names[0, count)
// (borrowed; the default road stopped at that item), then the checks.
OSTREL_OUT_OF_LINE NewRef normalize_rest_by_call_state(PyObject* const* slots, PyObject* family,
                                                       PyObject* normalizer, PyObject* const* names,
                                                       Py_ssize_t count, Py_ssize_t from) noexcept {
    EnforceCall call(slots[0], slots[1], true);
    call.use(family, normalizer);
    call.enter_normalizer();
    NormalizedNames normalized;
    if (normalized.reserve(Py_SIZE(family)) < 0) return call.normalizer_failed();
    normalized.add_default_names(names, count);
    return normalize_rest_and_check(family, normalized, from, call);
}

// The default name whose text is the form of the short text `text`
// (borrowed), which every road gives for it (family_name_of); null if there
// is none.
OSTREL_INLINE PyObject* default_form_of(PyObject* text) noexcept {
    return default_name_with_key(runtime.default_names, short_form(text).key);
}

// The tuple of the default names names[0, count) (borrowed): the runtime
// keeps them, so its allocation, which may run the collector's finalizers,
// holds nothing borrowed across it.
OSTREL_INLINE NewRef tuple_of_default_names(PyObject* const* names, Py_ssize_t count) noexcept {
    PyObject* const tuple = PyTuple_New(count);
    if (tuple == nullptr) return nullptr;
    PyObject** const out = reinterpret_cast<PyTupleObject*>(tuple)->ob_item;
    for (Py_ssize_t i = 0; i < count; ++i) out[i] = new_reference(names[i]).release();
    return NewRef::steal(tuple);
}

// The call for the list or tuple `family` of size <= capacity items: the
// tuple of their names when all are None or short texts that are default
// names, and one at least a text; else the call state goes on from the item
// where it stopped, with the names found before it. The names are kept in
// the frame until the tuple is made.
template <Py_ssize_t capacity>
OSTREL_INLINE NewRef default_names_tuple(PyObject* const* slots, PyObject* family,
                                         PyObject* normalizer, PyObject* const* items,
                                         Py_ssize_t size) noexcept {
    PyObject* names[capacity];
    Py_ssize_t count = 0;
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject* const item = items[i];
        if (item == Py_None) continue;
        PyObject* const name = is_short_text(item) ? default_form_of(item) : nullptr;
        if (name == nullptr) [[unlikely]] {
            // With no name found before it, the whole family goes by the
            // call state, which refuses it by its keys where it can.
            if (count == 0) return normalize_by_call_state(slots, family, normalizer);
            return normalize_rest_by_call_state(slots, family, normalizer, names, count, i);
        }
        names[count++] = name;
    }
    if (count == 0) return refuse_empty_by_call_state(slots);
    return tuple_of_default_names(names, count);
}

// A list or tuple. Out of line, apart from the frame of the call, which
// then stays small when the call goes on by its call state; a longer one
// also apart from a shorter one's: the frame that keeps its names is on the
// stack only while it runs. The allocation of the tuple is the one thing in
// it that may run code (the collector's, which does not start again inside
// itself), so such a frame is never nested more than twice.
OSTREL_OUT_OF_LINE NewRef default_road_long(PyObject* const* slots, PyObject* family,
                                            PyObject* normalizer, PyObject* const* items,
                                            Py_ssize_t size) noexcept {
    return default_names_tuple<default_road_capacity>(slots, family, normalizer, items, size);
}

OSTREL_OUT_OF_LINE NewRef default_road_sequence(PyObject* const* slots, PyObject* family,
                                                PyObject* normalizer, bool is_list) noexcept {
    PyObject* const* const items = is_list ? list_items(family) : tuple_items(family);
    const Py_ssize_t size = Py_SIZE(family);
    if (size <= default_road_short)
        return default_names_tuple<default_road_short>(slots, family, normalizer, items, size);
    if (size <= default_road_capacity)
        return default_road_long(slots, family, normalizer, items, size);
    return normalize_by_call_state(slots, family, normalizer);
}

// An exact set of at most default_road_short members: the tuple of their
// names, read from its table in its iterator's order, when all are None or
// short texts that are default names, and one at least a text; else the
// call state normalises it from the start (no code has run).
OSTREL_OUT_OF_LINE NewRef default_road_set(PyObject* const* slots, PyObject* family,
                                           PyObject* normalizer) noexcept {
    Py_ssize_t left = PySet_GET_SIZE(family);
    if (left > default_road_short) return normalize_by_call_state(slots, family, normalizer);
    PyObject* names[default_road_short];
    Py_ssize_t count = 0;
    for (const setentry* slot = set_table(family).slots; left > 0; ++slot) {
        if (!holds_item(*slot)) continue;
        --left;
        PyObject* const member = slot->key;
        if (member == Py_None) continue;
        PyObject* const name = is_short_text(member) ? default_form_of(member) : nullptr;
        if (name == nullptr) [[unlikely]]
            return normalize_by_call_state(slots, family, normalizer);
        names[count++] = name;
    }
    if (count == 0) return refuse_empty_by_call_state(slots);
    return tuple_of_default_names(names, count);
}

// The inert text `family`, no short text: its name, a default name's, as a
// tuple; any other by the call state's checks.
OSTREL_INLINE NewRef default_road_one_name(PyObject* const* slots, PyObject* family) noexcept {
    SingleName single(canonical_name(family));
    if (!single.made()) return fail_in_normalizer();
    if (single.all_default_texts() || all_in_default_index(single)) return single.to_tuple();
    return check_one_name_by_call_state(slots, single);
}

OSTREL_INLINE NewRef default_road(PyObject* const* slots) noexcept {
    const WalkedKey walk = walk_small_dict(slots[0], runtime.text.family);
    if (!walk.walked || walk.value == nullptr) return enforce_by_call_state(slots, true, walk);
    PyObject* const normalizer = cached_name(runtime.normalizer_cache);
    if (normalizer == nullptr || !is_own_normalizer(normalizer))
        return enforce_by_call_state(slots, true, walk);
    PyObject* const family = walk.value;
    if (PyUnicode_CheckExact(family)) {
        // check_one_text, its call state made only for a name that is not
        // a default name's.
        if (is_short_text(family)) {
            const ShortForm form = short_form(family);
            if (PyObject* const name = default_name_with_key(runtime.default_names, form.key))
                return tuple_of_default_names(&name, 1);
            SingleName single(short_canonical_name(family, form));
            if (!single.made()) return fail_in_normalizer();
            return check_one_name_by_call_state(slots, single);
        }
        if (may_be_refused_whatever_its_case(family)) [[unlikely]]
            return check_other_text_by_call_state(slots, family);
        return default_road_one_name(slots, family);
    }
    const bool is_list = is_indexed_list(family);
    if (is_list || is_indexed_tuple(family)) return default_road_sequence(slots, family, normalizer, is_list);
    if (family == Py_None) return refuse_empty_by_call_state(slots);
    if (PySet_CheckExact(family)) return default_road_set(slots, family, normalizer);
    // A str subclass whose str() is str's own: its form is a copy of its
    // characters, made with no code run.
    if (is_inert_text(family)) return default_road_one_name(slots, family);
    return normalize_by_call_state(slots, family, normalizer);
}

}  // namespace

// An explicit `allowed` is built first: the canonical forms of its items may
// run code that changes kwargs.
NewRef enforce_allowed_family_body(PyObject* const* slots) noexcept {
    if (is_prepared_default(slots[1])) return default_road(slots);
    return enforce_by_call_state(slots, false, WalkedKey{false, nullptr});
}

}  // namespace ostrel
