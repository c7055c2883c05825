// The extension module `_native`: multi-phase initialisation over the stable ABI.
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "home/brand.hpp"
#include "cli/entry.hpp"
#include "ui/command.hpp"
#include "json/reader.hpp"
#include "native.hpp"
#include "vault.hpp"
#include "vault/handle.hpp"
#include "vectors/vectors.hpp"
#include "zv_version.hpp"

namespace zv_py {
namespace {

constexpr const char* k_version = ZV_VERSION;

// Adds one attribute; steals `value`.
bool add(PyObject* module, const char* name, PyObject* value) {
    // A null value means its constructor already set an exception, so callers can nest the
    // constructor in the call and test one result.
    if (value == nullptr) return false;
    int rc = PyModule_AddObjectRef(module, name, value);
    // PyModule_AddObjectRef takes its own reference on success and none on failure, so ours is
    // dropped in both cases.
    Py_DECREF(value);
    return rc == 0;
}

// A str argument as UTF-8; null with Python's error set otherwise (a lone surrogate included).
const char* utf8_of(PyObject* value, Py_ssize_t& size) { return PyUnicode_AsUTF8AndSize(value, &size); }

// `args` as texts: a sequence of str, and not a str itself.
bool argument_list(PyObject* args, std::vector<std::string>& out) {
    // A str is itself a sequence of str: without the first test, "zv" would be taken as the two
    // arguments "z" and "v".
    if (PyUnicode_Check(args) || !PySequence_Check(args)) {
        PyObject* type_name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(args)), "__name__");
        if (type_name == nullptr) return false;
        PyErr_Format(PyExc_TypeError, "run_cli() argument 'args' must be a sequence of str, not %U", type_name);
        Py_DECREF(type_name);
        return false;
    }
    const Py_ssize_t n = PySequence_Size(args);
    if (n < 0) return false;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PySequence_GetItem(args, i);
        if (item == nullptr) return false;
        if (!PyUnicode_Check(item)) {
            Py_DECREF(item);
            PyErr_Format(PyExc_TypeError,
                         "run_cli() argument 'args' must be a sequence of str; item %zd is not a str", i);
            return false;
        }
        Py_ssize_t size = 0;
        const char* data = utf8_of(item, size);
        // `data` points into the item's own UTF-8 buffer, so the text is copied out before the
        // item is released. The explicit size keeps embedded null characters.
        if (data != nullptr) out.emplace_back(data, static_cast<std::size_t>(size));
        Py_DECREF(item);
        if (data == nullptr) return false;
    }
    return true;
}

PyObject* run_cli(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"args", nullptr};
    PyObject* arg_list = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:run_cli", const_cast<char**>(keywords), &arg_list))
        return nullptr;
    // The arguments are copied into C++ strings while the interpreter lock is held, because the
    // command runs without it and may touch no Python object.
    std::vector<std::string> argv;
    if (!argument_list(arg_list, argv)) return nullptr;

    int status = 1;
    // Doubles as the failure flag: it stays empty when the command returns normally, whatever its
    // exit status. A nonzero status is therefore an ordinary return value, not an exception.
    std::string fatal;
    Py_BEGIN_ALLOW_THREADS
    try {
        // The exception has to be caught before the lock is taken back: leaving this block by a
        // throw would skip the reacquisition and return to Python without the lock. Raising waits
        // until after it for the same reason.
        status = zv::cli::run_with(argv, zv::home::k_brand, &zv::ui::run_cli);
    } catch (const std::exception& e) {
        fatal = e.what();
        // An exception with an empty text would otherwise look like success and return the initial
        // status 1.
        if (fatal.empty()) fatal = "the command failed unexpectedly";
    }
    Py_END_ALLOW_THREADS
    if (!fatal.empty()) {
        raise_fatal(fatal);
        return nullptr;
    }
    return PyLong_FromLong(status);
}

