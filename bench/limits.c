/* The benchmark's floors, limits and counters: a C extension module that
 * bench/ builds with the interpreter's compiler and flags, next to the one it
 * measures. It is not part of the package.
 *
 * Floors. `identity` is an object of its own type called through vectorcall,
 * as the functions of ostrel.safety.family are: it hands back its first
 * argument. `identity_o` (METH_O) and `identity_fastcall` (METH_FASTCALL |
 * METH_KEYWORDS) do the same as builtins, the two shapes the limits below are
 * called through; the difference between `identity` and the builtin of a
 * limit's shape is what calling that limit through its own type would add.
 *
 * Counters. `count_label`, `count_start` and `count_dump` are callgrind's
 * client requests (no-ops outside valgrind): the costs between a start and
 * a dump are written to a dump file under the label (bench/instructions.py
 * reads them). COUNTS is 0 when the build found no callgrind header.
 *
 * Limits. Each is a builtin for a class of the matrix's cells (one or more:
 * bench/instructions.py names the limit of each cell), doing only what no
 * implementation can avoid for those arguments, and giving the identical
 * result (equal values of the same types, a new list or tuple per call where
 * the measured function returns one) or the identical exception (the same
 * class and message, one traceback entry of the same name, file, line and
 * globals). A limit knows its cells: it tests only what tells its arguments
 * from any other (an argument that fails a test gets RuntimeError, never a
 * wrong answer), and uses any trick its arguments allow, but it skips no
 * work whose result a caller could observe, and it runs no caller code
 * without a level of the recursion limit (a C loop through a caller's
 * object must end in RecursionError, not overflow the stack). What they
 * share:
 *  - The canonical form of a short text, an exact compact ASCII str of at
 *    most 16 characters: its ends are stripped byte by byte, the rest is read
 *    into two words with loads inside the text and lowered eight bytes at a
 *    time. It is computed from the text at every call; nothing is remembered
 *    about the argument objects.
 *  - The str of such a form: the name itself when it was canonical already,
 *    else the default allow-list's str of that text, else a str kept in a
 *    small cache of forms made before (a new str when the cache misses). A
 *    result str may so be shared between calls, as the module's are.
 *  - A longer ASCII text is stripped, searched for a capital eight bytes at a
 *    time, and copied lowered into one new str (or handed back when it is its
 *    own form); a text of one byte per character with some above ASCII is
 *    stripped and lowered through two 256-entry tables (Latin-1 has no
 *    character whose lower case is longer or leaves Latin-1).
 *  - A str subclass whose str() is str's own (no __str__ of its own) has the
 *    form of its text: str(value) would only copy it, which no caller sees.
 *  - Membership in the default allow-list: one probe of a collision-free
 *    table of the 21 names' forms, which also finds the default's str. In an
 *    explicit `allowed`, forms are made until the name's is found, and every
 *    item after it is only tested for an exact str (whose form runs no code
 *    and cannot fail); when the name is refused every form is made, sorted
 *    and written into the message.
 *  - Collections are read without an iterator where iterating runs no code:
 *    an exact list or tuple, or a list subclass whose __iter__ is list's, by
 *    index; an exact set by its table, in the iterator's order.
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
 *    exact list, tuple or set or a plain list subclass, an exact dict's keys
 *    that are all exact str); one for a look-up in a caller's dict, whose
 *    keys' __eq__ may run code, and for a call of a dict subclass's get: the
 *    thread state's count where it keeps one (up to 3.13), the interpreter's
 *    own guard from 3.14, which bounds the stack.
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

#if defined(__has_include)
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define COUNTS 1
#endif
#endif
#ifndef COUNTS
#define COUNTS 0
#endif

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

/* --- counters ---------------------------------------------------------------- */

static char count_text[256]; /* the label of the next dump */

/* count_label(text): the label of the next dump, set outside what is counted. */
static PyObject *count_label(PyObject *self, PyObject *text) {
    (void)self;
    const char *utf8 = PyUnicode_AsUTF8(text);
    if (utf8 == NULL) return NULL;
    snprintf(count_text, sizeof count_text, "%s", utf8);
    Py_RETURN_NONE;
}

/* count_start(): the counts start from zero. */
static PyObject *count_start(PyObject *self, PyObject *unused) {
    (void)self;
    (void)unused;
#if COUNTS
    CALLGRIND_ZERO_STATS;
#endif
    Py_RETURN_NONE;
}

