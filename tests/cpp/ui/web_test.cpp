/*
 * Checks the step from a raw request to a checked one, and the form of the answers, without any
 * socket. Req::read takes an Incoming and gives either a Req with decoded path, query and selected
 * headers, or the HTTP status to refuse with. The Resp builders set status, type and body, and
 * headers() turns a Resp into the full header list. The percent coding, random codes and built-in
 * assets are tested on their own.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ui/web.hpp"

namespace zv::ui::web {
namespace {

// Builds an Incoming by hand. authority and body_failed keep their defaults, and tests that need
// them set them afterwards.
Incoming request(std::string target, Headers headers = {}, std::string body = {}) {
    Incoming in;
    in.method = "GET";
    in.target = std::move(target);
    in.headers = std::move(headers);
    in.body = crypto::Secret::from_string(body);
    return in;
}

// For tests that need only the target. The Incoming is gone when this returns, so the Req has to
// own its path and query.
std::expected<Req, std::uint16_t> read(std::string target) {
    Incoming in = request(std::move(target));
    return Req::read(in);
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// "+" is a space in the query but stays a plus in the path. The query is split at "&" and at the
// first "=" before decoding, so "x=y" survives as a value and "%2B" becomes a real plus. Empty
// pieces are skipped, a key without "=" gets an empty value, and repeated keys are kept in order.
TEST(ReqRead, PathAndQueryDecoding) {
    struct Case {
        std::string target;
        std::string path;
        Pairs query;
    };
    const Case cases[] = {
        {"/e/acme%2Fdev/secrets", "/e/acme/dev/secrets", {}},
        {"/a+b%20c", "/a+b c", {}},
        {"/x?name=a+b%2Bc", "/x", {{"name", "a b+c"}}},
        {"/x?&&all&name=&with=acme%2Fdev&", "/x", {{"all", ""}, {"name", ""}, {"with", "acme/dev"}}},
        {"/x?name=x=y&name=z", "/x", {{"name", "x=y"}, {"name", "z"}}},
        {"/x?name=%C3%A9", "/x", {{"name", "\xC3\xA9"}}},
        {"/x?", "/x", {}},
    };
    for (const auto& c : cases) {
        auto r = read(c.target);
        ASSERT_TRUE(r) << c.target;
        EXPECT_EQ(r->path, c.path) << c.target;
        EXPECT_EQ(r->query, c.query) << c.target;
    }
}

// Nothing is repaired or ignored: an unknown key, a broken escape, bytes that are not UTF-8 or a
// key-like value each refuse the whole request with 400. The prefix is looked for after decoding,
// since "%74" is "t" and "zv%741_" therefore reads "zvt1_".
TEST(ReqRead, RefusedTargets) {
    for (const std::string target : {
             "/x?other=1",                       // key not allowed
             "/x?Name=1",                        // keys are exact
             "/x?name=zvt1_abc",                 // a token text
             "/x?with=see+ZVK1_abc",             // a node key text, any case, anywhere in the value
             "/x?all=zVt1_",                     //
             "/x?name=zv%741_",                  // the prefix after decoding
             "/a%2",                             // "%" short
             "/a%",                              //
             "/a%zz",                            // not hexadecimal
             "/a%C3",                            // a lone lead byte
             "/x?name=%FF",                      //
             "/x?name%=1",                       //
         }) {
        auto r = read(target);
        ASSERT_FALSE(r) << target;
        EXPECT_EQ(r.error(), 400) << target;
    }
    EXPECT_TRUE(read("/x?name=zvt2_abc"));  // another version is not the refused prefix
}

// The limit itself is allowed, and one byte more gives 413.
TEST(ReqRead, BodyLimit) {
    Incoming fits = request("/x", {}, std::string(k_max_body, 'a'));
    auto ok = Req::read(fits);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->body.size(), k_max_body);

    Incoming over = request("/x", {}, std::string(k_max_body + 1, 'a'));
    auto r = Req::read(over);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), 413);
    // Refusing also empties the caller's body, so the rejected bytes do not stay in the Incoming.
    EXPECT_TRUE(over.body.empty());

    // body_failed marks a body that did not arrive whole. It is refused with 400, so that a
    // cut-off body is never taken for a complete one.
    Incoming broken = request("/x", {}, "partial");
    broken.body_failed = true;
    auto b = Req::read(broken);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), 400);
}

TEST(ReqRead, TrustedHeadersTakeTheFirstFieldOfAnyCase) {
    Incoming in = request("/", {{"host", "127.0.0.1:1"},
                                {"origin", "http://127.0.0.1:1"},
                                {"Origin", "http://evil"},
                                {"x-zv-ui", "1"},
                                {"X-ZV-UI", "0"}});
    auto r = Req::read(in);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->host, "127.0.0.1:1");
    EXPECT_EQ(r->origin, "http://127.0.0.1:1");
    EXPECT_TRUE(r->ui);
    // A second Host, in any case, leaves the host in doubt: refused, as is a request without one
    // later by the gate. An absolute-form authority stands for Host.
    Incoming twice = request("/", {{"host", "127.0.0.1:1"}, {"HOST", "evil"}});
    ASSERT_FALSE(Req::read(twice));
    // Two Host fields are refused even when their values are equal.
    Incoming again = request("/", {{"Host", "127.0.0.1:1"}, {"Host", "127.0.0.1:1"}});
    EXPECT_EQ(Req::read(again).error(), 400);
    Incoming absolute = request("/", {{"Host", "127.0.0.1:1"}});
    absolute.authority = "evil.example";
    EXPECT_EQ(Req::read(absolute)->host, "evil.example");
    // Only the exact value "1" sets ui: spaces around it are not trimmed, and other words for true
    // do not count.
    for (const std::string value : {"0", "1 ", " 1", "true", ""}) {
        Incoming other = request("/", {{"X-ZV-UI", value}});
        EXPECT_FALSE(Req::read(other)->ui) << value;
    }
}

// Headers are compared as a list, so their order counts, and the extra Location comes after the
// fixed ones. The status is 303, which makes a browser follow with a GET even after a POST. An
// empty body still carries the plain text type.
TEST(Responses, FixedHeadersInOrderThenExtras) {
    Resp r = Resp::redirect("/e/acme/secrets");
    const Headers expected{
        {"Content-Type", "text/plain; charset=utf-8"},
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self' data:; "
         "connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'"},
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"X-Frame-Options", "DENY"},
        {"Cross-Origin-Opener-Policy", "same-origin"},
        {"Server", "zv-ui"},
        {"Location", "/e/acme/secrets"},
    };
    EXPECT_EQ(headers(r), expected);
    EXPECT_EQ(r.status, 303);
    EXPECT_TRUE(r.body.empty());
}

// Keys are sorted inside nested objects too: "a" comes before "z" although it was added second.
// This lets tests compare whole bodies as text.
TEST(Responses, JsonIsCompactAndSorted) {
    json::Value v = json::Value::object();
    v["copied"] = true;
    v["clears_in"] = 30;
    v["b"] = json::Value::object({{"z", 1}, {"a", "x\"y"}});
    Resp r = Resp::json(202, v);
    EXPECT_EQ(r.status, 202);
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.body.str(), R"({"b":{"a":"x\"y","z":1},"clears_in":30,"copied":true})");
    EXPECT_EQ(Resp::error(409, "conflict", "m").body.str(), R"({"error":"conflict","message":"m"})");
}

// Letters, digits and "-._~" stay, and other bytes become "%XX" in upper-case hex. A space becomes
// "%20", not "+", and a slash becomes "%2F", so a name with slashes fits in one path segment.
TEST(Coding, EncodeTable) {
    EXPECT_EQ(encode("a b/c"), "a%20b%2Fc");
    EXPECT_EQ(encode("\xC3\xA9-._~Az09"), "%C3%A9-._~Az09");
    // "%" has to be encoded itself, or decoding would take it for the start of an escape.
    EXPECT_EQ(decode(encode("x y/\xC3\xA9+%"), false), "x y/\xC3\xA9+%");
}

// A code is always four digits, with leading zeros kept.
TEST(Random, CodesAndHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::string code = random_code();
        ASSERT_EQ(code.size(), 4u);
        for (char c : code) ASSERT_TRUE(c >= '0' && c <= '9') << code;
        seen.insert(code);
    }
    // 2000 draws from 10000 codes give about 1800 different ones on average, so 1000 leaves wide
    // room for chance yet catches a generator that is stuck or covers a small range.
    EXPECT_GT(seen.size(), 1000u);
    // The argument counts bytes, and each byte gives two hex digits.
    const std::string hex = random_hex(16);
    EXPECT_EQ(hex.size(), 32u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(hex, random_hex(16));
}

// Names must match exactly, including case, and "../app.js" is not resolved as a path. An unknown
// name gives an empty 404 of the plain text type.
TEST(Assets, UnknownNamesAre404) {
    for (const std::string name : {"", "nope.js", "../app.js", "APP.JS"}) {
        Resp r = asset(name);
        EXPECT_EQ(r.status, 404) << name;
        EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
        EXPECT_TRUE(r.body.empty());
    }
    Resp js = asset("app.js");
    EXPECT_EQ(js.status, 200);
    EXPECT_EQ(js.content_type, "text/javascript; charset=utf-8");
    EXPECT_FALSE(js.body.empty());
}

}  // namespace
}  // namespace zv::ui::web

namespace zv::ui::web {
namespace {

// The byte FF cannot occur in UTF-8, so it is replaced by U+FFFD (EF BF BD). The error still
// reaches the client as valid JSON, whatever bytes the message picked up.
TEST(Responses, MessagesThatAreNotUtf8AreRepaired) {
    EXPECT_EQ(Resp::error(400, "refused", "bad \xFF byte").body.str(),
              "{\"error\":\"refused\",\"message\":\"bad \xEF\xBF\xBD byte\"}");
}

}  // namespace
}  // namespace zv::ui::web
