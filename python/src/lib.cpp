// The extension module `_native`: multi-phase initialisation over the stable ABI.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace zv_py {
namespace {

constexpr const char* k_version = "0.4.0";
constexpr long long k_expiry_warning_secs = 1209600;
constexpr const char* k_native_error_doc = "A zemlar-vault failure: args are (kind, code, message).";

// Created once per process, on first module execution, and kept until exit.
PyObject* g_native_error = nullptr;

PyObject* native_error_type() {
    if (g_native_error == nullptr) {
        g_native_error = PyErr_NewExceptionWithDoc("_native.NativeError", k_native_error_doc,
                                                   PyExc_Exception, nullptr);
    }
    return g_native_error;
}

// Adds one attribute; steals `value`.
bool add(PyObject* module, const char* name, PyObject* value) {
    if (value == nullptr) return false;
    int rc = PyModule_AddObjectRef(module, name, value);
    Py_DECREF(value);
    return rc == 0;
}

// The module body: attributes in their fixed order; the first failure stops it.
int native(PyObject* module) {
    if (!add(module, "__version__", PyUnicode_FromString(k_version))) return -1;
    if (!add(module, "EXPIRY_WARNING_SECS", PyLong_FromLongLong(k_expiry_warning_secs))) return -1;
    PyObject* err = native_error_type();
    if (err == nullptr) return -1;
    Py_INCREF(err);
    if (!add(module, "NativeError", err)) return -1;
    return 0;
}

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

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__native(void) {
    return PyModuleDef_Init(&zv_py::g_module);
}