PyObject* vectors_run(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"construct", "case", nullptr};
    PyObject* construct = nullptr;
    PyObject* case_text = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "UU:_vectors_run", const_cast<char**>(keywords), &construct,
                                     &case_text))
        return nullptr;
    Py_ssize_t construct_size = 0, case_size = 0;
    // Both pointers borrow from the str objects, which the caller's arguments keep alive. No copy
    // is needed because this function holds the interpreter lock throughout.
    const char* construct_data = utf8_of(construct, construct_size);
    if (construct_data == nullptr) return nullptr;
    const char* case_data = utf8_of(case_text, case_size);
    if (case_data == nullptr) return nullptr;

    try {
        // An integer past 64 bits reaches the input reader, which answers with its runner error.
        auto value = zv::json::parse_keeping_wide_integers(
            std::string_view(case_data, static_cast<std::size_t>(case_size)));
        // Text that does not parse is the caller's mistake and becomes ValueError with the
        // reader's message; an exception thrown by the run becomes MemoryError or the fatal type.
        if (!value) {
            PyObject* message = text(value.error().message);
            if (message != nullptr) {
                PyErr_SetObject(PyExc_ValueError, message);
                Py_DECREF(message);
            }
            return nullptr;
        }
        const auto answer = zv::vectors::run(
            std::string_view(construct_data, static_cast<std::size_t>(construct_size)), *value);
        return text(zv::vectors::to_text(answer));
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::exception& e) {
        raise_fatal(e.what());
        return nullptr;
    }
}

// METH_KEYWORDS makes Python call these with three arguments, so the cast through a plain function
// pointer only fits them to the table's type. The null row ends the table.
PyMethodDef g_functions[] = {
    {"run_cli", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(run_cli)),
     METH_VARARGS | METH_KEYWORDS,
     "run_cli(args)\n--\n\n"
     "Run the `zv` command with `args` (the first is the program name);\n"
     "returns its exit status."},
    {"_vectors_run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(vectors_run)),
     METH_VARARGS | METH_KEYWORDS,
     "_vectors_run(construct, case)\n--\n\n"
     "Private and unsupported. Runs one protocol test-vector case of the named\n"
     "construct with this module's own code and returns what it observed as JSON.\n"
     "It is pure: no key is held, and nothing is read or written."},
    {nullptr, nullptr, 0, nullptr},
};

// The module body: attributes in their fixed order; the first failure stops it.
int native(PyObject* module) {
    if (!add(module, "__version__", PyUnicode_FromString(k_version))) return -1;
    if (!add(module, "EXPIRY_WARNING_SECS", PyLong_FromLongLong(zv::vault::k_expiry_warning_secs))) return -1;
    // The fatal type comes before NativeError because raise_fatal below needs it to report that
    // NativeError could not be made. It is not added as a module attribute.
    if (fatal_error_type() == nullptr) return -1;
    PyObject* err = native_error_type();
    if (err == nullptr) {
        // The original exception is cleared so that the import ends with the fatal failure
        // instead.
        PyErr_Clear();
        raise_fatal("could not create the NativeError type");
        return -1;
    }
    // native_error_type lends its reference and add() consumes one, so an extra one is taken here.
    // vault_type already returns a new reference and needs none.
    Py_INCREF(err);
    if (!add(module, "NativeError", err)) return -1;
    if (!add(module, "Vault", vault_type())) return -1;
    if (PyModule_AddFunctions(module, g_functions) != 0) return -1;
    return 0;
}

// Python runs this once for each module object it creates from the definition. A second execution
// reuses the types held in the process-wide pointers.
int exec_slot(PyObject* module) {
    if (!PyModule_Check(module)) {
        PyErr_SetString(PyExc_TypeError, "module execution was not handed a module");
        return -1;
    }
    return native(module);
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_slot)},
    {0, nullptr},
};

// The 0 is the size of per-module state: none is needed, since the types live in static pointers.
// Multi-phase initialisation requires it not to be negative.
PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "_native",
    "",
    0,
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace zv_py

// Returns the definition, not a module: the import system creates the module from it and then runs
// exec_slot.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__native(void) {
    return PyModuleDef_Init(&zv_py::g_module);
}
