#pragma once
// Civil UTC date and time of a Unix time: proleptic Gregorian, no leap seconds, no clock.
#include <cstdint>
#include <string>

namespace zv::proto::time {

struct Civil {
    std::int64_t year = 1970;  // astronomical: year 0 precedes year 1
    std::uint32_t month = 1;   // 1..12
    std::uint32_t day = 1;     // 1..31
    std::uint32_t hour = 0;
    std::uint32_t minute = 0;
    std::uint32_t second = 0;
    friend bool operator==(const Civil&, const Civil&) = default;
};

// Any signed 64-bit count of seconds, without overflow.
Civil utc(std::int64_t unix_seconds) noexcept;

// "YYYY-MM-DD HH:MMZ", as people are shown a time; seconds are not shown.
std::string fmt_time(std::int64_t unix_seconds);

}  // namespace zv::proto::time
