#include <gtest/gtest.h>

#include <chrono>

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
