/* The benchmark's floors and limits: a C extension module that bench/ builds
 * with the interpreter's compiler and flags, next to the one it measures. It
 * is not part of the package.
 *
 * Floors. `identity` is an object of its own type called through vectorcall,
 * as the functions of ostrel.safety.family are: it hands back its first
 * argument. `identity_o` (METH_O) and `identity_fastcall` (METH_FASTCALL |
 * METH_KEYWORDS) do the same as builtins, the two shapes the limits below are
 * called through; the difference between `identity` and the builtin of a
 * limit's shape is what calling that limit through its own type would add.
 *
 * Limits. One function per benchmark case, doing only what no implementation
 * can avoid for that case's arguments, and giving the identical result (equal
 * values of the same types, a new list or tuple per call where the measured
 * function returns one) or the identical exception (the same class and
 * message, one traceback entry of the same name, file, line and globals).
 * Each limit knows its case: it tests only what tells its arguments from any
 * other (an argument that fails a test gets RuntimeError, never a wrong
 * answer), and uses what its arguments allow, but it skips no work whose
 * result a caller could observe. What all of them share:
 *  - The canonical form of a name, an exact compact ASCII str of at most 16
 *    characters: its ends are stripped byte by byte (the names have at most
 *    one blank at an end), the rest is read into two words with loads inside
 *    the text and lowered eight bytes at a time. It is computed from the text
 *    at every call; nothing is remembered about the argument objects.
 *  - The str of a form: the name itself when it was canonical already, else
 *    the default allow-list's str of that text, else a str kept in a small
 *    cache of forms made before (a new str when the cache misses). A result
 *    str may so be shared between calls, as the module's are.
 *  - Membership in the default allow-list: one probe of a collision-free
 *    table of the 21 names' forms, which also finds the default's str. In an
 *    explicit `allowed`, every item is tested for a short text (a form that
 *    runs no code and cannot fail), and forms are made until the name's is
 *    found; all of them when the name is refused, as the message lists them.
 *  - `family` is found by one walk of the entries of a small exact kwargs,
 *    whose keys are all exact str: a look-up there runs no caller code, so
 *    the test for the key and the read of its value are one step.
 *  - `_normalize_family_spec` and `SafetyError` are found by one test that
 *    the namespace is as it was at setup: up to 3.11 a comparison of the
 *    dict's version tag with the one seen then, from 3.12 (where the module
 *    follows its namespace with a dict watcher) a flag that a watcher of this
 *    module's clears at the first change of the dict. Any change takes the
 *    call outside the case.
 *  - No recursion level where no caller code can run (exact str names in an
 *    exact list or dict); one for a look-up in a caller's dict, whose keys'
 *    __eq__ may run code: the thread state's count where it keeps one (up to
 *    3.13), the interpreter's own guard from 3.14, which bounds the stack.
 *  - A refusal builds its message in one new str, calls SafetyError with it,
 *    raises the instance and adds the traceback entry: a new frame of a code
 *    object made at setup (name, file and line of the module's entry), with
 *    the module namespace as its globals.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the packed forms below assume a little-endian machine"
#endif

/* --- floors ----------------------------------------------------------------- */

typedef struct {
    PyObject_HEAD
    vectorcallfunc vectorcall;
} Identity;

static PyObject *identity_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf,
                                     PyObject *kwnames) {
    (void)self;
    Py_ssize_t given = PyVectorcall_NARGS(nargsf);
    if (kwnames != NULL) given += PyTuple_GET_SIZE(kwnames);
    if (given < 1) {
        PyErr_SetString(PyExc_TypeError, "identity() takes an argument");
        return NULL;
    }
    Py_INCREF(args[0]);
    return args[0];
}

static PyTypeObject identity_type = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "bench_limits.identity_type",
    .tp_basicsize = sizeof(Identity),
    .tp_vectorcall_offset = offsetof(Identity, vectorcall),
    .tp_call = PyVectorcall_Call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL,
    .tp_doc = "The floor: hands back its first argument, called through vectorcall.",
};

static PyObject *identity_o(PyObject *self, PyObject *arg) {
    (void)self;
    Py_INCREF(arg);
    return arg;
}

static PyObject *identity_fastcall(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                   PyObject *kwnames) {
    return identity_vectorcall(self, args, (size_t)nargs, kwnames);
}

/* --- what setup records -------------------------------------------------------- */

