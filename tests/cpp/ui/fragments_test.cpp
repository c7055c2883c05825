// The small fragments with exact results: time words, the JSON target, the crumb, the escape.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ui/pages.hpp"

namespace pages = zv::ui::pages;

// Units change at exactly 60, 3600 and 86400 seconds, and the count is cut, not rounded: 3599 s is
// 59 whole minutes and 86399 s is 23 whole hours. Less than a minute reads "just now".
TEST(UiPagesFragments, AgeWords) {
    const std::int64_t now = 1'700'000'000;
    const struct {
        std::int64_t age;
        const char* text;
    } cases[] = {
        {-30, "just now"},  {0, "just now"},       {59, "just now"},         {60, "1 min ago"},
        {3599, "59 min ago"}, {3600, "1 h ago"},   {86399, "23 h ago"},      {86400, "1 d ago"},
        {2592000, "30 d ago"},
    };
    // The age is subtracted from now, so the case of -30 is a time 30 seconds in the future, as a
    // clock that runs ahead would give.
    for (const auto& c : cases) EXPECT_EQ(pages::ago(now - c.age, now), c.text) << c.age;
    // A time so far back that the age does not fit still reads as days, not as "just now".
    EXPECT_EQ(pages::ago(INT64_MIN, now).substr(0, 2), "10");
    // The true age here is 2^63 + 1.7e9 seconds. Wrapped into an int64 it would turn negative, and
    // negative ages read "just now".
    EXPECT_NE(pages::ago(INT64_MIN, now), "just now");
}

// Unlike ago, span rounds to the nearest unit and never goes below "1 min". 3569 s rounds to 59
// min, while 3570 s rounds to 60 and so becomes "1 h". Hours run on up to 47, and 48 turns into "2
// d". INT64_MAX is about 106751991167300.65 days and rounds up, so the rounding must not overflow.
TEST(UiPagesFragments, SpanWords) {
    const struct {
        std::int64_t s;
        const char* text;
    } cases[] = {
        {-5, "1 min"},      {0, "1 min"},         {59, "1 min"},      {60, "1 min"},       {89, "1 min"},
        {90, "2 min"},      {3569, "59 min"},     {3570, "1 h"},      {3600, "1 h"},       {86399, "24 h"},
        {86400, "24 h"},    {172800 - 1801, "47 h"}, {172800 - 60, "2 d"}, {259200 - 60, "3 d"},
        {2592000, "30 d"},  {INT64_MAX, "106751991167301 d"},
    };
    for (const auto& c : cases) EXPECT_EQ(pages::span(c.s), c.text) << c.s;
}

// A missing version is written as null and the member stays in place. The whole text is compared,
// so a space or a changed member order fails.
TEST(UiPagesFragments, TargetIsCompactJsonInMemberOrder) {
    EXPECT_EQ(pages::target("acme/dev", "API_KEY", std::nullopt), R"({"env":"acme/dev","name":"API_KEY","version":null})");
    EXPECT_EQ(pages::target("acme", "K", 3), R"({"env":"acme","name":"K","version":3})");
    // A hostile name survives as a JSON string.
    const std::string name = "a\"b\\c<d>&e\n\xC3\xA9";
    // Parsing back compares values, which leaves the choice of escapes open. The version is the
    // largest uint64, and it would lose digits on a way through a double or a signed integer.
    const auto parsed = nlohmann::json::parse(pages::target("acme", name, 18446744073709551615ULL));
    EXPECT_EQ(parsed["name"], name);
    EXPECT_EQ(parsed["version"].get<std::uint64_t>(), 18446744073709551615ULL);
}

// Single quotes stay as they are, so the result belongs in text or in a double-quoted attribute.
// Text that is already escaped is escaped again ("&amp;" becomes "&amp;amp;"), so a value must
// pass through only once.
TEST(UiPagesFragments, EscapeTouchesOnlyFourCharacters) {
    EXPECT_EQ(pages::escape(R"(<a href="x">'&amp;'</a>)"), "&lt;a href=&quot;x&quot;&gt;'&amp;amp;'&lt;/a&gt;");
    EXPECT_EQ(pages::escape("é \t/=`"), "é \t/=`");
}

// The first segment is muted and the later ones are bold, with a muted slash before each later
// one. Empty segments vanish together with their slash, so "a//b/" shows just a and b. Segments
// are escaped, but the slashes between them are markup.
TEST(UiPagesFragments, Crumb) {
    EXPECT_EQ(pages::crumb("acme"), R"(<span class="muted">acme</span>)");
    EXPECT_EQ(pages::crumb("acme/dev/api"),
              R"(<span class="muted">acme</span><span class="muted">/</span><span class="b">dev</span>)"
              R"(<span class="muted">/</span><span class="b">api</span>)");
    EXPECT_EQ(pages::crumb("a//b/"), R"(<span class="muted">a</span><span class="muted">/</span><span class="b">b</span>)");
    EXPECT_EQ(pages::crumb("<x>/&"), R"(<span class="muted">&lt;x&gt;</span><span class="muted">/</span><span class="b">&amp;</span>)");
}

TEST(UiPagesFragments, EnvHeadStatusLine) {
    zv::proto::api::VaultStatus s;
    s.generation = 3;
    s.bytes_used = 1200;
    s.limits.max_vault_bytes = 4194304;
    // The closing tag is part of the expected text, which proves that nothing about expiry follows
    // when expires_at is unset.
    EXPECT_NE(pages::env_head("acme", s, "").find(R"(<div class="cd">generation 3 · 1200 of 4194304 bytes</div>)"),
              std::string::npos);
    // 1970 has 365 days, so that many days lead to 1971-01-01; 3600 + 120 seconds then give 01:02.
    s.expires_at = 86400 * 365 + 3600 + 120;  // 1971-01-01 01:02Z
    EXPECT_NE(pages::env_head("acme", s, "")
                  .find("generation 3 · 1200 of 4194304 bytes · expires 1971-01-01 01:02Z unless used</div>"),
              std::string::npos);
    // Without a status the line stays as an empty div. The last argument goes in as markup, not
    // escaped, so whoever passes it must escape any text inside.
    EXPECT_NE(pages::env_head("acme", std::nullopt, "<b>x</b>").find(R"(<div class="cd"></div><div class="ca"><b>x</b></div>)"),
              std::string::npos);
}

TEST(UiPagesSecrets, SizesInBytesThenTenthsOfKilobytes) {
    pages::SecretsPage page;
    page.env = "acme";
    const struct {
        std::uint32_t size;
        const char* text;
    } cases[] = {{0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KB"}, {1536, "1.5 KB"}, {1075, "1.0 KB"},
                 {1076, "1.1 KB"}, {10189, "10.0 KB"}, {4294967295u, "4194304.0 KB"}};
    for (const auto& c : cases) page.entries.push_back({"N" + std::to_string(c.size), 1, 0, c.size, false});
    pages::Frame f;
    f.name = "zv";
    const std::string html = pages::secrets(f, page);
    // The search moves forward from one size cell to the next, so the nth cell is compared with
    // the nth case. This relies on the page keeping the order of its entries.
    std::size_t at = 0;
    for (const auto& c : cases) {
        at = html.find(R"(<div class="muted r">)", at);
        ASSERT_NE(at, std::string::npos);
        at += std::string_view(R"(<div class="muted r">)").size();
        EXPECT_EQ(html.substr(at, html.find('<', at) - at), c.text) << c.size;
    }
}
