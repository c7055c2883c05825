/*
 * Converts Unix seconds to a UTC calendar date by integer arithmetic alone, and formats the result
 * as text. Years are counted from March, which puts the leap day at the end of a year.
 */
#include "proto/time.hpp"

#include <cstdio>

namespace zv::proto::time {

Civil utc(std::int64_t t) noexcept {
    // Truncating division, then a correction, so that INT64_MIN never meets a negation or a floor
    // that could overflow.
    std::int64_t days = t / 86400;
    std::int64_t sod = t - days * 86400;
    // For -1 the division gives day 0 and second -1, corrected to day -1 and second 86399:
    // 1969-12-31 23:59:59.
    if (sod < 0) {
        days -= 1;
        sod += 86400;
    }
    // Days since 0000-03-01; 400-year eras of 146097 days.
    const std::int64_t z = days + 719468;
    std::int64_t era = z / 146097;
    if (z - era * 146097 < 0) era -= 1;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0. For time 0, doy is 306 and mp is 10, giving January 1; the
    // year then gains one and becomes 1970.
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

    Civil c;
    c.year = year;
    c.month = static_cast<std::uint32_t>(month);
    c.day = static_cast<std::uint32_t>(day);
    c.hour = static_cast<std::uint32_t>(sod / 3600);
    c.minute = static_cast<std::uint32_t>((sod % 3600) / 60);
    c.second = static_cast<std::uint32_t>(sod % 60);
    return c;
}

std::string fmt_time(std::int64_t unix_seconds) {
    const auto t = utc(unix_seconds);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02u:%02uZ", static_cast<long long>(t.year), t.month, t.day,
                  t.hour, t.minute);
    return buf;
}

}  // namespace zv::proto::time
