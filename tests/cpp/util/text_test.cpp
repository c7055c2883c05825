/*
 * Checks UTF-8 validation and the filling of "{}" holes.
 */
#include <gtest/gtest.h>

#include "util/text.hpp"

using namespace zv;

TEST(Text, Utf8Check) {
    EXPECT_TRUE(util::text::is_utf8("plain \xc3\xa9 \xf0\x9f\x94\x91"));
    // In order: an overlong form, a surrogate, a value above U+10FFFF, a cut-off sequence and a
    // lone continuation byte.
    for (const char* bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"})
        EXPECT_FALSE(util::text::is_utf8(bad)) << bad;
}

// Values fill holes from left to right; holes left over stay as "{}", and values left over are
// dropped.
TEST(Text, Fill) {
    EXPECT_EQ(util::text::fill("{} is {} ({})", {"a", "b"}), "a is b ({})");
    EXPECT_EQ(util::text::fill("no holes", {"x"}), "no holes");
}
