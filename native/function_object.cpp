#include "function_object.hpp"

#include "call_binding.hpp"
#include "compat.hpp"

#include <cstddef>
#include <structmember.h>
#include <utility>

namespace ostrel {

namespace {

FunctionObject* as_function(PyObject* self) noexcept {
    return reinterpret_cast<FunctionObject*>(self);
}

// A field's value for the interpreter: a new reference, None for an empty field.
PyObject* or_none(PyObject* object) noexcept {
    // None is counted as well, because the interpreter releases a getter's result like any other
    // reference.
    return new_reference(object != nullptr ? object : Py_None).release();
}

// --- __name__ / func_name ---------------------------------------------------

PyObject* get_name(PyObject* self, void*) noexcept {
    FunctionObject* f = as_function(self);
    if (f->name == nullptr) {
        f->name = make_text(f->facts->name, true).release();
        if (f->name == nullptr) return nullptr;
    }
    return new_reference(f->name).release();
}

int set_name(PyObject* self, PyObject* value, void*) noexcept {
    // Deleting an attribute reaches its setter as a null value, so `del f.__name__` gives this
    // TypeError too. Subclasses of str pass the check.
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__name__ must be set to a string object");
        return -1;
    }
    replace_field(as_function(self)->name, new_reference(value));
    return 0;
}

// --- __qualname__ -----------------------------------------------------------

PyObject* get_qualname(PyObject* self, void*) noexcept {
    FunctionObject* f = as_function(self);
    // Without a qualified name the plain name stands in, so repr and pickling still get a string.
    if (f->qualname == nullptr) return get_name(self, nullptr);
    return new_reference(f->qualname).release();
}

int set_qualname(PyObject* self, PyObject* value, void*) noexcept {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__qualname__ must be set to a string object");
        return -1;
    }
    replace_field(as_function(self)->qualname, new_reference(value));
    return 0;
}

// --- __doc__ / func_doc -----------------------------------------------------

PyObject* get_doc(PyObject* self, void*) noexcept {
    FunctionObject* f = as_function(self);
    if (!f->doc_made) {
        Ref doc = f->facts->doc != nullptr ? make_text(f->facts->doc, false)
                                           : new_reference(Py_None);
        if (!doc) return nullptr;
        replace_field(f->doc, doc.take());
        f->doc_made = true;
    }
    return or_none(f->doc);
}

int set_doc(PyObject* self, PyObject* value, void*) noexcept {
    FunctionObject* f = as_function(self);
    // Deletion stores None, and the flag set below keeps get_doc() from bringing back the text of
    // the facts.
    replace_field(f->doc, new_reference(value != nullptr ? value : Py_None));
    f->doc_made = true;
    return 0;
}

// --- __module__ -------------------------------------------------------------

PyObject* get_module(PyObject* self, void*) noexcept { return or_none(as_function(self)->module); }

int set_module(PyObject* self, PyObject* value, void*) noexcept {
    replace_field(as_function(self)->module, new_reference(value));
    return 0;
}

// --- __annotations__ --------------------------------------------------------

// From 3.14 a function also has `__annotate__` (PEP 649): the callable that
// gives its annotations in a format. A function object's own one (made on
// first read and kept) gives a new dict of the annotations it was made with, in
// every format that the interpreter's own functions answer: the annotations are
// texts, which are their own values, forward references and source text.
// As for the interpreter's functions, assigning `__annotations__` makes
// `__annotate__` None, and assigning a callable to `__annotate__` empties
// `__annotations__`, which that callable then gives on the next read.

#if OSTREL_FUNCTIONS_HAVE_ANNOTATE
// The annotations that the function was made with, in `format` (1 to 4),
// else NotImplementedError.
PyObject* call_own_annotate(PyObject* self, PyObject* format) noexcept {
    const long value = PyLong_Check(format) ? PyLong_AsLong(format) : -1;
    if (value < 1 || value > 4) {
        PyErr_Clear();
        PyErr_SetNone(PyExc_NotImplementedError);
        return nullptr;
    }
    return new_annotations(*as_function(self)->facts).release();
}

PyMethodDef own_annotate_definition = {"__annotate__", call_own_annotate, METH_O, nullptr};
#endif

// Whether `__annotations__` is to be read from a callable assigned to
// `__annotate__`.
bool annotate_was_assigned(const FunctionObject* f) noexcept {
    return f->annotate_assigned && f->annotate != nullptr && f->annotate != Py_None;
}

