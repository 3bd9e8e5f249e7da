/*
 * Gives the module's functions a Python type of their own that answers attribute reads and writes
 * much as a Python function does. new_function() gets the type from function_type(), which fills
 * it and makes it ready on first use, then fills a FunctionObject and hands it to the garbage
 * collector. Reads go through the getset table to getters that return new references; the name,
 * the doc string and an empty annotations dict are made when first asked for. Setters check the
 * value where a type is required, then swap the field with replace_field(). Traverse, clear and
 * new_function() must agree on the owned fields, so a new one has to be added to all three.
 */
#include "function_object.hpp"

#include "call_binding.hpp"

#include <cstddef>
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
    // A failure to make the string leaves the field null, so the next read tries again. The same
    // path makes the name anew after function_clear() has emptied the field.
    if (f->name == nullptr) {
        f->name = PyUnicode_InternFromString(f->facts->name);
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
    // The flag, not the pointer, tells whether the text was made: after function_clear() the field
    // is null but a flag already set stays set, and a read then gives None instead of making the
    // text again.
    if (!f->doc_made) {
        Ref doc = f->facts->doc != nullptr ? NewRef::steal(PyUnicode_FromString(f->facts->doc))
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
    // There is no type check here, so any object is accepted. Deletion empties the field, and a
    // later read gives None.
    replace_field(as_function(self)->module, new_reference(value));
    return 0;
}

// --- __annotations__ --------------------------------------------------------

PyObject* get_annotations(PyObject* self, void*) noexcept {
    FunctionObject* f = as_function(self);
    // The new dict is kept in the object, so an entry the caller adds to it is still there on the
    // next read.
    if (f->annotations == nullptr) {
        f->annotations = PyDict_New();
        if (f->annotations == nullptr) return nullptr;
    }
    return new_reference(f->annotations).release();
}

int set_annotations(PyObject* self, PyObject* value, void*) noexcept {
    // None and deletion both empty the field, and the next read then gives a new empty dict, not
    // None.
    if (value == Py_None) value = nullptr;
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    replace_field(as_function(self)->annotations, new_reference(value));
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

PyObject* get_code(PyObject* self, void*) noexcept { return or_none(as_function(self)->code); }
PyObject* get_globals(PyObject* self, void*) noexcept { return or_none(as_function(self)->globals); }
// None is also what a Python function without free variables reports.
PyObject* get_closure(PyObject*, void*) noexcept { return new_reference(Py_None).release(); }
PyObject* get_is_coroutine(PyObject*, void*) noexcept { return new_reference(Py_False).release(); }

// An entry without a setter is read-only, and the interpreter answers an assignment with
// AttributeError. The func_ names share the getters and setters of their double-underscore twins,
// so both spellings see one field. The generic functions for __dict__ find the dict through
// tp_dictoffset.
PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"func_name", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"func_doc", get_doc, set_doc, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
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
    // Cycles are the normal case: the module's namespace holds the function, and the function
    // holds that namespace as its globals. `facts` is no Python object and `weakrefs` is not
    // owned, so neither is visited.
    FunctionObject* f = as_function(self);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->doc);
    Py_VISIT(f->module);
    Py_VISIT(f->globals);
    Py_VISIT(f->code);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->dict);
    return 0;
}

int function_clear(PyObject* self) noexcept {
    // Py_CLEAR nulls a field before it drops the reference, so code run by a finalizer finds null
    // there and not a dying object. The getters accept null fields for the same reason.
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
    Py_CLEAR(f->dict);
    return 0;
}

void function_dealloc(PyObject* self) noexcept {
    // Untracking comes first, so that a collection started by the releases below cannot visit a
    // half-cleared object.
    PyObject_GC_UnTrack(self);
    // Weak-reference callbacks can run code, so they are dealt with before the fields go.
    if (as_function(self)->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    function_clear(self);
    PyObject_GC_Del(self);
}

// Static, like the interpreter's own types, and like them made ready only
// once: after the runtime is finalised and initialised again, its dict and MRO
// still hold the objects made by the first interpreter. The type keeps them
// alive, their types are static too and the hash secret is kept for the
// process, so lookups in the next runtime find them as before.
PyTypeObject function_type_object{};

}  // namespace

PyTypeObject* function_type() noexcept {
    PyTypeObject* type = &function_type_object;
    // PyType_Ready() sets this flag. Later calls stop here and do not write over a type that
    // objects already use.
    if (type->tp_flags & Py_TPFLAGS_READY) return type;
    Py_SET_REFCNT(type, 1);  // static storage: never freed
    type->tp_name = "ostrel.safety.family.safety_function";  // module_full_name + ".safety_function"
    type->tp_doc = "Function of the family safety check.";
    type->tp_basicsize = sizeof(FunctionObject);
    type->tp_dealloc = function_dealloc;
    // The interpreter reads the call pointer from each object at this offset, so new_function()
    // must set it.
    type->tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    type->tp_repr = function_repr;
    type->tp_call = function_call;
    type->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL;
    type->tp_traverse = function_traverse;
    type->tp_clear = function_clear;
    // A non-zero offset is what makes the objects weakly referenceable, and it is how
    // PyObject_ClearWeakRefs() finds the list.
    type->tp_weaklistoffset = offsetof(FunctionObject, weakrefs);
    type->tp_methods = function_methods;
    type->tp_getset = function_getset;
    type->tp_descr_get = function_descr_get;
    type->tp_dictoffset = offsetof(FunctionObject, dict);
    if (PyType_Ready(type) < 0) return nullptr;
    return type;
}

NewRef new_function(const FunctionFacts& facts, PyObject* qualname, PyObject* module_name,
                    PyObject* globals, PyObject* code, PyObject* kwdefaults,
                    PyObject* annotations) noexcept {
    PyTypeObject* type = function_type();
    if (type == nullptr) return nullptr;
    // Only the object header is set up by this call. The remaining fields are raw memory until
    // assigned, so none may be left out below.
    FunctionObject* f = PyObject_GC_New(FunctionObject, type);
    if (f == nullptr) return nullptr;
    f->vectorcall = function_vectorcall;
    // The facts are kept by address, so they must outlive the object, as the entries of the
    // constant function_table do.
    f->facts = &facts;
    f->name = nullptr;
    f->qualname = new_reference(qualname).release();
    f->doc = nullptr;
    f->doc_made = false;
    f->module = new_reference(module_name).release();
    f->globals = new_reference(globals).release();
    f->code = new_reference(code).release();
    f->defaults = nullptr;
    f->kwdefaults = new_reference(kwdefaults).release();
    f->annotations = new_reference(annotations).release();
    f->dict = nullptr;
    f->weakrefs = nullptr;
    // From here on a collection may call function_traverse(), which is why tracking waits until
    // the fields are filled.
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    return NewRef::steal(reinterpret_cast<PyObject*>(f));
}

}  // namespace ostrel
