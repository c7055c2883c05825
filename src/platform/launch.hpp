#pragma once
// Starting helper programs: a detached one whose outcome nobody waits for (the browser), and
// short-lived tools fed on standard input or read from standard output (the clipboard).
#include <atomic>
#include <chrono>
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
    enum class Step { start, write, wait, status, deadline } step;
    std::error_code error;  // none for `status` and `deadline`
};

// What a tool run shows while it lasts, for a signal handler that must end it: the tool's process
// id (also its process group's: each tool runs in a group of its own, so that ending it ends what
// it started), 0 when none runs; and whether its whole input was given.
struct Watch {
    std::atomic<int> pid{0};
    std::atomic<bool> fed{false};
};

// How long a tool may take, from its start until its output is read and it has ended; past it the
// tool's group is killed and reaped.
struct Bound {
    std::chrono::milliseconds limit{2000};
    Watch* watch = nullptr;
};

// Runs the tool with `input` on its standard input (then closed), standard output and standard
// error on the null device, and waits for it; a non-zero exit or a signal is the `status` fault.
[[nodiscard]] std::expected<void, RunFault> run_with_input(const std::vector<std::string>& argv, crypto::ByteView input,
                                                           const Bound& bound = {});

// What a tool wrote to standard output, in a buffer that wipes itself; `whole` is false when the
// tool was ended at its deadline, and the output is then what came before it.
struct Captured {
    crypto::Secret out;
    bool whole = true;
};

// Runs the tool with standard input and standard error on the null device and reads its standard
// output until it ends or its deadline passes.
[[nodiscard]] std::expected<Captured, RunFault> run_capture(const std::vector<std::string>& argv, const Bound& bound = {});

}  // namespace zv::platform::launch