static PyObject *namespace_dict;     /* ostrel.safety.family.__dict__ */
#if PY_VERSION_HEX < 0x030C0000
#define NAMESPACE_BY_VERSION_TAG 1
static uint64_t namespace_version;   /* its version tag at setup */
#else
#define NAMESPACE_BY_VERSION_TAG 0
static int namespace_watcher = -1;   /* the dict watcher of namespace_dict */
static int namespace_as_set_up;      /* no change of it seen since setup */
#endif
static PyObject *safety_error;
static PyCodeObject *entry_code;     /* enforce_allowed_family's traceback entry */
static int entry_line;
static PyObject *default_tail;       /* ". Only <sorted default names> allowed." */
static PyObject *family_key, *allowed_key, *kwargs_key, *model_key;

static const char refusal_head[] = "ostrel safety check: unsupported family requested: ";
static const char missing_message[] =
    "ostrel safety check: please pass the 'family' argument explicitly.";
static PyObject *missing_text;

#if defined(__GNUC__)
#define COLD __attribute__((cold, noinline))
#else
#define COLD
#endif

static COLD PyObject *outside_case(void) {
    PyErr_SetString(PyExc_RuntimeError, "argument outside this limit's case (or setup not run)");
    return NULL;
}

/* The namespace still binds what it bound at setup. */
#if NAMESPACE_BY_VERSION_TAG
/* The tag moves with every change of the dict. */
static inline int namespace_unchanged(void) {
    return namespace_dict != NULL &&
           ((PyDictObject *)namespace_dict)->ma_version_tag == namespace_version;
}
#else
/* The watcher is told of every change before it is made (and of the dict's
 * end, which setup's reference prevents): whatever it is, the namespace may
 * bind something else from then on. */
static int on_namespace_event(PyDict_WatchEvent event, PyObject *dict, PyObject *key,
                              PyObject *value) {
    (void)event;
    (void)key;
    (void)value;
    if (dict == namespace_dict) namespace_as_set_up = 0;
    return 0;
}

static inline int namespace_unchanged(void) { return namespace_as_set_up; }
#endif

/* --- canonical forms of short ASCII names ------------------------------------- */

#define FORM_CAPACITY 16
#define WORD_ONES 0x0101010101010101ull
#define WORD_HIGH 0x8080808080808080ull

typedef struct {
    uint64_t lo, hi; /* the text's bytes, little-endian, zero after its end */
    Py_ssize_t n;
} Form;

static inline int is_short_text(PyObject *o) {
    return PyUnicode_CheckExact(o) && PyUnicode_IS_COMPACT_ASCII(o) &&
           PyUnicode_GET_LENGTH(o) <= FORM_CAPACITY;
}

/* \t \n \v \f \r, 0x1C-0x1F and the blank: what str.strip() removes from ASCII. */
static const unsigned char space_table[256] = {
    [0x09] = 1, [0x0A] = 1, [0x0B] = 1, [0x0C] = 1, [0x0D] = 1,
    [0x1C] = 1, [0x1D] = 1, [0x1E] = 1, [0x1F] = 1, [0x20] = 1,
};

static inline int is_space(unsigned char c) { return space_table[c]; }

/* The characters of a compact ASCII str, which follow its header. */
static inline const unsigned char *ascii_data(PyObject *text) {
    return (const unsigned char *)((PyASCIIObject *)text + 1);
}

static inline uint64_t load8(const unsigned char *p) {
    uint64_t w;
    memcpy(&w, p, 8);
    return w;
}

static inline uint64_t load4(const unsigned char *p) {
    uint32_t w;
    memcpy(&w, p, 4);
    return w;
}

/* The n <= 16 bytes at p into two words, reading no byte outside them. */
static inline void load_short(const unsigned char *p, Py_ssize_t n, uint64_t *lo, uint64_t *hi) {
    if (n >= 8) {
        *lo = load8(p);
        *hi = n == 8 ? 0 : load8(p + n - 8) >> (8 * (16 - n));
    } else if (n >= 4) {
        *lo = load4(p) | load4(p + n - 4) << (8 * (n - 4));
        *hi = 0;
    } else if (n > 0) {
        *lo = (uint64_t)p[0] | (uint64_t)p[n >> 1] << (8 * (n >> 1)) |
              (uint64_t)p[n - 1] << (8 * (n - 1));
        *hi = 0;
    } else {
        *lo = *hi = 0;
    }
}

