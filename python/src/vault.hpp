#pragma once
// The `Vault` class: one vault opened with a token.
#include "native.hpp"

namespace zv_py {

// A new `Vault` type object (a new reference), or null with Python's error set.
PyObject* vault_type();

}  // namespace zv_py
