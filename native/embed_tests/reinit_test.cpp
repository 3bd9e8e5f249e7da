// Embeds the interpreter and imports ostrel.safety.family in several runtimes
// of one process: initialise, import, call, finalise, and again. Each runtime
// must get a fresh module that works as on first use and carries nothing over
// from the runtimes before it.
//
// Usage: reinit_test <python> <packages>, where <python> is the interpreter (a
// venv's is fine) that the embedded runtime takes its paths from, and
// <packages> the folder that holds the package `ostrel`, put first on sys.path
// in every interpreter: the paths that a runtime computes after the first one
// may not include a venv's packages (so with some distributions' site
// modules). Prints "N passed, M failed" and exits non-zero when a check fails
// or a runtime cannot be started.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

// Shared by every snippet: the expected texts and the check helpers. A
// snippet records into `checked` and `failures`, which the harness reads.
constexpr const char prelude[] = R"PY(
import builtins, sys
if sys.path[:1] != [PACKAGES]:
    sys.path.insert(0, PACKAGES)

MODULE_FILE = "install/ostrel/safety/family"
INTERPRETER_CHANGE = ("Interpreter change detected - this module can only be loaded "
                      "into one interpreter per process.")
MISSING = "ostrel safety check: please pass the 'family' argument explicitly."
EMPTY = "ostrel safety check: 'family' may not be empty."
UNSUPPORTED = "ostrel safety check: unsupported family requested: cauchy. Only gamma, poisson allowed."
checked = 0
failures = []

def check(what, got, want):
    global checked
    checked += 1
    if got != want:
        failures.append(f"{what}: got {got!r}, want {want!r}")

def raised(fn, *args, **kwargs):
    try:
        result = fn(*args, **kwargs)
    except BaseException as error:
        return type(error), str(error)
    return "returned", result

def entries(error):
    # (name, globals is the module's namespace) of the entries the module added
    found, tb = [], error.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == MODULE_FILE:
            module = sys.modules.get("ostrel.safety.family")
            found.append((code.co_name, module is not None and tb.tb_frame.f_globals is vars(module)))
        tb = tb.tb_next
    return found
)PY";

// A good import in the main interpreter, then every function and the function
// objects' behaviour; at the end this round's rebinding, which the next
// runtime must not see.
constexpr const char import_and_call[] = R"PY(
import copy, gc, inspect, pickle, weakref
import ostrel.safety.errors as errors
import ostrel.safety.family as family

DEFAULT = ("gaussian", "poisson", "binomial", "xbinomial", "gamma", "nbinomial", "nbinomial2",
           "beta", "betabinomial", "exponential", "exponentialsurv", "gammasurv", "lognormal",
           "lognormalsurv", "logistic", "loglogistic", "loglogisticsurv", "sn", "t", "weibull",
           "weibullsurv")
nfs, nlv, f = family._normalize_family_spec, family._normalize_link_value, family.enforce_allowed_family

# a module of this interpreter, with nothing left from an earlier runtime
check("module table", sys.modules["ostrel.safety.family"] is family, True)
check("__builtins__", family.__builtins__ is builtins, True)
check("SafetyError bound", family.SafetyError is errors.SafetyError, True)
check("globals", [g.__globals__ is vars(family) for g in (nfs, nlv, f)], [True] * 3)
check("public names", sorted(k for k in vars(family) if not k.startswith("__")),
      ["Any", "Dict", "Iterable", "SafetyError", "Tuple",
       "_normalize_family_spec", "_normalize_link_value", "enforce_allowed_family"])
check("function dicts", [g.__dict__ for g in (nfs, nlv, f)], [{}, {}, {}])

# the three functions
check("family spec", nfs([" Poisson ", None, "GAMMA"]), ["poisson", "gamma"])
check("link value", (nlv({"model": "NegLog "}), nlv(None)), ("neglog", None))
check("enforce", f({"family": [" Gaussian", "T"]}), ("gaussian", "t"))
check("enforce allowed", f({"family": "POISSON"}, allowed=["poisson", "binomial"]), ("poisson",))
for what, args, kwargs, message in [
    ("missing", ({},), {}, MISSING),
    ("empty", ({"family": [None]},), {}, EMPTY),
    ("unsupported", ({"family": "Cauchy"},), {"allowed": ["Poisson", "gamma"]}, UNSUPPORTED),
]:
    try:
        f(*args, **kwargs)
    except errors.SafetyError as error:
        check(what, (type(error), str(error), entries(error)),
              (errors.SafetyError, message, [("ostrel.safety.family.enforce_allowed_family", True)]))
    else:
        check(what, "no SafetyError", message)