/* High bit of each byte that is a capital letter (every byte below 0x80). */
static inline uint64_t capitals(uint64_t w) {
    const uint64_t at_least_a = w + (0x80 - 'A') * WORD_ONES;
    const uint64_t above_z = w + (0x80 - 'Z' - 1) * WORD_ONES;
    return at_least_a & ~above_z & WORD_HIGH;
}

/* strip().lower() of a short text (is_short_text); *own says whether the
 * form is the text as it stands. */
static inline Form short_form(PyObject *text, int *own) {
    const unsigned char *p = ascii_data(text);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    Py_ssize_t start = 0, end = length;
    if (length > 0 && __builtin_expect(is_space(p[0]) | is_space(p[length - 1]), 0)) {
        while (start < end && is_space(p[start])) ++start;
        while (end > start && is_space(p[end - 1])) --end;
    }
    Form form;
    form.n = end - start;
    load_short(p + start, form.n, &form.lo, &form.hi);
    uint64_t upper = capitals(form.lo);
    form.lo |= upper >> 2; /* 0x80 >> 2 is the 0x20 of a small letter */
    if (form.hi != 0) {
        const uint64_t upper_hi = capitals(form.hi);
        form.hi |= upper_hi >> 2;
        upper |= upper_hi;
    }
    *own = form.n == length && upper == 0;
    return form;
}

static inline int same_form(const Form *a, const Form *b) {
    return a->lo == b->lo && a->hi == b->hi && a->n == b->n;
}

static inline uint64_t form_key(const Form *f) {
    return f->lo ^ (f->hi * 0x9E3779B97F4A7C15ull) ^ ((uint64_t)f->n << 59);
}

/* Byte order of two forms: code-point order of their texts. */
static inline int form_before(const Form *a, const Form *b) {
    const uint64_t alo = __builtin_bswap64(a->lo), blo = __builtin_bswap64(b->lo);
    if (alo != blo) return alo < blo;
    const uint64_t ahi = __builtin_bswap64(a->hi), bhi = __builtin_bswap64(b->hi);
    if (ahi != bhi) return ahi < bhi;
    return a->n < b->n; /* a text ending in NUL bytes after the shorter one */
}

static inline void write_form(char *out, const Form *f) {
    const uint64_t words[2] = {f->lo, f->hi};
    memcpy(out, words, (size_t)f->n);
}

/* The default allow-list's names by form: a table without collisions. */
#define DEFAULT_SLOT_BITS 7
typedef struct {
    Form form;
    PyObject *name; /* borrowed from the default tuple, which setup holds */
} DefaultSlot;
static DefaultSlot default_slots[1 << DEFAULT_SLOT_BITS];
static uint64_t default_multiplier;
static PyObject *default_allowed;

static inline PyObject *default_name(const Form *f) {
    const DefaultSlot *slot = &default_slots[(form_key(f) * default_multiplier) >> (64 - DEFAULT_SLOT_BITS)];
    return slot->name != NULL && same_form(&slot->form, f) ? slot->name : NULL;
}

/* Forms made before, by a hash of the form. */
#define CACHE_SLOT_BITS 6
typedef struct {
    Form form;
    PyObject *text; /* owned */
} CacheSlot;
static CacheSlot cache_slots[1 << CACHE_SLOT_BITS];

static COLD PyObject *make_form_text(CacheSlot *slot, const Form *f) {
    PyObject *text = PyUnicode_New(f->n, 127);
    if (text == NULL) return NULL;
    write_form((char *)ascii_data(text), f);
    Py_XSETREF(slot->text, text);
    slot->form = *f;
    Py_INCREF(text);
    return text;
}

/* A new reference to a str with the text `f`, the form of `source`. */
static inline PyObject *form_text(const Form *f, PyObject *source, int own) {
    if (own) {
        Py_INCREF(source);
        return source;
    }
    PyObject *name = default_name(f);
    if (name != NULL) {
        Py_INCREF(name);
        return name;
    }
    CacheSlot *slot = &cache_slots[(form_key(f) * 0x9E3779B97F4A7C15ull) >> (64 - CACHE_SLOT_BITS)];
    if (slot->text != NULL && same_form(&slot->form, f)) {
        Py_INCREF(slot->text);
        return slot->text;
    }
    return make_form_text(slot, f);
}

