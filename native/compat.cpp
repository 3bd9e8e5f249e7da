#include "compat.hpp"

#if PY_VERSION_HEX >= 0x030C0000

namespace ostrel {

namespace {

// Runs before every change of a watched namespace (and when it is copied
// into or deallocated). Must not fail.
int on_namespace_event(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) noexcept {
    ++runtime.namespace_changes.count;
    return 0;
}

}  // namespace

int watch_namespace(PyObject* ns) noexcept {
    NamespaceChanges& changes = runtime.namespace_changes;
    if (changes.watcher < 0) {
        changes.watcher = PyDict_AddWatcher(on_namespace_event);
        if (changes.watcher < 0) {
            // Every watcher slot of the interpreter is taken: search each time.
            PyErr_Clear();
            changes.watched = false;
            return 0;
        }
    }
    if (PyDict_Watch(changes.watcher, ns) < 0) return -1;
    ++changes.count;
    changes.watched = true;
    return 0;
}

}  // namespace ostrel

#endif