check("kwargs type", raised(f, None),
      (TypeError, "Argument 'kwargs' has incorrect type (expected dict, got NoneType)"))
check("no argument", raised(nlv), (TypeError, "_normalize_link_value() takes exactly 1 positional argument (0 given)"))
check("unexpected keyword", raised(nlv, model=1),
      (TypeError, "_normalize_link_value() got an unexpected keyword argument 'model'"))

# the function objects' type, made ready in an earlier runtime
T = type(f)
check("type", (T.__module__, T.__name__, T.__mro__, T.__doc__),
      ("ostrel.safety.family", "safety_function", (T, object), "Function of the family safety check."))
check("type checks", (type(nfs) is T, isinstance(nlv, T), issubclass(T, object)), (True, True, True))
check("repr", repr(f), f"<function enforce_allowed_family at {hex(id(f))}>")
check("attributes", (f.__name__, f.__qualname__, f.__module__, f.__doc__, nfs.__doc__),
      ("enforce_allowed_family", "enforce_allowed_family", "ostrel.safety.family",
       "Ensure the caller supplied an explicit family drawn from the allow-list.", None))
check("defaults", (f.__defaults__, f.__kwdefaults__, nlv.__kwdefaults__), (None, {"allowed": DEFAULT}, None))
check("code", (f.__code__.co_varnames, f.__code__.co_filename, nlv.__code__.co_firstlineno),
      (("kwargs", "allowed", "allowed_set", "normalized", "invalid", "a", "fam"), MODULE_FILE, 25))
check("signature", str(inspect.signature(f)),
      f"(kwargs: 'Dict[str, Any]', *, allowed: 'Iterable[str]' = {DEFAULT!r}) -> 'Tuple[str, ...]'")
check("type dict descriptor", T.__dict__["__name__"].__get__(nlv, T), "_normalize_link_value")
check("pickling", [pickle.loads(pickle.dumps(g, protocol)) is g for g in (nfs, f) for protocol in (0, 5)],
      [True] * 4)
check("copying", (copy.copy(f) is f, copy.deepcopy(nlv) is nlv), (True, True))
check("weak reference", weakref.ref(f)() is f, True)

class Holder:
    link = nlv
    def __str__(self):
        return " Bound "

check("method binding", Holder().link(), "bound")
check("class access", Holder.link is nlv, True)
nlv.cycle = [nlv]
gc.collect()
check("gc keeps reachable", nlv.cycle[0] is nlv, True)

# rebinding takes effect in this runtime only
family._normalize_family_spec = lambda family: ["poisson"]
family.SafetyError = LookupError
family.marker = ROUND
f.note = ROUND
check("rebound normaliser", f({"family": "gamma"}), ("poisson",))
check("rebound error", raised(f, {}), (LookupError, MISSING))
)PY";

// A failed import: a stand-in errors module without SafetyError.
constexpr const char failed_import[] = R"PY(
import types
sys.modules["ostrel.safety.errors"] = types.ModuleType("ostrel.safety.errors")
try:
    import ostrel.safety.family
except ImportError as error:
    check("failed import", (type(error), str(error), [name for name, _ in entries(error)]),
          (ImportError, "cannot import name SafetyError", ["init ostrel.safety.family"]))
else:
    check("failed import", "imported", "ImportError")
check("module table after failure", "ostrel.safety.family" in sys.modules, False)
)PY";

// Run in a sub-interpreter: the text of the import's outcome goes to `result`.
constexpr const char import_in_sub[] = R"PY(
try:
    import builtins, ostrel.safety.family as family
except ImportError as error:
    result = f"ImportError: {error}"
else:
    result = repr((family.enforce_allowed_family({"family": " T"}), family.__builtins__ is builtins))
)PY";

// The main interpreter, after a sub-interpreter loaded the module first.
constexpr const char main_after_sub[] = R"PY(
import importlib
check("main after sub-interpreter", raised(importlib.import_module, "ostrel.safety.family"),
      (ImportError, INTERPRETER_CHANGE))
)PY";