/* count_dump(): the counts since count_start go to a dump under the label. */
static PyObject *count_dump(PyObject *self, PyObject *unused) {
    (void)self;
    (void)unused;
#if COUNTS
    CALLGRIND_DUMP_STATS_AT(count_text);
#endif
    Py_RETURN_NONE;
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
static PyObject *family_key, *allowed_key, *kwargs_key, *model_key, *get_key;

static const char refusal_head[] = "ostrel safety check: unsupported family requested: ";
static const char missing_message[] =
    "ostrel safety check: please pass the 'family' argument explicitly.";
static const char empty_message[] = "ostrel safety check: 'family' may not be empty.";
static PyObject *missing_text, *empty_text;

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

/* strip().lower() of the ASCII text p[0, length), length <= 16; *own says
 * whether the form is the text as it stands. */
static inline Form short_form_at(const unsigned char *p, Py_ssize_t length, int *own) {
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

/* The same for a short text (is_short_text). */
static inline Form short_form(PyObject *text, int *own) {
    return short_form_at(ascii_data(text), PyUnicode_GET_LENGTH(text), own);
}

static inline int same_form(const Form *a, const Form *b) {
    return a->lo == b->lo && a->hi == b->hi && a->n == b->n;
}

static inline uint64_t form_key(const Form *f) {
    return f->lo ^ (f->hi * 0x9E3779B97F4A7C15ull) ^ ((uint64_t)f->n << 59);
}

/* Forms turned big-endian for sorting (and back): then the order of the two
 * words, then of the lengths, is the code-point order of their texts (a text
 * ending in NUL bytes after the shorter one). */
static inline void flip_forms(Form *forms, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i) {
        forms[i].lo = __builtin_bswap64(forms[i].lo);
        forms[i].hi = __builtin_bswap64(forms[i].hi);
    }
}

static inline int flipped_before(const Form *a, const Form *b) {
    if (a->lo != b->lo) return a->lo < b->lo;
    if (a->hi != b->hi) return a->hi < b->hi;
    return a->n < b->n;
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

/* --- texts of any length, one byte per character -------------------------------- */

/* The offset of the first capital in the ASCII text p[0, n), or n. */
static inline Py_ssize_t first_capital(const unsigned char *p, Py_ssize_t n) {
    Py_ssize_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const uint64_t upper = capitals(load8(p + i));
        if (upper != 0) return i + __builtin_ctzll(upper) / 8;
    }
    for (; i < n; ++i)
        if ((unsigned)(p[i] - 'A') < 26u) return i;
    return n;
}

/* out[0, n) = p[0, n) lowered, ASCII, eight bytes at a time (a last partial
 * word is the final eight bytes again, when there are eight). */
static inline void lower_ascii(unsigned char *out, const unsigned char *p, Py_ssize_t n) {
    if (n < 8) {
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = p[i] | ((unsigned)(p[i] - 'A') < 26u ? 0x20 : 0);
        return;
    }
    Py_ssize_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w = load8(p + i);
        w |= capitals(w) >> 2;
        memcpy(out + i, &w, 8);
    }
    if (i < n) {
        uint64_t w = load8(p + n - 8);
        w |= capitals(w) >> 2;
        memcpy(out + n - 8, &w, 8);
    }
}

/* The bounds of p[0, n) that strip() keeps, ASCII. */
static inline void strip_ascii(const unsigned char *p, Py_ssize_t n, Py_ssize_t *start,
                               Py_ssize_t *end) {
    Py_ssize_t s = 0, e = n;
    if (n > 0 && (is_space(p[0]) | is_space(p[n - 1]))) {
        while (s < e && is_space(p[s])) ++s;
        while (e > s && is_space(p[e - 1])) --e;
    }
    *start = s;
    *end = e;
}

/* The canonical form of an exact compact ASCII str of any length: a new
 * reference. */
static PyObject *ascii_form(PyObject *text) {
    const unsigned char *p = ascii_data(text);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    Py_ssize_t start, end;
    strip_ascii(p, n, &start, &end);
    const Py_ssize_t kept = end - start;
    if (kept <= FORM_CAPACITY) {
        int own;
        const Form form = short_form_at(p + start, kept, &own);
        return form_text(&form, text, own && kept == n);
    }
    const Py_ssize_t upper = first_capital(p + start, kept);
    if (upper == kept && kept == n) {
        Py_INCREF(text);
        return text;
    }
    PyObject *form = PyUnicode_New(kept, 127);
    if (form == NULL) return NULL;
    unsigned char *out = (unsigned char *)ascii_data(form);
    memcpy(out, p + start, (size_t)upper);
    lower_ascii(out + upper, p + start + upper, kept - upper);
    return form;
}

/* Latin-1: what str.strip() removes, and str.lower() of each character. */
typedef struct {
    unsigned char space[256];
    unsigned char lower[256];
} Latin1Tables;

static Latin1Tables latin1;

static void make_latin1_tables(void) {
    for (int c = 0; c < 256; ++c) {
        latin1.space[c] = (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0;
        latin1.lower[c] = (unsigned char)(((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7))
                                              ? c + 0x20
                                              : c);
    }
}

static inline int is_latin1_text(PyObject *o) {
    return PyUnicode_CheckExact(o) && PyUnicode_IS_COMPACT(o) && !PyUnicode_IS_ASCII(o) &&
           PyUnicode_KIND(o) == PyUnicode_1BYTE_KIND;
}

/* The bounds of the Latin-1 text p[0, n) that strip() keeps. */
static inline void strip_latin1(const unsigned char *p, Py_ssize_t n, Py_ssize_t *start,
                                Py_ssize_t *end) {
    Py_ssize_t s = 0, e = n;
    while (s < e && latin1.space[p[s]]) ++s;
    while (e > s && latin1.space[p[e - 1]]) --e;
    *start = s;
    *end = e;
}

/* Whether the Latin-1 text p[0, n) has a character above ASCII. */
static inline int has_high(const unsigned char *p, Py_ssize_t n) {
    unsigned char any = 0;
    for (Py_ssize_t i = 0; i < n; ++i) any |= p[i];
    return any >> 7;
}

/* out[0, n) = p[0, n) lowered, Latin-1; whether anything changed. */
static inline int lower_latin1(unsigned char *out, const unsigned char *p, Py_ssize_t n) {
    unsigned changed = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const unsigned char c = latin1.lower[p[i]];
        changed |= c ^ p[i];
        out[i] = c;
    }
    return changed != 0;
}

