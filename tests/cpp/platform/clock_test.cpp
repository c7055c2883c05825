/*
 * Pins a Clock to fixed sources, moves it with advance and checks what it then reports, so the
 * expected values do not depend on the real time. The system clock is checked by bracketing its
 * reading between direct reads of the standard clocks. The last test pushes moves and sums past
 * int64 and expects them to stop at the ends instead of wrapping.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <vector>

#include "platform/clock.hpp"

using namespace zv::platform::clock;

TEST(Clock, ReadsItsSourcesMovedByAdvance) {
    Clock clock;
    const Instant start{std::chrono::hours(5)};
    clock.set_unix_source([] { return std::int64_t{-3}; });
    clock.set_instant_source([start] { return start; });
    EXPECT_EQ(clock.unix_seconds(), -3);
    EXPECT_EQ(clock.unix_seconds_clamped(), 0u);  // before 1970 reads as 0
    clock.advance(10);
    EXPECT_EQ(clock.unix_seconds(), 7);
    EXPECT_EQ(clock.unix_seconds_clamped(), 7u);
    EXPECT_EQ(clock.instant(), start + std::chrono::seconds(10));
    const Clock copy = clock;  // a copy keeps the sources and how far it was moved
    EXPECT_EQ(copy.unix_seconds(), 7);
}

TEST(Clock, SystemClockFollowsTheSystem) {
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    const std::int64_t read = system().unix_seconds();
    const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LE(before, read);
    EXPECT_LE(read, after);
    const Instant a = std::chrono::steady_clock::now();
    const Instant b = system().instant();
    EXPECT_LE(a, b);
}

// Moved past either end of int64 (by one jump or by several), a clock's sums stop at that end.
TEST(Clock, StopsAtTheEndsOfItsRange) {
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    const Instant start{std::chrono::hours(5)};
    // Five hours above Instant::min() and not the minimum itself: a huge backward move stops at
    // the lowest duration, and the five hours of start are then added to it.
    const Instant lowest = Instant::min() + std::chrono::hours(5);
    struct Case {
        std::int64_t unix_source;
        std::vector<std::int64_t> moves;
        std::int64_t unix;
        Instant instant;
    };
    // In the third case two jumps of max stop at max, -1 brings that to max - 1, and the source's
    // -3 gives max - 4. In the last case 2^40 seconds is more than an instant counted in
    // nanoseconds can hold, yet moving back must return exactly to start.
    const Case cases[] = {
        {3, {max}, max, Instant::max()},
        {-3, {min}, min, lowest},
        {-3, {max, max, -1}, max - 4, Instant::max()},
        {3, {min, min}, min + 3, lowest},
        {-3, {1LL << 40, -(1LL << 40)}, -3, start},
    };
    for (const Case& c : cases) {
        Clock clock;
        clock.set_unix_source([&c] { return c.unix_source; });
        clock.set_instant_source([start] { return start; });
        for (const std::int64_t move : c.moves) clock.advance(move);
        EXPECT_EQ(clock.unix_seconds(), c.unix) << c.unix_source << " " << c.moves.size();
        EXPECT_EQ(clock.instant(), c.instant) << c.unix_source << " " << c.moves.size();
    }
}
