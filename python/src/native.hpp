#pragma once
// What the binding's parts share: the exception types and the raising of library errors.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>

#include "error/error.hpp"

namespace zv_py {

// NativeError, made on the first module execution and kept for the life of the process; null
// before that or when Python refused to make it.
PyObject* native_error_type();
// The type of fatal failures, derived from BaseException; never a NativeError.
PyObject* fatal_error_type();

// A NativeError with exactly these three arguments (a new reference, or null with an exception set).
PyObject* native_error(std::string_view kind, std::string_view code, std::string_view message);
// Sets the NativeError of `error` as the pending exception; the library error is dropped.
void raise(zv::error::Error error);
// Sets a fatal failure as the pending exception.
void raise_fatal(std::string_view message);

// A str from UTF-8 text; bytes that are not UTF-8 are replaced rather than refused.
PyObject* text(std::string_view utf8);

}  // namespace zv_py