/* --- kwargs, the recursion level, refusals ------------------------------------ */

static inline int same_text(PyObject *a, PyObject *b) {
    return a == b || (PyUnicode_GET_LENGTH(a) == PyUnicode_GET_LENGTH(b) &&
                      PyUnicode_KIND(a) == PyUnicode_KIND(b) &&
                      memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                             (size_t)(PyUnicode_GET_LENGTH(a) * PyUnicode_KIND(a))) == 0);
}

/* The value of "family" in the exact dict `kwargs` (borrowed, or null when it
 * has none); -1 when kwargs is not a few exact str keys. */
static inline int find_family(PyObject *kwargs, PyObject **value) {
    const Py_ssize_t size = PyDict_GET_SIZE(kwargs);
    if (size > 8) return -1;
    Py_ssize_t position = 0;
    PyObject *key, *item;
    *value = NULL;
    for (Py_ssize_t i = 0; i < size; ++i) {
        if (!PyDict_Next(kwargs, &position, &key, &item)) return -1;
        if (key == family_key) {
            *value = item;
        } else {
            if (!PyUnicode_CheckExact(key)) return -1;
            if (same_text(key, family_key)) *value = item;
        }
    }
    return 0;
}

static inline PyThreadState *current_thread(void) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked();
#else
    return _PyThreadState_UncheckedGet();
#endif
}

/* One level of the recursion limit: the thread state, or null with
 * RecursionError set. Up to 3.13 the thread state counts the levels, and
 * below the limit the count is all there is to change; from 3.14 the
 * interpreter bounds the stack itself, and its guard is the only one. */
static inline PyThreadState *enter_level(void) {
    PyThreadState *thread = current_thread();
#if PY_VERSION_HEX < 0x030B0000
    if (thread->recursion_depth < Py_GetRecursionLimit()) {
        ++thread->recursion_depth;
        return thread;
    }
#elif PY_VERSION_HEX < 0x030C0000
    if (thread->recursion_remaining > 0) {
        --thread->recursion_remaining;
        return thread;
    }
#elif PY_VERSION_HEX < 0x030E0000
    if (thread->c_recursion_remaining > 0) {
        --thread->c_recursion_remaining;
        return thread;
    }
#endif
    return Py_EnterRecursiveCall("") == 0 ? thread : NULL;
}

static inline void leave_level(PyThreadState *thread) {
#if PY_VERSION_HEX < 0x030B0000
    --thread->recursion_depth;
#elif PY_VERSION_HEX < 0x030C0000
    ++thread->recursion_remaining;
#elif PY_VERSION_HEX < 0x030E0000
    ++thread->c_recursion_remaining;
#else
    (void)thread;
    Py_LeaveRecursiveCall();
#endif
}

/* Calls SafetyError with `message` (stolen), raises what it made and adds
 * the entry. */
static PyObject *raise_refusal(PyObject *message) {
    if (message == NULL) return NULL;
    PyObject *error = PyObject_CallOneArg(safety_error, message);
    Py_DECREF(message);
    if (error == NULL) return NULL;
    PyErr_SetObject((PyObject *)Py_TYPE(error), error);
    Py_DECREF(error);
    PyFrameObject *frame = PyFrame_New(current_thread(), entry_code, namespace_dict, NULL);
    if (frame == NULL) return NULL;
#if PY_VERSION_HEX < 0x030B0000
    frame->f_lineno = entry_line;
#endif
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
    return NULL;
}

/* The message for one refused name `refused`, the allowed text `tail` after
 * it: one new str. */
static PyObject *refusal_message(const Form *refused, PyObject *tail) {
    const Py_ssize_t head_length = (Py_ssize_t)sizeof refusal_head - 1;
    const Py_ssize_t tail_length = PyUnicode_GET_LENGTH(tail);
    PyObject *message = PyUnicode_New(head_length + refused->n + tail_length, 127);
    if (message == NULL) return NULL;
    char *out = (char *)ascii_data(message);
    memcpy(out, refusal_head, (size_t)head_length);
    write_form(out + head_length, refused);
    memcpy(out + head_length + refused->n, ascii_data(tail), (size_t)tail_length);
    return message;
}

#define MAX_ALLOWED 32

