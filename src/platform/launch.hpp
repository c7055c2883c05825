#pragma once
// Starting helper programs: a detached one whose outcome nobody waits for (the browser), and
// short-lived tools fed on standard input or read from standard output (the clipboard).
#include <expected>
#include <string>
#include <system_error>
#include <vector>

#include "crypto/secret.hpp"

namespace zv::platform::launch {

// Starts `argv[0]` (searched on PATH when it holds no "/") with every standard stream on the null
// device and does not wait for it; a background reaper collects its status. Fails only when the
// program cannot be started.
std::error_code spawn_detached(const std::vector<std::string>& argv);

// The program that opens a link in the user's browser.
inline constexpr const char* k_opener = "xdg-open";

// Why a tool run failed, by the step that failed.
struct RunFault {
    enum class Step { start, write, wait, status } step;
    std::error_code error;  // none for `status`
};

// Runs the tool with `input` on its standard input (then closed), standard output and standard
// error on the null device, and waits for it; a non-zero exit or a signal is the `status` fault.
[[nodiscard]] std::expected<void, RunFault> run_with_input(const std::vector<std::string>& argv, crypto::ByteView input);

// Runs the tool with standard input and standard error on the null device, waits for it and
// returns what it wrote to standard output, in a buffer that wipes itself.
[[nodiscard]] std::expected<crypto::Secret, RunFault> run_capture(const std::vector<std::string>& argv);

}  // namespace zv::platform::launch
