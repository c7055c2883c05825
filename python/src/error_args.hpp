#pragma once
// What a library error becomes in Python: the arguments (kind, code, message) of NativeError.
// Kept free of Python so that it can be checked on its own.
#include <array>
#include <string>

#include "error/error.hpp"

namespace zv_py {

inline std::array<std::string, 3> error_args(const zv::error::Error& error) {
    return {std::string(zv::error::word(error.kind())), error.code(), error.message()};
}

}  // namespace zv_py