/* ". Only <the forms, each once, sorted, joined by ", "> allowed." */
static PyObject *allowed_tail(const Form *forms, int count) {
    Form sorted[MAX_ALLOWED];
    int kept = 0;
    for (int i = 0; i < count; ++i) { /* insertion, dropping repeats */
        int at = kept;
        while (at > 0 && form_before(&forms[i], &sorted[at - 1])) --at;
        if (at > 0 && same_form(&forms[i], &sorted[at - 1])) continue;
        memmove(&sorted[at + 1], &sorted[at], (size_t)(kept - at) * sizeof(Form));
        sorted[at] = forms[i];
        ++kept;
    }
    static const char before[] = ". Only ", after[] = " allowed.";
    Py_ssize_t length = (Py_ssize_t)(sizeof before - 1 + sizeof after - 1);
    for (int i = 0; i < kept; ++i) length += sorted[i].n + (i > 0 ? 2 : 0);
    PyObject *tail = PyUnicode_New(length, 127);
    if (tail == NULL) return NULL;
    char *out = (char *)ascii_data(tail);
    memcpy(out, before, sizeof before - 1);
    out += sizeof before - 1;
    for (int i = 0; i < kept; ++i) {
        if (i > 0) {
            memcpy(out, ", ", 2);
            out += 2;
        }
        write_form(out, &sorted[i]);
        out += sorted[i].n;
    }
    memcpy(out, after, sizeof after - 1);
    return tail;
}

/* The forms of an explicit `allowed`, an exact list of short texts: every
 * item canonicalised, before kwargs is read. Returns their count, or -1. */
static inline int allowed_forms(PyObject *allowed, Form *forms) {
    if (!PyList_CheckExact(allowed) || PyList_GET_SIZE(allowed) > MAX_ALLOWED) return -1;
    const int count = (int)PyList_GET_SIZE(allowed);
    for (int i = 0; i < count; ++i) {
        PyObject *item = PyList_GET_ITEM(allowed, i);
        if (!is_short_text(item)) return -1;
        int own;
        forms[i] = short_form(item, &own);
    }
    return count;
}

static inline int form_among(const Form *f, const Form *forms, int count) {
    int held = 0;
    for (int i = 0; i < count; ++i) held |= same_form(f, &forms[i]);
    return held;
}

static inline PyObject *tuple_of_one(PyObject *item) {
    if (item == NULL) return NULL;
    PyObject *tuple = PyTuple_New(1);
    if (tuple == NULL) {
        Py_DECREF(item);
        return NULL;
    }
    PyTuple_SET_ITEM(tuple, 0, item);
    return tuple;
}

/* The requested name of an exact kwargs (a short text), or null. */
static inline PyObject *requested_name(PyObject *kwargs) {
    PyObject *found;
    if (!PyDict_CheckExact(kwargs) || !namespace_unchanged() || find_family(kwargs, &found) < 0 ||
        found == NULL || !is_short_text(found))
        return NULL;
    return found;
}

/* The call f(arg, allowed=...): its `allowed`, or null. */
static inline PyObject *allowed_argument(Py_ssize_t nargs, PyObject *kwnames) {
    if (nargs != 1 || kwnames == NULL || PyTuple_GET_SIZE(kwnames) != 1) return NULL;
    PyObject *name = PyTuple_GET_ITEM(kwnames, 0);
    return name == allowed_key || same_text(name, allowed_key) ? name : NULL;
}

/* --- the limits, one per case ---------------------------------------------------- */

/* link, string: the exact-str test, the canonical form, its str. */
static PyObject *link_string(PyObject *self, PyObject *link_val) {
    (void)self;
    if (!is_short_text(link_val)) return outside_case();
    int own;
    const Form form = short_form(link_val, &own);
    return form_text(&form, link_val, own);
}

/* link, dict: the exact-dict test (its get cannot be overridden), the look-up
 * of "model" at one recursion level, the None test, the canonical form. */
static PyObject *link_dict(PyObject *self, PyObject *link_val) {
    (void)self;
    if (!PyDict_CheckExact(link_val)) return outside_case();
    PyThreadState *thread = enter_level();
    if (thread == NULL) return NULL;
    PyObject *model_val = PyDict_GetItemWithError(link_val, model_key);
    leave_level(thread);
    if (model_val == NULL) return PyErr_Occurred() ? NULL : outside_case();
    if (!is_short_text(model_val)) return outside_case();
    int own;
    const Form form = short_form(model_val, &own);
    return form_text(&form, model_val, own);
}

