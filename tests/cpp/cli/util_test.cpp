/*
 * Pins the text side of two display functions: parse_ttl(), which turns a typed duration into
 * seconds, and fmt_time(), which turns Unix seconds into a UTC date. parse_ttl() trims white
 * space, reads the number, then scales it by the unit; the tests compare its results and messages
 * with exact strings.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "cli/display.hpp"

using namespace zv::cli;

namespace {

std::string ttl(std::string_view text) {
    auto r = display::parse_ttl(text);
    return r ? std::to_string(*r) : "err " + r.error().text();
}

// quoted comes with its quotes and escapes already written out. A bad number adds its cause after
// this text; a bad unit alone, as in "5D", adds nothing.
std::string refusal(std::string_view quoted) {
    return std::string(quoted) + " is not a duration like 30d, 12h, 45m or 90s";
}

}  // namespace

// The limit is the unsigned 64-bit range: 213503982334601 days times 86400 is
// 18446744073709526400, which fits, and one more day goes past 18446744073709551615. The number is
// judged before the unit, so 5"w reports the digit although w is unknown too.
TEST(ParseTtl, Table) {
    const std::string digit = ": invalid digit found in string";
    const std::string empty = ": cannot parse integer from empty string";
    struct Case {
        std::string_view text;
        std::string expected;
    } cases[] = {
        {"30d", "2592000"},
        {"12h", "43200"},
        {"45m", "2700"},
        {"90", "90"},
        {"90s", "90"},
        {"+5m", "300"},
        {"  1h\t", "3600"},
        {"\u00a0\u30002h\r\n", "7200"},  // typed white space is Unicode white space
        {"0d", "0"},
        {"0", "0"},
        {"18446744073709551615", "18446744073709551615"},
        {"213503982334601d", "18446744073709526400"},
        {"213503982334602d", "err that duration is too long"},
        {"307445734561825861m", "err that duration is too long"},
        {"18446744073709551616", "err " + refusal("\"18446744073709551616\"") + ": number too large to fit in target type"},
        {"1.5h", "err " + refusal("\"1.5h\"") + digit},
        {"-5m", "err " + refusal("\"-5m\"") + digit},
        {"5 m", "err " + refusal("\"5 m\"") + digit},
        {"+", "err " + refusal("\"+\"") + digit},
        {"+m", "err " + refusal("\"+m\"") + digit},
        {"++5", "err " + refusal("\"++5\"") + digit},
        {"m", "err " + refusal("\"m\"") + empty},
        {"", "err " + refusal("\"\"") + empty},
        {"   ", "err " + refusal("\"\"") + empty},
        {"5D", "err " + refusal("\"5D\"")},
        {"5w", "err " + refusal("\"5w\"")},
        {" 5\"w ", "err " + refusal("\"5\\\"w\"") + digit},
    };
    for (const auto& c : cases) EXPECT_EQ(ttl(c.text), c.expected) << '"' << c.text << '"';
}

// Minutes are rounded down, also below zero: -1 falls at 23:59 on the day before the epoch, and 59
// is still 00:00.
TEST(FmtTime, CivilUtcWithoutSeconds) {
    struct Case {
        std::int64_t t;
        std::string_view text;
    } cases[] = {
        {0, "1970-01-01 00:00Z"},
        {-1, "1969-12-31 23:59Z"},
        {59, "1970-01-01 00:00Z"},
        {951782400, "2000-02-29 00:00Z"},
        {1700000000, "2023-11-14 22:13Z"},
        {4102444799, "2099-12-31 23:59Z"},
        {-62135596800, "0001-01-01 00:00Z"},
        {253402300799, "9999-12-31 23:59Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(display::fmt_time(c.t), c.text) << c.t;
}