// The annotations that the function was made with are made on the first
// read, unless an assignment came before: nothing at load time needs them.
PyObject* get_annotations(PyObject* self, void*) noexcept {
    FunctionObject* f = as_function(self);
    if (f->annotations == nullptr) {
        Ref made;
        if (!f->annotations_made && !annotate_was_assigned(f)) {
            made = new_annotations(*f->facts);
            if (!made) return nullptr;
        } else if (annotate_was_assigned(f)) {
            const Ref annotate = new_reference(f->annotate);
            const Ref format = NewRef::steal(PyLong_FromLong(1));
            if (!format) return nullptr;
            PyObject* args[2] = {nullptr, format.get()};
            made = NewRef::steal(PyObject_Vectorcall(annotate.get(), args + 1,
                                                     1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
            if (!made) return nullptr;
            if (!PyDict_Check(made.get())) {
                PyErr_Format(PyExc_TypeError, "__annotate__ returned non-dict of type '%.100s'",
                             Py_TYPE(made.get())->tp_name);
                return nullptr;
            }
        } else {
            made = NewRef::steal(PyDict_New());
            if (!made) return nullptr;
        }
        if (f->annotations == nullptr) replace_field(f->annotations, made.take());
        f->annotations_made = true;
    }
    return new_reference(f->annotations).release();
}

#if OSTREL_FUNCTIONS_HAVE_ANNOTATE
PyObject* get_annotate(PyObject* self, void*) noexcept {
    FunctionObject* f = as_function(self);
    if (f->annotate == nullptr && !f->annotate_assigned) {
        PyObject* const own = PyCFunction_NewEx(&own_annotate_definition, self, nullptr);
        if (own == nullptr) return nullptr;
        if (f->annotate == nullptr) replace_field(f->annotate, NewRef::steal(own));
        else Py_DECREF(own);
    }
    return or_none(f->annotate);
}

int set_annotate(PyObject* self, PyObject* value, void*) noexcept {
    if (value == nullptr) {
        PyErr_SetString(PyExc_TypeError, "__annotate__ cannot be deleted");
        return -1;
    }
    if (value != Py_None && !PyCallable_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotate__ must be callable or None");
        return -1;
    }
    FunctionObject* f = as_function(self);
    f->annotate_assigned = true;
    replace_field(f->annotate, new_reference(value));
    if (value != Py_None) {
        replace_field(f->annotations, nullptr);
        f->annotations_made = true;
    }
    return 0;
}
#endif

int set_annotations(PyObject* self, PyObject* value, void*) noexcept {
    if (value == Py_None) value = nullptr;
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    FunctionObject* f = as_function(self);
    replace_field(f->annotations, new_reference(value));
    f->annotations_made = true;
    if constexpr (functions_have_annotate) {
        f->annotate_assigned = true;
        replace_field(f->annotate, new_reference(Py_None));
    }
    return 0;
}

// --- __defaults__ / func_defaults, __kwdefaults__ ----------------------------

PyObject* get_defaults(PyObject* self, void*) noexcept { return or_none(as_function(self)->defaults); }

int set_defaults(PyObject* self, PyObject* value, void*) noexcept {
    if (value == Py_None) value = nullptr;
    // The type is checked before the warning is given, so a wrong value raises TypeError without a
    // warning. None and deletion are null by now, pass the check and make later reads give None.
    if (value != nullptr && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    // Calls never read __defaults__. With warnings as errors the assignment
    // fails and changes nothing.
    if (PyErr_WarnEx(PyExc_RuntimeWarning,
                     "changes to __defaults__ will not affect the values used in calls of "
                     "this function",
                     1) < 0)
        return -1;
    replace_field(as_function(self)->defaults, new_reference(value));
    return 0;
}

PyObject* get_kwdefaults(PyObject* self, void*) noexcept {
    return or_none(as_function(self)->kwdefaults);
}

int set_kwdefaults(PyObject* self, PyObject* value, void*) noexcept {
    if (value == Py_None) value = nullptr;
    // This guards assignment only: the getter hands out the stored dict itself, so changing its
    // entries in place gives no warning.
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
        return -1;
    }
    // Calls never read __kwdefaults__ either.
    if (PyErr_WarnEx(PyExc_RuntimeWarning,
                     "changes to __kwdefaults__ will not affect the values used in calls of "
                     "this function",
                     1) < 0)
        return -1;
    replace_field(as_function(self)->kwdefaults, new_reference(value));
    return 0;
}

// --- read-only fields -------------------------------------------------------

// The code object is made on the first read: nothing at load time needs it.
PyObject* get_code(PyObject* self, void*) noexcept {
    FunctionObject* f = as_function(self);
    if (f->code == nullptr) {
        Ref code = function_code(*f->facts);
        if (!code) return nullptr;
        if (f->code == nullptr) replace_field(f->code, code.take());
    }
    return new_reference(f->code).release();
}
PyObject* get_globals(PyObject* self, void*) noexcept { return or_none(as_function(self)->globals); }
PyObject* get_closure(PyObject*, void*) noexcept { return new_reference(Py_None).release(); }
PyObject* get_is_coroutine(PyObject*, void*) noexcept { return new_reference(Py_False).release(); }

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"func_name", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"func_doc", get_doc, set_doc, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
#if OSTREL_FUNCTIONS_HAVE_ANNOTATE
    {"__annotate__", get_annotate, set_annotate, nullptr, nullptr},
#endif
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"func_defaults", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"func_code", get_code, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"func_globals", get_globals, nullptr, nullptr, nullptr},
    {"__closure__", get_closure, nullptr, nullptr, nullptr},
    {"func_closure", get_closure, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"func_dict", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"_is_coroutine", get_is_coroutine, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// `__doc__` and `__module__` name both a field of each function object and
// a text of the type itself. A type made by PyType_FromSpec reads its own
// `__module__` from its dict as it stands and its `__doc__` through the
// descriptor found there, so the dict holds, under each name, a text (a str
// of the type below) that is also a data descriptor: read through a function
// object, it gives that object's field; read through the type, the type's
// text. The two texts are told apart by which one `field_of` holds.
enum class OwnField { doc, module };

OwnField field_of(PyObject* text) noexcept {
    return text == runtime.function_type_texts[0] ? OwnField::doc : OwnField::module;
}

PyObject* type_text_get(PyObject* text, PyObject* object, PyObject*) noexcept {
    if (object == nullptr || !is_function_object(object)) return PyUnicode_FromObject(text);
    return field_of(text) == OwnField::doc ? get_doc(object, nullptr) : get_module(object, nullptr);
}

int type_text_set(PyObject* text, PyObject* object, PyObject* value) noexcept {
    if (!is_function_object(object)) {
        PyErr_SetString(PyExc_TypeError, "this attribute belongs to the module's function objects");
        return -1;
    }
    return field_of(text) == OwnField::doc ? set_doc(object, value, nullptr)
                                           : set_module(object, value, nullptr);
}

PyType_Slot type_text_slots[] = {
    {Py_tp_descr_get, reinterpret_cast<void*>(type_text_get)},
    {Py_tp_descr_set, reinterpret_cast<void*>(type_text_set)},
    {0, nullptr},
};

PyType_Spec type_text_spec = {
    "ostrel.safety.family.type_text",
    0,
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    type_text_slots,
};

// A tuple of the one item `item`.
NewRef new_single(PyObject* item) noexcept {
    PyObject* const tuple = PyTuple_New(1);
    if (tuple != nullptr) PyTuple_SET_ITEM(tuple, 0, new_reference(item).release());
    return NewRef::steal(tuple);
}

// A text of the type `text_type` (a str subclass) with the characters of the
// str `value`.
NewRef new_type_text(PyObject* text_type, PyObject* value) noexcept {
    const Ref args = new_single(value);
    if (!args) return nullptr;
    // str's own constructor (the type itself cannot be called from Python).
    return NewRef::steal(
        PyUnicode_Type.tp_new(reinterpret_cast<PyTypeObject*>(text_type), args.get(), nullptr));
}

// Pickling by reference: the qualified name is looked up in __module__.
PyObject* function_reduce(PyObject* self, PyObject*) noexcept {
    // Pickle takes a string returned by __reduce__ as the name of a global, so setting
    // __qualname__ changes the name that is looked up.
    return get_qualname(self, nullptr);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Bound like a Python function when fetched through an instance.
PyObject* function_descr_get(PyObject* self, PyObject* instance, PyObject*) noexcept {
    // A look-up through the class passes a null instance and gets the function itself. Through an
    // instance the result is a method that puts the instance in front of the call's arguments.
    if (instance == nullptr || instance == Py_None) return new_reference(self).release();
    return PyMethod_New(self, instance);
}

PyObject* function_repr(PyObject* self) noexcept {
    const Ref qualname = NewRef::steal(get_qualname(self, nullptr));
    // The read can fail, since it may have to make the name first. The setters admit only str,
    // which %U below relies on.
    if (!qualname) return nullptr;
    return PyUnicode_FromFormat("<function %U at %p>", qualname.get(), self);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    FunctionObject* f = as_function(self);
    Py_VISIT(Py_TYPE(self));  // a heap type: each object holds it
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->doc);
    Py_VISIT(f->module);
    Py_VISIT(f->globals);
    Py_VISIT(f->code);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->annotate);
    Py_VISIT(f->dict);
    Py_VISIT(f->module_object);
    return 0;
}

int function_clear(PyObject* self) noexcept {
    FunctionObject* f = as_function(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->module);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->code);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->annotate);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->module_object);
    return 0;
}