/* spec, bare string: the exact-str test (one name, not None, not a
 * collection), its canonical form, a new list of one. */
static PyObject *spec_string(PyObject *self, PyObject *family) {
    (void)self;
    if (!is_short_text(family)) return outside_case();
    int own;
    const Form form = short_form(family, &own);
    PyObject *name = form_text(&form, family, own);
    if (name == NULL) return NULL;
    PyObject *list = PyList_New(1);
    if (list == NULL) {
        Py_DECREF(name);
        return NULL;
    }
    PyList_SET_ITEM(list, 0, name);
    return list;
}

/* spec, three names: the exact-list test, each item's None and exact-str
 * tests and canonical form, in a new list of the list's length (no code runs
 * during the walk, so the length stays). */
static PyObject *spec_list(PyObject *self, PyObject *family) {
    (void)self;
    if (!PyList_CheckExact(family)) return outside_case();
    const Py_ssize_t size = PyList_GET_SIZE(family);
    PyObject *list = PyList_New(size);
    if (list == NULL) return NULL;
    Py_ssize_t kept = 0;
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject *item = PyList_GET_ITEM(family, i);
        if (item == Py_None) continue;
        if (!is_short_text(item)) {
            Py_SET_SIZE(list, kept);
            Py_DECREF(list);
            return outside_case();
        }
        int own;
        const Form form = short_form(item, &own);
        PyObject *name = form_text(&form, item, own);
        if (name == NULL) {
            Py_SET_SIZE(list, kept);
            Py_DECREF(list);
            return NULL;
        }
        PyList_SET_ITEM(list, kept++, name);
    }
    Py_SET_SIZE(list, kept);
    return list;
}

/* enforce, one name (default allow-list): the kwargs test and the look-up of
 * "family", the namespace test, the canonical form, its membership (which
 * finds the default's str), a new tuple of one. */
static PyObject *enforce_one_name(PyObject *self, PyObject *kwargs) {
    (void)self;
    PyObject *requested = requested_name(kwargs);
    if (requested == NULL) return outside_case();
    int own;
    const Form form = short_form(requested, &own);
    PyObject *name = default_name(&form);
    if (name == NULL) return outside_case();
    Py_INCREF(name);
    return tuple_of_one(name);
}

/* enforce, by keyword: the same, called as f(kwargs=...). */
static PyObject *enforce_by_keyword(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                    PyObject *kwnames) {
    if (nargs != 0 || kwnames == NULL || PyTuple_GET_SIZE(kwnames) != 1 ||
        !same_text(PyTuple_GET_ITEM(kwnames, 0), kwargs_key))
        return outside_case();
    return enforce_one_name(self, args[0]);
}

#define MAX_NAMES 16

/* enforce, three names (default allow-list): the kwargs test and look-up, the
 * exact-list test, each item's None test, canonical form and membership, and
 * a new tuple of the names (the intermediate list is the call's own and is
 * never seen). */
static PyObject *enforce_name_list(PyObject *self, PyObject *kwargs) {
    (void)self;
    PyObject *found;
    if (!PyDict_CheckExact(kwargs) || !namespace_unchanged() || find_family(kwargs, &found) < 0 ||
        found == NULL || !PyList_CheckExact(found) || PyList_GET_SIZE(found) > MAX_NAMES)
        return outside_case();
    PyObject *names[MAX_NAMES];
    Py_ssize_t kept = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(found); ++i) {
        PyObject *item = PyList_GET_ITEM(found, i);
        if (item == Py_None) continue;
        if (!is_short_text(item)) return outside_case();
        int own;
        const Form form = short_form(item, &own);
        if ((names[kept++] = default_name(&form)) == NULL) return outside_case();
    }
    if (kept == 0) return outside_case();
    PyObject *tuple = PyTuple_New(kept);
    if (tuple == NULL) return NULL;
    for (Py_ssize_t i = 0; i < kept; ++i) {
        Py_INCREF(names[i]);
        PyTuple_SET_ITEM(tuple, i, names[i]);
    }
    return tuple;
}

/* enforce, refused (default allow-list): the kwargs test and look-up, the
 * canonical form and its membership, the message from the name and the
 * default's text (made at setup, as the list cannot change), the raise. */