/* The canonical form of an exact compact str of one byte per character with
 * some above ASCII (is_latin1_text): a new reference. */
static PyObject *latin1_form(PyObject *text) {
    const unsigned char *p = PyUnicode_1BYTE_DATA(text);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    Py_ssize_t start, end;
    strip_latin1(p, n, &start, &end);
    const Py_ssize_t kept = end - start;
    const int high = has_high(p + start, kept);
    PyObject *form = PyUnicode_New(kept, high ? 255 : 127);
    if (form == NULL) return NULL;
    if (!lower_latin1(PyUnicode_1BYTE_DATA(form), p + start, kept) && kept == n) {
        Py_DECREF(form);
        Py_INCREF(text);
        return text;
    }
    return form;
}

/* A str subclass whose str() is str's own, with an ASCII text of at most 16
 * characters: str(value) is a copy of that text. */
static inline int is_plain_str_subclass(PyObject *o) {
    return PyUnicode_Check(o) && !PyUnicode_CheckExact(o) &&
           Py_TYPE(o)->tp_str == PyUnicode_Type.tp_str && PyUnicode_IS_ASCII(o) &&
           PyUnicode_GET_LENGTH(o) <= FORM_CAPACITY;
}

/* The form of such a subclass's text. */
static inline Form subclass_form(PyObject *o) {
    int own;
    return short_form_at(PyUnicode_1BYTE_DATA(o), PyUnicode_GET_LENGTH(o), &own);
}

/* --- collections read without running code --------------------------------------- */

/* The items of an exact list or tuple, or of a list subclass whose iteration
 * is list's (by index, as list's iterator reads them): a pointer to them and
 * their number, and 1; or 0. */
static inline int sequence_items(PyObject *o, PyObject *const **items, Py_ssize_t *size) {
    if (PyList_CheckExact(o) ||
        (PyList_Check(o) && Py_TYPE(o)->tp_iter == PyList_Type.tp_iter)) {
        *size = PyList_GET_SIZE(o);
        *items = ((PyListObject *)o)->ob_item;
        return 1;
    }
    if (PyTuple_CheckExact(o)) {
        *size = PyTuple_GET_SIZE(o);
        *items = ((PyTupleObject *)o)->ob_item;
        return 1;
    }
    return 0;
}

/* An exact set's entries are walked in table order, as its iterator walks
 * them: a free entry has no key, a deleted one the hash -1. */
#define FOR_SET_ITEM(set, item, body)                                          \
    do {                                                                       \
        const setentry *entry_ = ((PySetObject *)(set))->table;                \
        for (Py_ssize_t left_ = PySet_GET_SIZE(set); left_ > 0; ++entry_) {    \
            if (entry_->key == NULL || entry_->hash == -1) continue;           \
            --left_;                                                           \
            PyObject *item = entry_->key;                                      \
            body                                                               \
        }                                                                      \
    } while (0)

/* --- sorted forms -------------------------------------------------------------------- */

/* Sorts forms[0, n) in code-point order of their texts (tmp has room for n):
 * turned big-endian, runs of up to 16 sorted by insertion, then merged, and
 * turned back. Returns the sorted array (forms or tmp). */
static Form *sort_forms(Form *forms, Form *tmp, Py_ssize_t n) {
    const Py_ssize_t run = 16;
    flip_forms(forms, n);
    for (Py_ssize_t lo = 0; lo < n; lo += run) {
        const Py_ssize_t hi = lo + run < n ? lo + run : n;
        for (Py_ssize_t i = lo + 1; i < hi; ++i) {
            const Form f = forms[i];
            Py_ssize_t at = i;
            while (at > lo && flipped_before(&f, &forms[at - 1])) {
                forms[at] = forms[at - 1];
                --at;
            }
            forms[at] = f;
        }
    }
    Form *from = forms, *to = tmp;
    for (Py_ssize_t width = run; width < n; width *= 2) {
        for (Py_ssize_t lo = 0; lo < n; lo += 2 * width) {
            const Py_ssize_t mid = lo + width < n ? lo + width : n;
            const Py_ssize_t hi = lo + 2 * width < n ? lo + 2 * width : n;
            Py_ssize_t a = lo, b = mid, out = lo;
            while (a < mid && b < hi) to[out++] = flipped_before(&from[b], &from[a]) ? from[b++] : from[a++];
            while (a < mid) to[out++] = from[a++];
            while (b < hi) to[out++] = from[b++];
        }
        Form *swap = from;
        from = to;
        to = swap;
    }
    flip_forms(from, n);
    return from;
}

/* Drops repeats from the sorted forms[0, n); returns how many are left. */
static Py_ssize_t unique_forms(Form *forms, Py_ssize_t n) {
    Py_ssize_t kept = n > 0;
    for (Py_ssize_t i = 1; i < n; ++i)
        if (!same_form(&forms[i], &forms[kept - 1])) forms[kept++] = forms[i];
    return kept;
}

/* Room for n forms and their sort: on the stack for a few, else a block. */
#define STACK_FORMS 32
typedef struct {
    Form stack[2 * STACK_FORMS];
    Form *forms, *tmp;
} FormBuffer;

