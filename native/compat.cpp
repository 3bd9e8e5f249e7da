#include "compat.hpp"

#if PY_VERSION_HEX >= 0x030C0000

namespace ostrel {

NamespaceChanges namespace_changes;

namespace {

// The watcher of the current runtime's interpreter, or -1.
int namespace_watcher = -1;

// Runs before every change of a watched namespace (and when it is copied
// into or deallocated). Must not fail.
int on_namespace_event(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) noexcept {
    ++namespace_changes.count;
    return 0;
}

}  // namespace

int watch_namespace(PyObject* ns) noexcept {
    if (namespace_watcher < 0) {
        namespace_watcher = PyDict_AddWatcher(on_namespace_event);
        if (namespace_watcher < 0) {
            // Every watcher slot of the interpreter is taken: search each time.
            PyErr_Clear();
            namespace_changes.watched = false;
            return 0;
        }
    }
    if (PyDict_Watch(namespace_watcher, ns) < 0) return -1;
    ++namespace_changes.count;
    namespace_changes.watched = true;
    return 0;
}

void forget_namespace_watch() noexcept {
    namespace_watcher = -1;
    namespace_changes.watched = false;
    ++namespace_changes.count;
}

}  // namespace ostrel

#endif
