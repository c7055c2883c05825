#include "platform/clock.hpp"

namespace zv::platform::clock {

std::int64_t system_unix_seconds() noexcept {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

Instant system_instant() noexcept { return std::chrono::steady_clock::now(); }

Clock::Clock(const Clock& other)
    : unix_(other.unix_), instant_(other.instant_), offset_(other.offset_.load(std::memory_order_relaxed)) {}

Clock& Clock::operator=(const Clock& other) {
    if (this != &other) {
        unix_ = other.unix_;
        instant_ = other.instant_;
        offset_.store(other.offset_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
    return *this;
}

std::int64_t Clock::unix_seconds() const {
    const std::int64_t base = unix_ ? unix_() : system_unix_seconds();
    return base + offset_.load(std::memory_order_relaxed);
}

std::uint64_t Clock::unix_seconds_clamped() const {
    const std::int64_t s = unix_seconds();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

Instant Clock::instant() const {
    const Instant base = instant_ ? instant_() : system_instant();
    return base + std::chrono::seconds(offset_.load(std::memory_order_relaxed));
}

void Clock::advance(std::int64_t seconds) noexcept { offset_.fetch_add(seconds, std::memory_order_relaxed); }

const Clock& system() {
    static const Clock clock;
    return clock;
}

}  // namespace zv::platform::clock