static inline int form_buffer(FormBuffer *buffer, Py_ssize_t n) {
    if (n <= STACK_FORMS) {
        buffer->forms = buffer->stack;
        buffer->tmp = buffer->stack + STACK_FORMS;
        return 0;
    }
    buffer->forms = PyMem_Malloc(2 * (size_t)n * sizeof(Form));
    if (buffer->forms == NULL) {
        PyErr_NoMemory();
        return -1;
    }
    buffer->tmp = buffer->forms + n;
    return 0;
}

static inline void free_form_buffer(FormBuffer *buffer) {
    if (buffer->forms != buffer->stack) PyMem_Free(buffer->forms);
}

/* The length of forms[0, n) joined by ", ". */
static inline Py_ssize_t joined_length(const Form *forms, Py_ssize_t n) {
    Py_ssize_t length = n > 1 ? 2 * (n - 1) : 0;
    for (Py_ssize_t i = 0; i < n; ++i) length += forms[i].n;
    return length;
}

/* Writes forms[0, n) joined by ", " at out; returns the end. */
static inline char *write_joined(char *out, const Form *forms, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i > 0) {
            memcpy(out, ", ", 2);
            out += 2;
        }
        write_form(out, &forms[i]);
        out += forms[i].n;
    }
    return out;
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

/* The message for the refused forms[0, n) (sorted, each once), the allowed
 * text `tail` after them: one new str. */
static PyObject *refusal_message(const Form *refused, Py_ssize_t n, PyObject *tail) {
    const Py_ssize_t head_length = (Py_ssize_t)sizeof refusal_head - 1;
    const Py_ssize_t tail_length = PyUnicode_GET_LENGTH(tail);
    PyObject *message = PyUnicode_New(head_length + joined_length(refused, n) + tail_length, 127);
    if (message == NULL) return NULL;
    char *out = (char *)ascii_data(message);
    memcpy(out, refusal_head, (size_t)head_length);
    out = write_joined(out + head_length, refused, n);
    memcpy(out, ascii_data(tail), (size_t)tail_length);
    return message;
}

/* ". Only <the sorted forms[0, n), each once, joined by ", "> allowed." */
static PyObject *allowed_tail(const Form *sorted, Py_ssize_t n) {
    static const char before[] = ". Only ", after[] = " allowed.";
    PyObject *tail = PyUnicode_New((Py_ssize_t)(sizeof before + sizeof after - 2) + joined_length(sorted, n), 127);
    if (tail == NULL) return NULL;
    char *out = (char *)ascii_data(tail);
    memcpy(out, before, sizeof before - 1);
    out = write_joined(out + sizeof before - 1, sorted, n);
    memcpy(out, after, sizeof after - 1);
    return tail;
}

/* The refusal of the forms[0, n) (in any order, repeats allowed; the buffer's
 * tmp gives the sort its room) against the allowed text `tail`. */
static PyObject *refuse_forms(FormBuffer *buffer, Py_ssize_t n, PyObject *tail) {
    Form *sorted = sort_forms(buffer->forms, buffer->tmp, n);
    return raise_refusal(refusal_message(sorted, unique_forms(sorted, n), tail));
}

/* The requested family of an exact kwargs (borrowed), or null. */
static inline PyObject *requested_family(PyObject *kwargs) {
    PyObject *found;
    if (!PyDict_CheckExact(kwargs) || !namespace_unchanged() || find_family(kwargs, &found) < 0)
        return NULL;
    return found;
}

/* The requested name of an exact kwargs, a short text, or null. */
static inline PyObject *requested_name(PyObject *kwargs) {
    PyObject *found = requested_family(kwargs);
    return found != NULL && is_short_text(found) ? found : NULL;
}

