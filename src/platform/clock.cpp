/*
 * Reads Unix seconds and a monotonic instant, each from a source put in place or else from the
 * system, and shifts both by one shared offset kept in seconds. The offset is added at read time,
 * so the sources never see it, and the arithmetic stops at the ends of int64. The offset is atomic
 * and may move while others read; the sources are plain members and must be set before that.
 */
#include "platform/clock.hpp"

#include <limits>

namespace zv::platform::clock {

namespace {

// A clock moved past the ends of int64 stops there rather than wrapping round.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    // A sum overflows only when both operands have the same sign, so the sign of b alone tells
    // which end was passed.
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::int64_t saturating_mul(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t product = 0;
    if (!__builtin_mul_overflow(a, b, &product)) return product;
    // Neither factor is zero after an overflow, so differing signs mean the product fell below the
    // minimum.
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

}  // namespace

std::int64_t system_unix_seconds() noexcept {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

Instant system_instant() noexcept { return std::chrono::steady_clock::now(); }

// Written out because an atomic cannot be copied; the copy starts from the offset of this moment,
// and later moves of either clock do not reach the other.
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
    return saturating_add(base, offset_.load(std::memory_order_relaxed));
}

std::uint64_t Clock::unix_seconds_clamped() const {
    const std::int64_t s = unix_seconds();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

Instant Clock::instant() const {
    const Instant base = instant_ ? instant_() : system_instant();
    const std::int64_t ticks_per_second = Instant::duration(std::chrono::seconds(1)).count();
    // The offset is in seconds, an instant in ticks: with nanosecond ticks, 2 seconds become
    // 2000000000.
    const std::int64_t offset = saturating_mul(offset_.load(std::memory_order_relaxed), ticks_per_second);
    return Instant(Instant::duration(saturating_add(base.time_since_epoch().count(), offset)));
}

void Clock::advance(std::int64_t seconds) noexcept {
    std::int64_t offset = offset_.load(std::memory_order_relaxed);
    // A failed exchange reloads `offset`, so the sum is worked out afresh and no concurrent move
    // is lost. A plain fetch_add would wrap at the ends.
    while (!offset_.compare_exchange_weak(offset, saturating_add(offset, seconds), std::memory_order_relaxed)) {
    }
}

const Clock& system() {
    static const Clock clock;
    return clock;
}

}  // namespace zv::platform::clock
