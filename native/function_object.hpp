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
    PyObject* module;
    PyObject* globals;
    PyObject* code;
    PyObject* defaults;
    PyObject* kwdefaults;
    PyObject* annotations;
    PyObject* dict;
    PyObject* weakrefs;     // the interpreter's weak-reference list
};

// The function objects' type, made ready on first use and kept for the process,
// also across a finalisation and a new initialisation of the runtime. Returns
// null with an exception set on failure.
PyTypeObject* function_type() noexcept;

// Makes a function object. `kwdefaults` and `annotations` may be null.
NewRef new_function(const FunctionFacts& facts, PyObject* qualname, PyObject* module_name,
                    PyObject* globals, PyObject* code, PyObject* kwdefaults,
                    PyObject* annotations) noexcept;

}  // namespace ostrel