// Imported again in the same runtime, after a sub-interpreter has ended: the
// same module, which has kept this round's rebinding.
constexpr const char import_again[] = R"PY(
import ostrel.safety.family as family
del sys.modules["ostrel.safety.family"]
import ostrel.safety.family as again
check("same module after a sub-interpreter", again is family, True)
check("kept rebinding", again.marker, ROUND)
)PY";

enum class Plan {
    failed_import,
    import,
    import_then_sub,
    sub_then_main,
    import_then_empty_interpreter_dict,
};

constexpr const char* plan_names[] = {
    "failed import", "import", "import, then sub-interpreter", "sub-interpreter, then main",
    "import, then the interpreter's dict emptied"};

// What other code may do to the main interpreter's dict (an extension
// clearing its per-interpreter data): the next runtime must still load the
// module afresh.
void empty_interpreter_dict() {
    PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Main());  // borrowed
    if (dict != nullptr) PyDict_Clear(dict);
    PyErr_Clear();
}

int passed = 0;
int failed = 0;

void record(int round, bool ok, const std::string& what) {
    if (ok) {
        ++passed;
        return;
    }
    ++failed;
    std::printf("round %d: %s\n", round, what.c_str());
}

// The memory allocator that PYTHONMALLOC names, if any.
PyMemAllocatorName allocator_from_environment() {
    const char* name = std::getenv("PYTHONMALLOC");
    if (name == nullptr) return PYMEM_ALLOCATOR_NOT_SET;
    const std::string text = name;
    if (text == "malloc") return PYMEM_ALLOCATOR_MALLOC;
    if (text == "malloc_debug") return PYMEM_ALLOCATOR_MALLOC_DEBUG;
    if (text == "debug") return PYMEM_ALLOCATOR_DEBUG;
    return PYMEM_ALLOCATOR_NOT_SET;
}

// Each runtime is isolated from the environment, except that PYTHONMALLOC
// still picks the allocator (PYTHONMALLOC=malloc for memory checkers).
bool start_runtime(const char* program) {
    PyPreConfig preconfig;
    PyPreConfig_InitIsolatedConfig(&preconfig);
    preconfig.allocator = allocator_from_environment();
    PyStatus status = Py_PreInitialize(&preconfig);
    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    if (!PyStatus_Exception(status))
        status = PyConfig_SetBytesString(&config, &config.program_name, program);
    if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) {
        std::printf("cannot initialise: %s\n", status.err_msg != nullptr ? status.err_msg : "?");
        return false;
    }
    return true;
}

// Runs the prelude and `snippets` in one new namespace, in this thread's
// interpreter, and returns the namespace (null if it cannot be made). An
// exception that escapes a snippet is printed and ends the run early; then
// `completed` is false.
const char* packages_folder = nullptr;

PyObject* run_snippets(int round, std::initializer_list<const char*> snippets, bool& completed) {
    completed = false;
    PyObject* globals = PyDict_New();
    if (globals == nullptr) return nullptr;
    PyObject* round_number = PyLong_FromLong(round);
    PyObject* packages = PyUnicode_DecodeFSDefault(packages_folder);
    if (round_number == nullptr || packages == nullptr ||
        PyDict_SetItemString(globals, "ROUND", round_number) < 0 ||
        PyDict_SetItemString(globals, "PACKAGES", packages) < 0 ||
        PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()) < 0) {
        Py_XDECREF(round_number);
        Py_XDECREF(packages);
        Py_DECREF(globals);
        return nullptr;
    }
    Py_DECREF(round_number);
    Py_DECREF(packages);
    std::vector<const char*> all = {prelude};
    all.insert(all.end(), snippets);
    for (const char* code : all) {
        PyObject* result = PyRun_String(code, Py_file_input, globals, globals);
        if (result == nullptr) {
            PyErr_Print();
            return globals;
        }
        Py_DECREF(result);
    }
    completed = true;
    return globals;
}

