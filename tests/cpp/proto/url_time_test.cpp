/*
 * Pins two functions with tables: validate_server_url, which turns a server address into its
 * normal form or a refusal, and time::utc, which splits Unix seconds into a date and a time of
 * day. Each row gives an input and the full expected result, so a refusal has to come with the
 * right message and a date has to match in all six fields.
 */
#include <gtest/gtest.h>

#include <climits>

#include "proto/time.hpp"
#include "proto/url.hpp"

using namespace zv::proto;

TEST(ServerUrl, RuleTable) {
    const std::string start(url::k_must_be_https), loop(url::k_loopback_only), plain(url::k_plain_form);
    struct Case {
        // One literal is split after \xbc because a hex escape takes in every hex digit that
        // follows, and the c of "cher" is one.
        std::string text;
        std::string want;  // the normal form, or the refusal
        bool ok;
    } cases[] = {
        {"https://vault.example.com:8443/base/", "https://vault.example.com:8443/base", true},
        {"https://h///", "https://h", true},
        {"https://h/a%20b/c:d", "https://h/a%20b/c:d", true},
        {"https://h/\\[x]", "https://h/\\[x]", true},
        {"https://b\xc3\xbc" "cher.example", "https://b\xc3\xbc" "cher.example", true},
        {"https://", start, false},
        {"http://", start, false},
        {"", start, false},
        {"ftp://h", start, false},
        {"HTTPS://h", start, false},
        {"https:/h", start, false},
        {"http://localhost", "http://localhost", true},
        {"http://localhost:8080/v/", "http://localhost:8080/v", true},
        {"http://127.0.0.1", "http://127.0.0.1", true},
        {"http://[::1]:9000", "http://[::1]:9000", true},
        {"http://[::1", "http://[::1", true},
        {"http://[localhost]", "http://[localhost]", true},
        {"http://[127.0.0.1]:1", "http://[127.0.0.1]:1", true},
        {"http://localhost.evil.com", loop, false},
        {"http://127.0.0.2", loop, false},
        {"http://::1", loop, false},
        {"http://LOCALHOST", loop, false},
        {"http://example.com bad", loop, false},
        {"https://user@h", plain, false},
        {"https://h/?q=1", plain, false},
        {"https://h/#f", plain, false},
        {"https://h/\"", plain, false},
        {"https://h /", plain, false},
        {"https://h\t", plain, false},
        {"https://h\xc2\xa0", plain, false},
        {"https://h\xe3\x80\x80", plain, false},
        {"https://h\xc2\x85", plain, false},
        {"https://h\x7f", plain, false},
        {"https://h\xff", plain, false},
        {"http://localhost@h", loop, false},  // the host runs to the first '/' or ':'
        {"http://localhost:80@evil.example", plain, false},
    };
    for (const auto& c : cases) {
        auto r = url::validate_server_url(c.text);
        ASSERT_EQ(r.has_value(), c.ok) << c.text;
        // Only the side that exists is read here, the value or the error; the ASSERT above has
        // settled which.
        EXPECT_EQ(c.ok ? *r : std::string(url::message(r.error())), c.want) << c.text;
    }
}

TEST(UtcTime, CivilDates) {
    // Negative seconds must round down: -1 is day -1 with 86399 seconds left, so 23:59:59 on the
    // day before. 2000 has a February 29 and 2100 has none.
    struct Case {
        std::int64_t t;
        // The year needs 64 bits: INT64_MAX is 106751991167300 whole days and 55807 seconds, which
        // is 15:30:07 in the year 292277026596. Year 1 is preceded by year 0 and then by negative
        // years.
        time::Civil want;
    } cases[] = {
        {0, {1970, 1, 1, 0, 0, 0}},
        {-1, {1969, 12, 31, 23, 59, 59}},
        {86399, {1970, 1, 1, 23, 59, 59}},
        {86400, {1970, 1, 2, 0, 0, 0}},
        {951782400, {2000, 2, 29, 0, 0, 0}},
        {4107542400, {2100, 3, 1, 0, 0, 0}},
        {-62135596800, {1, 1, 1, 0, 0, 0}},
        {-62135596801, {0, 12, 31, 23, 59, 59}},
        {253402300799, {9999, 12, 31, 23, 59, 59}},
        {253402300800, {10000, 1, 1, 0, 0, 0}},
        {INT64_MAX, {292277026596, 12, 4, 15, 30, 7}},
        {INT64_MIN, {-292277022657, 1, 27, 8, 29, 52}},
    };
    for (const auto& c : cases) {
        const auto got = time::utc(c.t);
        EXPECT_EQ(got, c.want) << c.t << " -> " << got.year << "-" << got.month << "-" << got.day << " " << got.hour
                               << ":" << got.minute << ":" << got.second;
    }
}