static PyObject *enforce_refused(PyObject *self, PyObject *kwargs) {
    (void)self;
    PyObject *requested = requested_name(kwargs);
    if (requested == NULL) return outside_case();
    int own;
    const Form form = short_form(requested, &own);
    if (default_name(&form) != NULL) return outside_case();
    return raise_refusal(refusal_message(&form, default_tail));
}

/* enforce, missing: the kwargs test and look-up, the raise of the fixed message. */
static PyObject *enforce_missing(PyObject *self, PyObject *kwargs) {
    (void)self;
    PyObject *found;
    if (!PyDict_CheckExact(kwargs) || !namespace_unchanged() || find_family(kwargs, &found) < 0 ||
        found != NULL)
        return outside_case();
    Py_INCREF(missing_text);
    return raise_refusal(missing_text);
}

/* enforce, two allowed / 21 allowed: the exact-list test and every item's
 * test for a short text, the kwargs test and look-up, the name's canonical
 * form, and the items' forms until one is the name's; then the name's str
 * and a new tuple of one. The forms of the items after the match are not
 * made: the tests show that each is a short text, whose form runs no code
 * and cannot fail, so making it (or making the forms before kwargs is read,
 * as the function is specified) would change nothing a caller can see. */
static PyObject *enforce_allowed(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                 PyObject *kwnames) {
    (void)self;
    if (allowed_argument(nargs, kwnames) == NULL) return outside_case();
    PyObject *allowed = args[1];
    if (!PyList_CheckExact(allowed) || PyList_GET_SIZE(allowed) > MAX_ALLOWED)
        return outside_case();
    PyObject *requested = requested_name(args[0]);
    if (requested == NULL) return outside_case();
    int own, item_own;
    const Form form = short_form(requested, &own);
    int held = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(allowed); ++i) {
        PyObject *item = PyList_GET_ITEM(allowed, i);
        if (!is_short_text(item)) return outside_case();
        if (!held) {
            const Form item_form = short_form(item, &item_own);
            held = same_form(&form, &item_form);
        }
    }
    if (!held) return outside_case();
    return tuple_of_one(form_text(&form, requested, own));
}

/* enforce, refused with two allowed: as enforce_allowed up to the membership
 * test, then the allowed text (the items' forms, each once, sorted and
 * joined), the message and the raise. */
static PyObject *enforce_allowed_refused(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                         PyObject *kwnames) {
    (void)self;
    Form forms[MAX_ALLOWED];
    int count;
    if (allowed_argument(nargs, kwnames) == NULL || (count = allowed_forms(args[1], forms)) < 0)
        return outside_case();
    PyObject *requested = requested_name(args[0]);
    if (requested == NULL) return outside_case();
    int own;
    const Form form = short_form(requested, &own);
    if (form_among(&form, forms, count)) return outside_case();
    PyObject *tail = allowed_tail(forms, count);
    if (tail == NULL) return NULL;
    PyObject *message = refusal_message(&form, tail);
    Py_DECREF(tail);
    return raise_refusal(message);
}

/* --- setup ------------------------------------------------------------------------ */

/* setup(namespace, default_allowed, entry_file, entry_name, entry_line):
 * records the module namespace (and SafetyError from it), indexes the default
 * allow-list (a tuple of distinct canonical short names) and makes the code
 * object of the traceback entry. */
