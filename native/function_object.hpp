// The type of the module's function objects.
#pragma once

#include "function_facts.hpp"

namespace ostrel {

// Each object field but `weakrefs` owns a strong reference, or is null.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionFacts* facts;
    PyObject* name;         // made on first read of __name__
    PyObject* qualname;
    PyObject* doc;          // made on first read of __doc__
    bool doc_made;
    bool annotations_made;  // false until __annotations__ is first read or assigned
    PyObject* module;
    PyObject* globals;
    PyObject* code;         // made on first read of __code__ (function_code)
    PyObject* defaults;
    PyObject* kwdefaults;
    PyObject* annotations;  // made on first read: those of `facts`, unless assigned before
    PyObject* annotate;     // __annotate__ from 3.14: made on first read, or as assigned
    bool annotate_assigned;
    PyObject* dict;
    PyObject* weakrefs;     // the interpreter's weak-reference list
    // The module, held so that the runtime state it owns outlives every
    // function object (the module's free function releases that state).
    PyObject* module_object;
};

// Whether `object` is one of the module's function objects.
inline bool is_function_object(PyObject* object) noexcept {
    return reinterpret_cast<PyObject*>(Py_TYPE(object)) == runtime.function_type;
}

// A new function objects' type, for the runtime state of the running
// runtime. Returns null with an exception set on failure.
NewRef make_function_type() noexcept;

// A new dict of the annotations in `facts`, in order (their texts made on
// first use).
NewRef new_annotations(const FunctionFacts& facts) noexcept;

// The code object of the function of `facts`, made on first use and kept in
// the runtime state: it describes the function's parameters and locals for
// introspection, holds no bytecode and is never executed.
NewRef function_code(const FunctionFacts& facts) noexcept;

// Makes a function object of the type in the runtime state. `kwdefaults` may
// be null; the object holds `module_object`.
NewRef new_function(const FunctionFacts& facts, PyObject* qualname, PyObject* module_name,
                    PyObject* globals, PyObject* kwdefaults, PyObject* module_object) noexcept;

}  // namespace ostrel