/* The call f(arg, allowed=...): its `allowed`, or null. */
static inline PyObject *allowed_argument(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    if (nargs != 1 || kwnames == NULL || PyTuple_GET_SIZE(kwnames) != 1) return NULL;
    PyObject *name = PyTuple_GET_ITEM(kwnames, 0);
    return name == allowed_key || same_text(name, allowed_key) ? args[1] : NULL;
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

static inline PyObject *list_of_one(PyObject *item) {
    if (item == NULL) return NULL;
    PyObject *list = PyList_New(1);
    if (list == NULL) {
        Py_DECREF(item);
        return NULL;
    }
    PyList_SET_ITEM(list, 0, item);
    return list;
}

/* A new reference to the str of the form `f` that is no argument's own text. */
static inline PyObject *exact_form_text(const Form *f) { return form_text(f, NULL, 0); }

/* --- the limits of _normalize_link_value ------------------------------------------- */

/* A short text: the exact-str test, the canonical form, its str. */
static PyObject *link_short_text(PyObject *self, PyObject *link_val) {
    (void)self;
    if (!is_short_text(link_val)) return outside_case();
    int own;
    const Form form = short_form(link_val, &own);
    return form_text(&form, link_val, own);
}

/* A longer ASCII text: its canonical form (ascii_form). */
static PyObject *link_ascii_text(PyObject *self, PyObject *link_val) {
    (void)self;
    if (!PyUnicode_CheckExact(link_val) || !PyUnicode_IS_COMPACT_ASCII(link_val)) return outside_case();
    return ascii_form(link_val);
}

/* A Latin-1 text: its canonical form (latin1_form). */
static PyObject *link_latin1_text(PyObject *self, PyObject *link_val) {
    (void)self;
    if (!is_latin1_text(link_val)) return outside_case();
    return latin1_form(link_val);
}

/* An exact dict (its get cannot be overridden): the look-up of "model" at
 * one recursion level, the None test, the canonical form of a short text. */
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

/* A dict subclass: its get("model") called as a method (the subclass, or
 * the instance, may have one of its own) at one recursion level, then as
 * link_dict. */
static PyObject *link_dict_subclass(PyObject *self, PyObject *link_val) {
    (void)self;
    if (!PyDict_Check(link_val) || PyDict_CheckExact(link_val)) return outside_case();
    PyThreadState *thread = enter_level();
    if (thread == NULL) return NULL;
    PyObject *args[2] = {link_val, model_key};
    PyObject *model_val = PyObject_VectorcallMethod(get_key, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
    leave_level(thread);
    if (model_val == NULL) return NULL;
    if (!is_short_text(model_val)) {
        Py_DECREF(model_val);
        return outside_case();
    }
    int own;
    const Form form = short_form(model_val, &own);
    PyObject *form_str = form_text(&form, model_val, own);
    Py_DECREF(model_val);
    return form_str;
}

/* None: None. */
static PyObject *link_none(PyObject *self, PyObject *link_val) {
    (void)self;
    if (link_val != Py_None) return outside_case();
    Py_RETURN_NONE;
}

/* --- the limits of _normalize_family_spec ------------------------------------------ */

/* One short text: the exact-str test, its canonical form, a new list of one. */
static PyObject *spec_short_text(PyObject *self, PyObject *family) {
    (void)self;
    if (!is_short_text(family)) return outside_case();
    int own;
    const Form form = short_form(family, &own);
    return list_of_one(form_text(&form, family, own));
}

/* One longer ASCII text: its form, a new list of one. */
static PyObject *spec_ascii_text(PyObject *self, PyObject *family) {
    (void)self;
    if (!PyUnicode_CheckExact(family) || !PyUnicode_IS_COMPACT_ASCII(family)) return outside_case();
    return list_of_one(ascii_form(family));
}

/* One Latin-1 text: its form, a new list of one. */
static PyObject *spec_latin1_text(PyObject *self, PyObject *family) {
    (void)self;
    if (!is_latin1_text(family)) return outside_case();
    return list_of_one(latin1_form(family));
}

/* A plain str subclass: the form of its text as an exact str, a new list of one. */
static PyObject *spec_str_subclass(PyObject *self, PyObject *family) {
    (void)self;
    if (!is_plain_str_subclass(family)) return outside_case();
    const Form form = subclass_form(family);
    return list_of_one(exact_form_text(&form));
}

/* A list, tuple or plain list subclass of short texts and None: the new list
 * of the list's length first (its allocation may collect garbage, whose
 * finalizers may change the family), then each item's None and exact-str
 * tests and canonical form (no code runs during the walk, so the length
 * stays), and the list cut to the names kept. */
static PyObject *spec_sequence(PyObject *self, PyObject *family) {
    (void)self;
    Py_ssize_t size, now;
    PyObject *const *items;
    if (!sequence_items(family, &items, &size)) return outside_case();
    PyObject *list = PyList_New(size);
    if (list == NULL) return NULL;
    if (!sequence_items(family, &items, &now) || now != size) {
        Py_DECREF(list);
        return outside_case();
    }
    Py_ssize_t kept = 0;
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject *item = items[i];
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

/* An exact set of short texts: as spec_sequence, over the set's table. */
static PyObject *spec_set(PyObject *self, PyObject *family) {
    (void)self;
    if (!PySet_CheckExact(family)) return outside_case();
    const Py_ssize_t size = PySet_GET_SIZE(family);
    PyObject *list = PyList_New(size);
    if (list == NULL) return NULL;
    if (PySet_GET_SIZE(family) != size) {
        Py_DECREF(list);
        return outside_case();
    }
    Py_ssize_t kept = 0;
    int outside = 0;
    FOR_SET_ITEM(family, item, {
        if (!is_short_text(item)) {
            outside = 1;
            break;
        }
        int own;
        const Form form = short_form(item, &own);
        PyObject *name = form_text(&form, item, own);
        if (name == NULL) break;
        PyList_SET_ITEM(list, kept++, name);
    });
    if (kept != size) {
        Py_SET_SIZE(list, kept);
        Py_DECREF(list);
        return outside ? outside_case() : NULL;
    }
    return list;
}

/* --- the limits of enforce_allowed_family, the default allow-list --------------------- */

/* One short text: the kwargs test and the look-up of "family", the namespace
 * test, the canonical form, its membership (which finds the default's str),
 * a new tuple of one. */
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

/* The same, called as f(kwargs=...). */
static PyObject *enforce_by_keyword(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                    PyObject *kwnames) {
    if (nargs != 0 || kwnames == NULL || PyTuple_GET_SIZE(kwnames) != 1 ||
        !same_text(PyTuple_GET_ITEM(kwnames, 0), kwargs_key))
        return outside_case();
    return enforce_one_name(self, args[0]);
}

/* A plain str subclass: the same, from the form of its text. */
static PyObject *enforce_str_subclass(PyObject *self, PyObject *kwargs) {
    (void)self;
    PyObject *requested = requested_family(kwargs);
    if (requested == NULL || !is_plain_str_subclass(requested)) return outside_case();
    const Form form = subclass_form(requested);
    PyObject *name = default_name(&form);
    if (name == NULL) return outside_case();
    Py_INCREF(name);
    return tuple_of_one(name);
}

/* A list, tuple or plain list subclass of default names (short texts, and
 * None): the kwargs test and look-up, the new tuple of the family's length
 * first (see spec_sequence), each item's None test, canonical form and
 * membership, which gives the default's str to the tuple, and the tuple cut
 * to the names kept when there were None. The intermediate lists of the
 * function are its own and are never seen. */
static PyObject *enforce_sequence(PyObject *self, PyObject *kwargs) {
    (void)self;
    PyObject *family = requested_family(kwargs);
    Py_ssize_t size, now;
    PyObject *const *items;
    if (family == NULL || !sequence_items(family, &items, &size) || size == 0) return outside_case();
    PyObject *tuple = PyTuple_New(size);
    if (tuple == NULL) return NULL;
    if (!sequence_items(family, &items, &now) || now != size) goto outside;
    Py_ssize_t kept = 0;
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject *item = items[i];
        if (item == Py_None) continue;
        if (!is_short_text(item)) goto outside;
        int own;
        const Form form = short_form(item, &own);
        PyObject *name = default_name(&form);
        if (name == NULL) goto outside;
        Py_INCREF(name);
        PyTuple_SET_ITEM(tuple, kept++, name);
    }
    if (kept == 0) goto outside;
    if (kept != size && _PyTuple_Resize(&tuple, kept) < 0) return NULL;
    return tuple;
outside:
    Py_DECREF(tuple);
    return outside_case();
}

/* An exact set of default names: as enforce_sequence, over the set's table. */
static PyObject *enforce_set(PyObject *self, PyObject *kwargs) {
    (void)self;
    PyObject *family = requested_family(kwargs);
    if (family == NULL || !PySet_CheckExact(family) || PySet_GET_SIZE(family) == 0) return outside_case();
    const Py_ssize_t size = PySet_GET_SIZE(family);
    PyObject *tuple = PyTuple_New(size);
    if (tuple == NULL) return NULL;
    Py_ssize_t kept = 0;
    if (PySet_GET_SIZE(family) == size) {
        FOR_SET_ITEM(family, item, {
            if (!is_short_text(item)) break;
            int own;
            const Form form = short_form(item, &own);
            PyObject *name = default_name(&form);
            if (name == NULL) break;
            Py_INCREF(name);
            PyTuple_SET_ITEM(tuple, kept++, name);
        });
    }
    if (kept != size) {
        Py_DECREF(tuple);
        return outside_case();
    }
    return tuple;
}

/* One short text, refused: the kwargs test and look-up, the canonical form
 * and its membership, the message from the name and the default's text
 * (made at setup, as the list cannot change), the raise. */
static PyObject *enforce_refused(PyObject *self, PyObject *kwargs) {
    (void)self;
    PyObject *requested = requested_name(kwargs);
    if (requested == NULL) return outside_case();
    int own;
    const Form form = short_form(requested, &own);
    if (default_name(&form) != NULL) return outside_case();
    return raise_refusal(refusal_message(&form, 1, default_tail));
}

/* One exact str refused that is no short text: an ASCII text whose stripped
 * part is longer than any default name, or a Latin-1 text whose stripped
 * part has a character above ASCII (no default name has one, and lowering
 * keeps it above). Its form is written straight into the message, between
 * the head and the default's text. */
static PyObject *enforce_refused_text(PyObject *self, PyObject *kwargs) {
    (void)self;
    PyObject *requested = requested_family(kwargs);
    if (requested == NULL || !PyUnicode_CheckExact(requested) || !PyUnicode_IS_COMPACT(requested) ||
        PyUnicode_KIND(requested) != PyUnicode_1BYTE_KIND)
        return outside_case();
    const unsigned char *p = PyUnicode_1BYTE_DATA(requested);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(requested);
    const int ascii = PyUnicode_IS_ASCII(requested);
    Py_ssize_t start, end;
    if (ascii)
        strip_ascii(p, n, &start, &end);
    else
        strip_latin1(p, n, &start, &end);
    const Py_ssize_t kept = end - start;
    const int high = !ascii && has_high(p + start, kept);
    if (ascii ? kept <= FORM_CAPACITY : !high) return outside_case();
    const Py_ssize_t head_length = (Py_ssize_t)sizeof refusal_head - 1;
    const Py_ssize_t tail_length = PyUnicode_GET_LENGTH(default_tail);
    PyObject *message = PyUnicode_New(head_length + kept + tail_length, high ? 255 : 127);
    if (message == NULL) return NULL;
    unsigned char *out = PyUnicode_1BYTE_DATA(message);
    memcpy(out, refusal_head, (size_t)head_length);
    if (ascii)
        lower_ascii(out + head_length, p + start, kept);
    else
        lower_latin1(out + head_length, p + start, kept);
    memcpy(out + head_length + kept, ascii_data(default_tail), (size_t)tail_length);
    return raise_refusal(message);
}

/* A list or tuple of short texts, some refused: the kwargs test and look-up,
 * each name's form and membership, the refused forms sorted, each once, in
 * the message before the default's text. */
static PyObject *enforce_refused_names(PyObject *self, PyObject *kwargs) {
    (void)self;
    PyObject *family = requested_family(kwargs);
    Py_ssize_t size;
    PyObject *const *items;
    if (family == NULL || !sequence_items(family, &items, &size)) return outside_case();
    FormBuffer buffer;
    if (form_buffer(&buffer, size) < 0) return NULL;
    Py_ssize_t refused = 0;
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject *item = items[i];
        if (item == Py_None) continue;
        if (!is_short_text(item)) {
            free_form_buffer(&buffer);
            return outside_case();
        }
        int own;
        const Form form = short_form(item, &own);
        if (default_name(&form) == NULL) buffer.forms[refused++] = form;
    }
    PyObject *result = refused == 0 ? outside_case() : refuse_forms(&buffer, refused, default_tail);
    free_form_buffer(&buffer);
    return result;
}

/* No "family": the kwargs test and look-up, the raise of the fixed message. */
static PyObject *enforce_missing(PyObject *self, PyObject *kwargs) {
    (void)self;
    PyObject *found;
    if (!PyDict_CheckExact(kwargs) || !namespace_unchanged() || find_family(kwargs, &found) < 0 ||
        found != NULL)
        return outside_case();
    Py_INCREF(missing_text);
    return raise_refusal(missing_text);
}

/* An empty list or tuple: the kwargs test and look-up, the raise of the fixed
 * message. */
static PyObject *enforce_empty(PyObject *self, PyObject *kwargs) {
    (void)self;
    PyObject *family = requested_family(kwargs);
    Py_ssize_t size;
    PyObject *const *items;
    if (family == NULL || !sequence_items(family, &items, &size) || size != 0) return outside_case();
    Py_INCREF(empty_text);
    return raise_refusal(empty_text);
}

/* --- the limits of enforce_allowed_family, an explicit allow-list ----------------------- */

/* A list, tuple or plain list subclass of exact str that holds the form of
 * the short text requested: the kwargs test and look-up, the name's form,
 * the items' forms (short texts) until one is the name's, the exact-str
 * test of every item after it (the form of an exact str runs no code and
 * cannot fail, so making it, or making the forms before kwargs is read, as
 * the function is written, would change nothing a caller can see); the
 * name's str, a new tuple of one. */
static PyObject *enforce_allowed(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                 PyObject *kwnames) {
    (void)self;
    PyObject *allowed = allowed_argument(args, nargs, kwnames);
    Py_ssize_t size;
    PyObject *const *items;
    if (allowed == NULL || !sequence_items(allowed, &items, &size)) return outside_case();
    PyObject *requested = requested_name(args[0]);
    if (requested == NULL) return outside_case();
    int own, item_own;
    const Form form = short_form(requested, &own);
    Py_ssize_t i = 0;
    for (;; ++i) {
        if (i == size || !is_short_text(items[i])) return outside_case();
        const Form item_form = short_form(items[i], &item_own);
        if (same_form(&form, &item_form)) break;
    }
    for (++i; i < size; ++i)
        if (!PyUnicode_CheckExact(items[i])) return outside_case();
    return tuple_of_one(form_text(&form, requested, own));
}

/* An exact set of exact str that holds it: as enforce_allowed, over the
 * set's table. */
static PyObject *enforce_allowed_set(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                     PyObject *kwnames) {
    (void)self;
    PyObject *allowed = allowed_argument(args, nargs, kwnames);
    if (allowed == NULL || !PySet_CheckExact(allowed)) return outside_case();
    PyObject *requested = requested_name(args[0]);
    if (requested == NULL) return outside_case();
    int own, item_own;
    const Form form = short_form(requested, &own);
    int held = 0, outside = 0;
    FOR_SET_ITEM(allowed, item, {
        if (held) {
            if (!PyUnicode_CheckExact(item)) {
                outside = 1;
                break;
            }
            continue;
        }
        if (!is_short_text(item)) {
            outside = 1;
            break;
        }
        const Form item_form = short_form(item, &item_own);
        held = same_form(&form, &item_form);
    });
    if (!held || outside) return outside_case();
    return tuple_of_one(form_text(&form, requested, own));
}

/* A list, tuple, plain list subclass or exact set of short texts that does
 * not hold the short text requested: every item's form, the name's, the
 * membership test against them, then the items' forms sorted, each once, in
 * the allowed text, the message and the raise. */
static PyObject *enforce_allowed_refused(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                         PyObject *kwnames) {
    (void)self;
    PyObject *allowed = allowed_argument(args, nargs, kwnames);
    if (allowed == NULL) return outside_case();
    Py_ssize_t size = 0;
    PyObject *const *items = NULL;
    const int is_sequence = sequence_items(allowed, &items, &size);
    const int is_set = !is_sequence && PySet_CheckExact(allowed);
    if (!is_sequence && !is_set) return outside_case();
    if (is_set) size = PySet_GET_SIZE(allowed);
    PyObject *requested = requested_name(args[0]);
    if (requested == NULL) return outside_case();
    FormBuffer buffer;
    if (form_buffer(&buffer, size) < 0) return NULL;
    Py_ssize_t count = 0;
    int own;
    if (is_set) {
        FOR_SET_ITEM(allowed, item, {
            if (!is_short_text(item)) break;
            buffer.forms[count++] = short_form(item, &own);
        });
    } else {
        for (; count < size && is_short_text(items[count]); ++count)
            buffer.forms[count] = short_form(items[count], &own);
    }
    const Form form = short_form(requested, &own);
    int held = 0;
    for (Py_ssize_t i = 0; i < count; ++i) held |= same_form(&form, &buffer.forms[i]);
    PyObject *result = NULL;
    if (count != size || held) {
        result = outside_case();
    } else {
        Form *sorted = sort_forms(buffer.forms, buffer.tmp, count);
        PyObject *tail = allowed_tail(sorted, unique_forms(sorted, count));
        if (tail != NULL) {
            result = raise_refusal(refusal_message(&form, 1, tail));
            Py_DECREF(tail);
        }
    }
    free_form_buffer(&buffer);
    return result;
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
    if (count > STACK_FORMS) return outside_case();
    FormBuffer buffer;
    if (form_buffer(&buffer, count) < 0) return NULL;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *item = PyTuple_GET_ITEM(defaults, i);
        int own;
        if (!is_short_text(item) || (buffer.forms[i] = short_form(item, &own), !own)) return outside_case();
    }
    /* A multiplier that gives every default name a slot of its own. */
    uint64_t multiplier = 0x9E3779B97F4A7C15ull;
    for (int attempt = 0;; ++attempt) {
        if (attempt == 10000) return outside_case();
        memset(default_slots, 0, sizeof default_slots);
        int clash = 0;
        for (Py_ssize_t i = 0; i < count && !clash; ++i) {
            DefaultSlot *slot = &default_slots[(form_key(&buffer.forms[i]) * multiplier) >> (64 - DEFAULT_SLOT_BITS)];
            clash = slot->name != NULL;
            slot->form = buffer.forms[i];
            slot->name = PyTuple_GET_ITEM(defaults, i);
        }
        if (!clash) break;
        multiplier = multiplier * 6364136223846793005ull + 1442695040888963407ull;
        multiplier |= 1;
    }
    default_multiplier = multiplier;
    Py_INCREF(defaults);
    Py_XSETREF(default_allowed, defaults);
    Form *sorted = sort_forms(buffer.forms, buffer.tmp, count);
    PyObject *tail = allowed_tail(sorted, unique_forms(sorted, count));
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

#define LIMIT_O(name) {#name, (PyCFunction)(void (*)(void))name, METH_O, NULL}
#define LIMIT_FAST(name) {#name, (PyCFunction)(void (*)(void))name, METH_FASTCALL | METH_KEYWORDS, NULL}

static PyMethodDef methods[] = {
    {"setup", setup, METH_VARARGS, "Records what the limits compare with; run once before them."},
    {"count_label", count_label, METH_O, "The label of the next dump of the counts."},
    {"count_start", count_start, METH_NOARGS, "Under callgrind: the counts start from zero."},
    {"count_dump", count_dump, METH_NOARGS, "Under callgrind: the counts since the start go to a dump."},
    {"identity_o", identity_o, METH_O, "The floor as a METH_O builtin."},
    {"identity_fastcall", (PyCFunction)(void (*)(void))identity_fastcall, METH_FASTCALL | METH_KEYWORDS,
     "The floor as a METH_FASTCALL | METH_KEYWORDS builtin."},
    LIMIT_O(link_short_text),
    LIMIT_O(link_ascii_text),
    LIMIT_O(link_latin1_text),
    LIMIT_O(link_dict),
    LIMIT_O(link_dict_subclass),
    LIMIT_O(link_none),
    LIMIT_O(spec_short_text),
    LIMIT_O(spec_ascii_text),
    LIMIT_O(spec_latin1_text),
    LIMIT_O(spec_str_subclass),
    LIMIT_O(spec_sequence),
    LIMIT_O(spec_set),
    LIMIT_O(enforce_one_name),
    LIMIT_FAST(enforce_by_keyword),
    LIMIT_O(enforce_str_subclass),
    LIMIT_O(enforce_sequence),
    LIMIT_O(enforce_set),
    LIMIT_O(enforce_refused),
    LIMIT_O(enforce_refused_text),
    LIMIT_O(enforce_refused_names),
    LIMIT_O(enforce_missing),
    LIMIT_O(enforce_empty),
    LIMIT_FAST(enforce_allowed),
    LIMIT_FAST(enforce_allowed_set),
    LIMIT_FAST(enforce_allowed_refused),
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "bench_limits", "Floors, limits and counters of the benchmark.", -1, methods,
};

PyMODINIT_FUNC PyInit_bench_limits(void) {
    if (PyType_Ready(&identity_type) < 0) return NULL;
    make_latin1_tables();
    family_key = PyUnicode_InternFromString("family");
    allowed_key = PyUnicode_InternFromString("allowed");
    kwargs_key = PyUnicode_InternFromString("kwargs");
    model_key = PyUnicode_InternFromString("model");
    get_key = PyUnicode_InternFromString("get");
    missing_text = PyUnicode_FromString(missing_message);
    empty_text = PyUnicode_FromString(empty_message);
    if (!family_key || !allowed_key || !kwargs_key || !model_key || !get_key || !missing_text ||
        !empty_text)
        return NULL;
    PyObject *module = PyModule_Create(&module_def);
    if (module == NULL) return NULL;
    Identity *identity = PyObject_New(Identity, &identity_type);
    if (identity != NULL) identity->vectorcall = identity_vectorcall;
    if (identity == NULL || PyModule_AddObject(module, "identity", (PyObject *)identity) < 0 ||
        PyModule_AddIntConstant(module, "COUNTS", COUNTS) < 0) {
        Py_XDECREF(identity);
        Py_DECREF(module);
        return NULL;
    }
    return module;
}
