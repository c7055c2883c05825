/*
 * Pins down the text helpers for quoting, UTF-8 checking and filling placeholders.
 */
#include <gtest/gtest.h>

#include "text.hpp"

using namespace zv;

// A byte that is not valid UTF-8 is shown as \xff, while a control or combining character that
// does decode is shown by its code point.
TEST(Text, QuotedEscapes) {
    struct Case { std::string in, out; } cases[] = {
        {"acme", "\"acme\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"t\tr\rn\n", "\"t\\tr\\rn\\n\""},
        {std::string("z\0z", 3), "\"z\\0z\""},
        {"it's", "\"it's\""},
        {"\x1b[0m", "\"\\u{1b}[0m\""},
        {"e\xcc\x81", "\"e\\u{301}\""},           // a combining accent
        {"caf\xc3\xa9 \xe2\x9c\x93", "\"caf\xc3\xa9 \xe2\x9c\x93\""},  // printable stays
        {"\xff", "\"\\xff\""},
        {"\x7f", "\"\\u{7f}\""},
    };
    for (const auto& c : cases) EXPECT_EQ(text::quoted(c.in), c.out) << c.in;
}

TEST(Text, Utf8Check) {
    EXPECT_TRUE(text::is_utf8("plain \xc3\xa9 \xf0\x9f\x94\x91"));
    for (const char* bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"})
        EXPECT_FALSE(text::is_utf8(bad)) << bad;
}

TEST(Text, Fill) {
    // Arguments fill the holes from left to right; a hole without an argument stays as written,
    // and a surplus argument is dropped.
    EXPECT_EQ(text::fill("{} is {} ({})", {"a", "b"}), "a is b ({})");
    EXPECT_EQ(text::fill("no holes", {"x"}), "no holes");
}