static PyObject *setup(PyObject *self, PyObject *args) {
    (void)self;
    PyObject *ns, *defaults, *file, *name;
    int line;
#if !NAMESPACE_BY_VERSION_TAG
    namespace_as_set_up = 0; /* until this setup is done */
#endif
    if (!PyArg_ParseTuple(args, "O!O!UUi", &PyDict_Type, &ns, &PyTuple_Type, &defaults, &file,
                          &name, &line))
        return NULL;
    const Py_ssize_t count = PyTuple_GET_SIZE(defaults);
    if (count > MAX_ALLOWED) return outside_case();
    Form forms[MAX_ALLOWED];
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *item = PyTuple_GET_ITEM(defaults, i);
        int own;
        if (!is_short_text(item) || (forms[i] = short_form(item, &own), !own)) return outside_case();
    }
    /* A multiplier that gives every default name a slot of its own. */
    uint64_t multiplier = 0x9E3779B97F4A7C15ull;
    for (int attempt = 0;; ++attempt) {
        if (attempt == 10000) return outside_case();
        memset(default_slots, 0, sizeof default_slots);
        int clash = 0;
        for (Py_ssize_t i = 0; i < count && !clash; ++i) {
            DefaultSlot *slot = &default_slots[(form_key(&forms[i]) * multiplier) >> (64 - DEFAULT_SLOT_BITS)];
            clash = slot->name != NULL;
            slot->form = forms[i];
            slot->name = PyTuple_GET_ITEM(defaults, i);
        }
        if (!clash) break;
        multiplier = multiplier * 6364136223846793005ull + 1442695040888963407ull;
        multiplier |= 1;
    }
    default_multiplier = multiplier;
    Py_INCREF(defaults);
    Py_XSETREF(default_allowed, defaults);
    PyObject *tail = allowed_tail(forms, (int)count);
    if (tail == NULL) return NULL;
    Py_XSETREF(default_tail, tail);

    PyObject *error = PyDict_GetItemString(ns, "SafetyError");
    if (error == NULL) return outside_case();
    Py_INCREF(error);
    Py_XSETREF(safety_error, error);
    const char *file_text = PyUnicode_AsUTF8(file), *name_text = PyUnicode_AsUTF8(name);
    if (file_text == NULL || name_text == NULL) return NULL;
    PyCodeObject *code = PyCode_NewEmpty(file_text, name_text, line);
    if (code == NULL) return NULL;
    Py_XSETREF(entry_code, code);
    entry_line = line;
#if NAMESPACE_BY_VERSION_TAG
    Py_INCREF(ns);
    Py_XSETREF(namespace_dict, ns);
    namespace_version = ((PyDictObject *)ns)->ma_version_tag;
#else
    if (namespace_watcher < 0 && (namespace_watcher = PyDict_AddWatcher(on_namespace_event)) < 0)
        return NULL;
    if (namespace_dict != NULL && namespace_dict != ns &&
        PyDict_Unwatch(namespace_watcher, namespace_dict) < 0)
        return NULL;
    if (PyDict_Watch(namespace_watcher, ns) < 0) return NULL;
    Py_INCREF(ns);
    Py_XSETREF(namespace_dict, ns);
    namespace_as_set_up = 1;
#endif
    Py_RETURN_NONE;
}

#define LIMIT_O(name, doc) {#name, (PyCFunction)(void (*)(void))name, METH_O, doc}
#define LIMIT_FAST(name, doc) \
    {#name, (PyCFunction)(void (*)(void))name, METH_FASTCALL | METH_KEYWORDS, doc}

static PyMethodDef methods[] = {
    {"setup", setup, METH_VARARGS, "Records what the limits compare with; run once before them."},
    LIMIT_O(identity_o, "The floor as a METH_O builtin."),
    LIMIT_FAST(identity_fastcall, "The floor as a METH_FASTCALL | METH_KEYWORDS builtin."),
    LIMIT_O(link_string, NULL),
    LIMIT_O(link_dict, NULL),
    LIMIT_O(spec_string, NULL),
    LIMIT_O(spec_list, NULL),
    LIMIT_O(enforce_one_name, NULL),
    LIMIT_FAST(enforce_by_keyword, NULL),
    LIMIT_O(enforce_name_list, NULL),
    LIMIT_O(enforce_refused, NULL),
    LIMIT_O(enforce_missing, NULL),
    LIMIT_FAST(enforce_allowed, NULL),
    LIMIT_FAST(enforce_allowed_refused, NULL),
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "bench_limits", "Floors and limits of the benchmark.", -1, methods,
};

PyMODINIT_FUNC PyInit_bench_limits(void) {
    if (PyType_Ready(&identity_type) < 0) return NULL;
    family_key = PyUnicode_InternFromString("family");
    allowed_key = PyUnicode_InternFromString("allowed");
    kwargs_key = PyUnicode_InternFromString("kwargs");
    model_key = PyUnicode_InternFromString("model");
    missing_text = PyUnicode_FromString(missing_message);
    if (!family_key || !allowed_key || !kwargs_key || !model_key || !missing_text) return NULL;
    PyObject *module = PyModule_Create(&module_def);
    if (module == NULL) return NULL;
    Identity *identity = PyObject_New(Identity, &identity_type);
    if (identity != NULL) identity->vectorcall = identity_vectorcall;
    if (identity == NULL || PyModule_AddObject(module, "identity", (PyObject *)identity) < 0) {
        Py_XDECREF(identity);
        Py_DECREF(module);
        return NULL;
    }
    return module;
}