void function_dealloc(PyObject* self) noexcept {
    PyTypeObject* const type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (as_function(self)->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    function_clear(self);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

// The offsets that a type made by PyType_FromSpec learns from its members.
PyMemberDef function_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot function_type_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(function_call)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_methods, function_methods},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {0, nullptr},
};

// A heap type made by each runtime, so that nothing of a finished runtime
// (its type dict's keys, its version tag) is met by the next one. Immutable
// and not instantiable from Python, as the interpreter's own types are.
PyType_Spec function_type_spec = {
    "ostrel.safety.family.safety_function",  // module_full_name + ".safety_function"
    static_cast<int>(sizeof(FunctionObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_type_slots,
};

}  // namespace

constexpr const char function_type_doc[] = "Function of the family safety check.";

// A type made from `spec`. The interpreter's own function can fail without
// an exception when one of its allocations fails (seen on 3.11 and 3.12):
// that failure is reported as what it is.
NewRef type_from_spec(PyType_Spec& spec, PyObject* bases) noexcept {
    PyObject* const type = PyType_FromSpecWithBases(&spec, bases);
    if (type == nullptr && !PyErr_Occurred()) PyErr_NoMemory();
    return NewRef::steal(type);
}

NewRef make_function_type() noexcept {
    Ref type = type_from_spec(function_type_spec, nullptr);
    if (!type) return nullptr;
    const Ref bases = new_single(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    if (!bases) return nullptr;
    const Ref text_type = type_from_spec(type_text_spec, bases.get());
    if (!text_type) return nullptr;
    const Ref doc_text = make_text(function_type_doc, false);
    if (!doc_text) return nullptr;
    Ref doc = new_type_text(text_type.get(), doc_text.get());
    if (!doc) return nullptr;
    Ref module = new_type_text(text_type.get(), runtime.text.module_name);
    if (!module) return nullptr;
    const Ref doc_key = make_text("__doc__", true);
    if (!doc_key) return nullptr;
    const Ref module_key = make_text("__module__", true);
    if (!module_key) return nullptr;
    PyObject* const dict = reinterpret_cast<PyTypeObject*>(type.get())->tp_dict;
    if (PyDict_SetItem(dict, doc_key.get(), doc.get()) < 0 ||
        PyDict_SetItem(dict, module_key.get(), module.get()) < 0)
        return nullptr;
    PyType_Modified(reinterpret_cast<PyTypeObject*>(type.get()));
    replace_field(runtime.function_type_texts[0], doc.take());
    replace_field(runtime.function_type_texts[1], module.take());
    return type.take();
}

NewRef new_annotations(const FunctionFacts& facts) noexcept {
    if (make_introspection_texts() < 0) return nullptr;
    Ref annotations = NewRef::steal(PyDict_New());
    if (!annotations) return nullptr;
    for (int i = 0; i < facts.annotation_count; ++i) {
        const Annotation& entry = facts.annotations[i];
        if (PyDict_SetItem(annotations.get(), runtime.text.*entry.name,
                           runtime.text.*entry.value) < 0)
            return nullptr;
    }
    return annotations.take();
}

NewRef function_code(const FunctionFacts& facts) noexcept {
    PyObject*& kept = runtime.code[index_of(facts)];
    if (kept == nullptr) {
        if (make_introspection_texts() < 0) return nullptr;
        Ref varnames = NewRef::steal(PyTuple_New(facts.local_count));
        if (!varnames) return nullptr;
        for (int i = 0; i < facts.local_count; ++i)
            PyTuple_SET_ITEM(varnames.get(), i, new_reference(runtime.text.*facts.locals[i]).release());
        Ref code = make_function_code(facts.positional_count, facts.keyword_only_count,
                                      varnames.get(), runtime.text.code_file, name_text(facts),
                                      facts.first_line, runtime.empty_bytes, runtime.empty_tuple);
        if (!code) return nullptr;
        if (kept == nullptr) replace_field(kept, code.take());
    }
    return new_reference(kept);
}

NewRef new_function(const FunctionFacts& facts, PyObject* qualname, PyObject* module_name,
                    PyObject* globals, PyObject* kwdefaults, PyObject* module_object) noexcept {
    auto* const type = reinterpret_cast<PyTypeObject*>(runtime.function_type);
    FunctionObject* f = PyObject_GC_New(FunctionObject, type);
    if (f == nullptr) return nullptr;
    f->vectorcall = vectorcall_of(facts);
    f->facts = &facts;
    f->name = nullptr;
    f->qualname = new_reference(qualname).release();
    f->doc = nullptr;
    f->doc_made = false;
    f->module = new_reference(module_name).release();
    f->globals = new_reference(globals).release();
    f->code = nullptr;
    f->defaults = nullptr;
    f->kwdefaults = new_reference(kwdefaults).release();
    f->annotations = nullptr;
    f->annotations_made = false;
    f->annotate = nullptr;
    f->annotate_assigned = false;
    f->dict = nullptr;
    f->weakrefs = nullptr;
    f->module_object = new_reference(module_object).release();
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    return NewRef::steal(reinterpret_cast<PyObject*>(f));
}

}  // namespace ostrel
