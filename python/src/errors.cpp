// NativeError, the fatal failure type, and the one way a library error reaches Python.
#include "error_args.hpp"
#include "native.hpp"

namespace zv_py {

namespace {

constexpr const char* k_native_error_doc = "A zemlar-vault failure: args are (kind, code, message).";
constexpr const char* k_fatal_error_doc = "A failure the process cannot recover from; not a NativeError.";

// Each pointer keeps one reference once its type is made. A creation that fails leaves it null, so
// the next request tries again.
PyObject* g_native_error = nullptr;
PyObject* g_fatal_error = nullptr;

}  // namespace

PyObject* text(std::string_view utf8) {
    return PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "replace");
}

PyObject* fatal_error_type() {
    if (g_fatal_error == nullptr)
        g_fatal_error =
            PyErr_NewExceptionWithDoc("_native.FatalError", k_fatal_error_doc, PyExc_BaseException, nullptr);
    return g_fatal_error;
}

// Hands out a borrowed pointer: a caller that gives the type away, as the module body does, takes
// a reference of its own first.
PyObject* native_error_type() {
    if (g_native_error == nullptr)
        g_native_error = PyErr_NewExceptionWithDoc("_native.NativeError", k_native_error_doc, PyExc_Exception, nullptr);
    return g_native_error;
}

PyObject* native_error(std::string_view kind, std::string_view code, std::string_view message) {
    PyObject* type = native_error_type();
    if (type == nullptr) return nullptr;
    PyObject* k = text(kind);
    PyObject* c = text(code);
    PyObject* m = text(message);
    PyObject* instance = nullptr;
    // The final null ends the argument list. The instance holds its own references to the three
    // texts, so they are released whether or not it was built.
    if (k != nullptr && c != nullptr && m != nullptr) instance = PyObject_CallFunctionObjArgs(type, k, c, m, nullptr);
    Py_XDECREF(k);
    Py_XDECREF(c);
    Py_XDECREF(m);
    return instance;
}

void raise(zv::error::Error error) {
    const auto args = error_args(error);
    PyObject* instance = native_error(args[0], args[1], args[2]);
    if (instance == nullptr) return;  // the failure to build it is the pending exception
    // PyErr_SetObject takes its own reference, so the one that native_error returned is still ours
    // to drop.
    PyErr_SetObject(native_error_type(), instance);
    Py_DECREF(instance);
}

void raise_fatal(std::string_view message) {
    PyObject* type = fatal_error_type();
    if (type == nullptr) return;
    PyObject* m = text(message);
    if (m == nullptr) return;
    // The value is a plain str, which Python turns into the exception's single argument, unlike
    // the three of NativeError.
    PyErr_SetObject(type, m);
    Py_DECREF(m);
}

}  // namespace zv_py
