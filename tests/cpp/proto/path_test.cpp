/*
 * Pins the rules for environment paths: how they are split and validated, how they are ordered,
 * and how odd text is shown in messages. Parsing goes through the segments first and applies the
 * depth limit after, so a bad segment is reported even in a path that is too deep. Two display
 * functions are compared: quote wraps and escapes its input, while visible leaves a name bare
 * unless part of it would be hidden or misleading.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "proto/path.hpp"

using namespace zv::proto::path;

namespace {
// Folds both outcomes into one string so that a table can list them side by side; the "ok:" prefix
// keeps a parsed path from being mistaken for a message.
std::string parse_error(std::string_view text) {
    auto p = EnvPath::parse(text);
    return p ? std::string("ok:") + p->to_string() : p.error().message();
}
}  // namespace

TEST(EnvPath, ParseTable) {
    const std::string empty_seg = "a path segment cannot be empty (check for a doubled or trailing '/')";
    // Empty text has its own message, while "/" already counts as two empty segments.
    // "a/b/c/d/e/F" is six deep, yet the complaint is about "F". A '-' may stand anywhere but
    // first, and 63 characters is the longest segment.
    struct Case {
        std::string text;
        std::string want;
    } cases[] = {
        {"acme/dev", "ok:acme/dev"},
        {"0/1-/a--b", "ok:0/1-/a--b"},
        {"a/b/c/d", "ok:a/b/c/d"},
        {"", "a path needs at least one segment"},
        {"/", empty_seg},
        {"acme/", empty_seg},
        {"acme//dev", empty_seg},
        {"a/b/c/d/e", "a path is at most 4 segments deep; this one is 5"},
        {"a/b/c/d/e/", empty_seg},
        {"a/b/c/d/e/F", "segment \"F\": must start with a lowercase letter or a digit"},
        {"Acme", "segment \"Acme\": must start with a lowercase letter or a digit"},
        {"-dev", "segment \"-dev\": must start with a lowercase letter or a digit"},
        {"dev_1", "segment \"dev_1\": only lowercase letters, digits and '-' are allowed"},
        {" acme", "segment \" acme\": must start with a lowercase letter or a digit"},
        {std::string(63, 'a'), "ok:" + std::string(63, 'a')},
        {std::string(64, 'a'), "segment \"" + std::string(64, 'a') + "\" is longer than 63 characters"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.want) << c.text;

    auto p = EnvPath::parse("acme/dev");
    ASSERT_TRUE(p);
    ASSERT_EQ(p->depth(), 2u);
    EXPECT_EQ(p->segments()[1].text(), "dev");
}

TEST(EnvPath, LengthIsCountedInBytesBeforeCharacters) {
    std::string wide;
    for (int i = 0; i < 40; ++i) wide += "\xc3\xa9";  // 40 two-byte letters, 80 bytes
    // 40 letters would fit a limit of 63, but their 80 bytes do not. The letters are not allowed
    // either, so TooLong shows that length is checked first.
    auto s = Segment::make(wide);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().get_if<PathError::TooLong>());
}

TEST(EnvPath, QuotedSegmentsEscapeWhatCannotBeSeen) {
    struct Case {
        std::string text;
        std::string quoted;
    } cases[] = {
        {"a\"b", R"("a\"b")"},
        {"a\nb", R"("a\nb")"},
        {std::string("x\0y", 3), R"("x\0y")"},
        {"t\tr\r\\", R"("t\tr\r\\")"},
        {"it's", R"("it's")"},
        {"\x01\x7f", R"("\u{1}\u{7f}")"},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"e\xcc\x81", R"("e\u{301}")"},                       // combining acute accent
        {"a\xc2\xa0" "b\xe2\x80\x8b", R"("a\u{a0}b\u{200b}")"},  // no-break space, zero-width space
        {"\xe2\x80\xae", R"("\u{202e}")"},                     // right-to-left override
        {"\xff" "a\xc3", R"("\x{ff}a\x{c3}")"},                // not UTF-8
    };
    for (const auto& c : cases) EXPECT_EQ(quote(c.text), c.quoted);
    EXPECT_EQ(parse_error("a\"b"), R"(segment "a\"b": only lowercase letters, digits and '-' are allowed)");
    EXPECT_EQ(parse_error("a\nb"), R"(segment "a\nb": only lowercase letters, digits and '-' are allowed)");
}

TEST(EnvPath, VisibleNamesStandAsTheyAreUnlessSomethingInThemCannotBeSeen) {
    struct Case {
        std::string text;
        std::string shown;
    } cases[] = {
        {"DB_PASSWORD", "DB_PASSWORD"},
        {"a b<&>\"c\\", "a b<&>\"c\\"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"\"DB\"", R"("\"DB\"")"},                                  // would pass for a quoted name
        {"DB\xe2\x80\x8b", R"("DB\u{200b}")"},                        // zero-width space
        {"\xe2\x81\xa6x\xe2\x81\xa9", R"("\u{2066}x\u{2069}")"},        // isolates
        {"\xd8\x80" "1", R"("\u{600}1")"},                             // Arabic number sign (Cf)
        {"\xe1\x85\x9f", R"("\u{115f}")"},                            // Hangul choseong filler
        {"\xe3\x85\xa4", R"("\u{3164}")"},                            // Hangul filler
        {"\xf0\x9d\x85\xb3", R"("\u{1d173}")"},                       // musical format control
        {"\xf3\xa0\x80\x81", R"("\u{e0001}")"},                       // language tag
        {"\xf3\xa0\x87\xb0", R"("\u{e01f0}")"},                       // ignorable, unassigned
        {"a\x1b[2J", R"("a\u{1b}[2J")"},
        {"\xff", R"("\x{ff}")"},
        // Blanks that would vanish or merge, and one that draws nothing; a lone inner blank stays.
        {" a", R"("\u{20}a")"},
        {"a ", R"("a\u{20}")"},
        {"a  b c", R"("a\u{20}\u{20}b c")"},
        {" ", R"("\u{20}")"},
        {"a\xe2\xa0\x80", R"("a\u{2800}")"},                      // Braille pattern blank
        {"\xef\xbf\xbc", R"("\u{fffc}")"},                         // object replacement
        {"a \xe2\x80\x8b", R"("a \u{200b}")"},
        {"\"a b ", R"("\"a b\u{20}")"},
    };
    for (const auto& c : cases) EXPECT_EQ(visible(c.text), c.shown) << c.shown;
    // Messages quote as they always did: a blank and U+2800 stand as they are.
    EXPECT_EQ(quote(" a\xe2\xa0\x80 "), "\" a\xe2\xa0\x80 \"");
}

TEST(EnvPath, ChildParentAndDepthLimit) {
    auto four = *EnvPath::parse("a/b/c/d");
    auto e = *Segment::make("e");
    // child returns a new path or an error and leaves its parent alone, which the check on four
    // confirms.
    auto too_deep = four.child(e);
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(too_deep.error().message(), "a path is at most 4 segments deep; this one is 5");
    EXPECT_EQ(four.to_string(), "a/b/c/d");  // untouched

    EXPECT_EQ(EnvPath::parse("acme/dev")->child(*Segment::make("eu"))->to_string(), "acme/dev/eu");
    // A path of one segment has no parent, since an empty path does not exist.
    EXPECT_FALSE(EnvPath::parse("acme")->parent());
    EXPECT_EQ(EnvPath::parse("acme/dev/eu")->parent()->to_string(), "acme/dev");
}

TEST(EnvPath, SortsBySegmentsNotByJoinedText) {
    std::vector<EnvPath> paths;
    for (const char* t : {"a-b", "a/b", "a", "b"}) paths.push_back(*EnvPath::parse(t));
    std::stable_sort(paths.begin(), paths.end());
    std::vector<std::string> got;
    for (const auto& p : paths) got.push_back(p.to_string());
    // Sorting the joined text would put "a-b" before "a/b", because '-' is 0x2d and '/' is 0x2f.
    // Comparing by segment sets "a" against "a-b" first, so a path's children follow it directly.
    EXPECT_EQ(got, (std::vector<std::string>{"a", "a/b", "a-b", "b"}));
    EXPECT_LT(*EnvPath::parse("a/0-"), *EnvPath::parse("a/00"));  // "-" sorts before the digits
}
