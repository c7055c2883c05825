#pragma once
// The one clock: Unix seconds from the wall clock (for what is signed, stored and shown) and an
// instant of the monotonic clock (for time-outs and lapses). Both readings come from the system
// unless a test puts its own source in place or moves the clock on.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace zv::platform::clock {

using Instant = std::chrono::steady_clock::time_point;

// The system's readings.
std::int64_t system_unix_seconds() noexcept;
Instant system_instant() noexcept;

class Clock {
public:
    using UnixSource = std::function<std::int64_t()>;
    using InstantSource = std::function<Instant()>;

    Clock() = default;
    Clock(const Clock& other);
    Clock& operator=(const Clock& other);

    // Unix seconds (negative before 1970), moved by advance().
    std::int64_t unix_seconds() const;
    // Unix seconds, 0 for a clock that reads before 1970.
    std::uint64_t unix_seconds_clamped() const;
    // A monotonic instant, moved by advance().
    Instant instant() const;

    // Moves both readings by `seconds`; safe while other threads read.
    void advance(std::int64_t seconds) noexcept;
    // Where readings come from; set before other threads read.
    void set_unix_source(UnixSource source) { unix_ = std::move(source); }
    void set_instant_source(InstantSource source) { instant_ = std::move(source); }

private:
    UnixSource unix_;        // empty: the system's
    InstantSource instant_;  // empty: the system's
    std::atomic<std::int64_t> offset_{0};
};

// The clock of code that keeps none of its own: the system's, never moved.
const Clock& system();

}  // namespace zv::platform::clock
