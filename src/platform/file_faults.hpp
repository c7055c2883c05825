#pragma once
// A seam in the file writes for tests: every step that changes a file on disk (an open for
// writing, a write call, an fsync, a rename or link) is counted, and an armed seam makes the k-th
// step fail as the disk would. Unarmed, a step costs one relaxed atomic load.
#include <cstdint>
#include <optional>
#include <system_error>

namespace zv::platform::files::faults {

enum class Op : std::uint8_t { open, write, fsync, rename };

// Fails the k-th step from now (counting from 1) with `error`; with `persistent`, every step after
// it fails too, as a disk that filled up. Restarts the count.
void arm(std::uint64_t k, std::error_code error = std::make_error_code(std::errc::no_space_on_device),
         bool persistent = false);
// Stops failing and counting, and restarts the count.
void disarm();
// Starts counting without failing anything (to learn how many steps an operation takes).
void count();
// Steps taken since arm() or count().
std::uint64_t steps();
// The kind of the step that failed last, if any since arm().
std::optional<Op> failed_op();

// Called before each step: the error that step must fail with, if it is the one.
std::optional<std::error_code> take(Op op);

}  // namespace zv::platform::files::faults
