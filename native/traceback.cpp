#include "traceback.hpp"

#include "ref.hpp"
#include "state.hpp"

#include <frameobject.h>

namespace ostrel {

[[gnu::cold]] void add_traceback_entry(const char* function_name, int line) noexcept {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);

    Ref code = Ref::steal(reinterpret_cast<PyObject*>(
        PyCode_NewEmpty(code_file_name, function_name, line)));
    Ref frame;
    if (code && state.namespace_dict != nullptr) {
        frame = Ref::steal(reinterpret_cast<PyObject*>(
            PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()),
                        state.namespace_dict, nullptr)));
    }
    // Failing to build the entry must not replace the exception it describes.
    PyErr_Restore(type, value, traceback);
    if (!frame) return;
    reinterpret_cast<PyFrameObject*>(frame.get())->f_lineno = line;
    PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

}  // namespace ostrel