// Counts the snippets' checks; an exception that escaped counts as one more failure.
void tally(int round, std::initializer_list<const char*> snippets) {
    bool completed = false;
    PyObject* globals = run_snippets(round, snippets, completed);
    PyObject* checked = globals != nullptr ? PyDict_GetItemString(globals, "checked") : nullptr;
    PyObject* failures = globals != nullptr ? PyDict_GetItemString(globals, "failures") : nullptr;
    if (checked != nullptr && failures != nullptr) {
        const Py_ssize_t failure_count = PyList_GET_SIZE(failures);
        passed += static_cast<int>(PyLong_AsLong(checked) - failure_count);
        for (Py_ssize_t i = 0; i < failure_count; ++i)
            record(round, false, PyUnicode_AsUTF8(PyList_GET_ITEM(failures, i)));
    }
    if (!completed) record(round, false, "a snippet raised (traceback on stderr)");
    Py_XDECREF(globals);
    PyErr_Clear();
}

// Runs `code` in a new sub-interpreter and returns the text it left in `result`.
std::string in_sub_interpreter(int round, const char* code) {
    PyThreadState* main_thread = PyThreadState_Get();
    PyThreadState* sub = Py_NewInterpreter();
    if (sub == nullptr) {
        PyThreadState_Swap(main_thread);
        return "<no sub-interpreter>";
    }
    std::string text = "<no result>";
    bool completed = false;
    PyObject* globals = run_snippets(round, {code}, completed);
    if (globals != nullptr) {
        PyObject* result = PyDict_GetItemString(globals, "result");
        const char* utf8 = result != nullptr ? PyUnicode_AsUTF8(result) : nullptr;
        if (utf8 != nullptr) text = utf8;
        Py_DECREF(globals);
    }
    PyErr_Clear();
    Py_EndInterpreter(sub);
    PyThreadState_Swap(main_thread);
    return text;
}

void do_nothing() {}

// Takes every free slot of the runtime's table of exit functions: loading
// must not need one.
void fill_exit_functions() {
    while (Py_AtExit(do_nothing) == 0) {
    }
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

void expect_sub_interpreter(int round, const char* what, const std::string& want) {
    const std::string got = in_sub_interpreter(round, import_in_sub);
    record(round, got == want, std::string(what) + ": got " + quoted(got) + ", want " + quoted(want));
}

// The module of record must be a new object in every runtime. Addresses are
// only compared, never followed: the old objects belong to dead interpreters.
void expect_fresh_module(int round, std::vector<std::uintptr_t>& seen) {
    PyObject* module = PyImport_AddModule("ostrel.safety.family");  // borrowed
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(module);
    bool fresh = module != nullptr;
    for (std::uintptr_t earlier : seen) fresh = fresh && earlier != address;
    record(round, fresh, "the module object is one of an earlier runtime");
    seen.push_back(address);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <python> <packages>\n", argv[0]);
        return 2;
    }
    packages_folder = argv[2];
    const Plan plans[] = {Plan::failed_import,
                          Plan::import,
                          Plan::import_then_sub,
                          Plan::sub_then_main,
                          Plan::import_then_empty_interpreter_dict,
                          Plan::import,
                          Plan::import_then_empty_interpreter_dict,
                          Plan::sub_then_main,
                          Plan::import};
    const std::string interpreter_change =
        "ImportError: Interpreter change detected - this module can only be loaded into one "
        "interpreter per process.";
    std::vector<std::uintptr_t> modules_seen;
    int round = 0;
    for (Plan plan : plans) {
        ++round;
        if (!start_runtime(argv[1])) return 2;
        fill_exit_functions();
        std::printf("round %d: %s\n", round, plan_names[static_cast<int>(plan)]);
        switch (plan) {
            case Plan::failed_import:
                tally(round, {failed_import});
                break;
            case Plan::import:
                tally(round, {import_and_call});
                expect_fresh_module(round, modules_seen);
                break;
            case Plan::import_then_sub:
                tally(round, {import_and_call});
                expect_fresh_module(round, modules_seen);
                expect_sub_interpreter(round, "sub-interpreter after main", interpreter_change);
                tally(round, {import_again});
                break;
            case Plan::sub_then_main:
                expect_sub_interpreter(round, "sub-interpreter first", "(('t',), True)");
                tally(round, {main_after_sub});
                break;
            case Plan::import_then_empty_interpreter_dict:
                tally(round, {import_and_call});
                expect_fresh_module(round, modules_seen);
                empty_interpreter_dict();
                break;
        }
        std::fflush(stdout);
        if (Py_FinalizeEx() < 0) record(round, false, "Py_FinalizeEx failed");
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
