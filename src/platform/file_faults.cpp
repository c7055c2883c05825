/*
 * Keeps one process-wide count of steps and decides which of them fail. Arming restarts the count
 * and turns counting on, after which each call to take() adds a step and compares it with the
 * chosen one. A mutex guards all of this except the flag that lets an idle seam return early.
 */
#include "platform/file_faults.hpp"

#include <atomic>
#include <mutex>

namespace zv::platform::files::faults {

namespace {

struct Seam {
    std::atomic<bool> counting{false};
    std::mutex mu;
    std::uint64_t steps = 0;
    std::uint64_t fail_at = 0;  // 0: fail nothing
    bool persistent = false;
    std::error_code error;
    std::optional<Op> failed;
};

Seam& seam() {
    static Seam s;
    return s;
}

}  // namespace

void arm(std::uint64_t k, std::error_code error, bool persistent) {
    Seam& s = seam();
    std::lock_guard lock(s.mu);
    s.steps = 0;
    s.fail_at = k;
    s.persistent = persistent;
    s.error = error;
    s.failed.reset();
    s.counting.store(true, std::memory_order_relaxed);
}

void disarm() {
    Seam& s = seam();
    std::lock_guard lock(s.mu);
    s.counting.store(false, std::memory_order_relaxed);
    s.steps = 0;
    s.fail_at = 0;
    s.failed.reset();
}

// Step numbers start at 1, so 0 never matches and nothing fails.
void count() { arm(0); }

std::uint64_t steps() {
    Seam& s = seam();
    std::lock_guard lock(s.mu);
    return s.steps;
}

std::optional<Op> failed_op() {
    Seam& s = seam();
    std::lock_guard lock(s.mu);
    return s.failed;
}

std::optional<std::error_code> take(Op op) {
    Seam& s = seam();
    if (!s.counting.load(std::memory_order_relaxed)) return std::nullopt;
    std::lock_guard lock(s.mu);
    ++s.steps;
    // With fail_at 3, steps 1 and 2 pass and step 3 fails; step 4 passes again unless `persistent`
    // is set.
    if (s.fail_at == 0 || s.steps < s.fail_at || (s.steps > s.fail_at && !s.persistent)) return std::nullopt;
    s.failed = op;
    return s.error;
}

}  // namespace zv::platform::files::faults
