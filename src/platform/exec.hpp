#pragma once
// Replacing the current process with another program.
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "crypto/secret.hpp"

namespace zv::platform::exec {

// Runs `argv[0]` (searched on PATH when it holds no "/") in place of this process, with this
// process's environment and `vars` set over it. Every signal disposition goes back to its default
// and the signal mask is emptied first. Returns only on failure, with the system's error.
std::error_code replace(const std::vector<std::string>& argv,
                        const std::vector<std::pair<std::string, crypto::Secret>>& vars);

}  // namespace zv::platform::exec
