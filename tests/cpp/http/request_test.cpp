// The request parser on its own: what it takes, how it reads it, and what it refuses.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "http/request.hpp"

namespace zv::http {
namespace {

// One request head and what parsing it must give. The head ends without the blank line that closes
// it on the wire.
struct Taken {
    std::string head;
    std::string target;
    std::string path;
    // None when the target has no question mark.
    std::optional<std::string> query;
    std::optional<std::string> host;
    // Zero when no Content-Length was sent.
    std::uint64_t length;
    // True for HTTP/1.0, and for a Connection list that names close in any letter case, even next
    // to keep-alive.
    bool close;
};

TEST(Request, TakesWhatIsWellFramed) {
    const Taken cases[] = {
        {"GET /v1/x?a=b HTTP/1.1\r\nHost: h", "/v1/x?a=b", "/v1/x", "a=b", "h", 0, false},
        {"POST /p HTTP/1.1\r\nhost:h\r\nContent-Length: 12", "/p", "/p", std::nullopt, "h", 12, false},
        {"GET / HTTP/1.0\r\nHost: h", "/", "/", std::nullopt, "h", 0, true},
        // HTTP/1.0 has no Host of its own.
        {"GET /a HTTP/1.0", "/a", "/a", std::nullopt, std::nullopt, 0, true},
        {"GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, Close", "/", "/", std::nullopt, "h", 0, true},
        {"GET /a HTTP/1.1\r\nHost:  \th \t", "/a", "/a", std::nullopt, "h", 0, false},
        // Absolute form, as a proxy may send it: its authority is the host the request is for.
        {"GET http://example.org:8787/v1/x?y HTTP/1.1\r\nHost: other", "/v1/x?y", "/v1/x", "y", "example.org:8787", 0, false},
        {"GET HTTPS://example.org HTTP/1.1\r\nHost: example.org", "/", "/", std::nullopt, "example.org", 0, false},
        {"GET http://example.org?q HTTP/1.1\r\nHost: example.org", "/?q", "/", "q", "example.org", 0, false},
    };
    for (const auto& c : cases) {
        auto got = parse_head(c.head);
        ASSERT_TRUE(got) << c.head << ": " << got.error().message;
        EXPECT_EQ(got->request.target, c.target) << c.head;
        EXPECT_EQ(got->request.path, c.path) << c.head;
        EXPECT_EQ(got->request.query, c.query) << c.head;
        EXPECT_EQ(got->request.host, c.host) << c.head;
        EXPECT_EQ(got->framing.length, c.length) << c.head;
        EXPECT_EQ(got->framing.close, c.close) << c.head;
    }
}

TEST(Request, KeepsEveryFieldAndTheOnesTheApiReads) {
    auto got = parse_head(
        "PUT /r HTTP/1.1\r\nHost: h\r\nAuthorization: a1\r\nIf-Match: 3\r\nX-Other: o\r\nauthorization: a2\r\n"
        "Expect: 100-continue\r\nContent-Length: 5");
    ASSERT_TRUE(got);
    const Request& r = got->request;
    EXPECT_EQ(r.method, "PUT");
    // The first value wins. The later "authorization" differs in case but still counts as a
    // repeat, which repeated_header records so that a caller can act on it.
    EXPECT_EQ(r.authorization, "a1");
    EXPECT_EQ(r.if_match, "3");
    EXPECT_EQ(r.if_none_match, std::nullopt);
    EXPECT_EQ(r.repeated_header, "authorization");
    EXPECT_TRUE(got->framing.expect_continue);
    // Both Authorization lines are counted, so the list keeps repeats, in the order received and
    // with the names spelled as sent.
    ASSERT_EQ(r.fields.size(), 7u);
    EXPECT_EQ(r.fields[3], (std::pair<std::string, std::string>{"X-Other", "o"}));
}

// Two parties that read a head differently could disagree on where the next request begins, so
// doubtful framing is refused, not repaired. Two equal Content-Length fields are refused as well,
// and so is any Transfer-Encoding here, with or without a length. The 20-digit length does not fit
// in 64 bits and must fail instead of wrapping.
TEST(Request, RefusesWhatCouldBeFramedTwoWays) {
    // The leading slash makes the target one byte longer than k_max_target.
    const std::string long_target = "GET /" + std::string(k_max_target, 'a') + " HTTP/1.1\r\nHost: h";
    std::string many = "GET / HTTP/1.1\r\nHost: h";
    // Together with Host this makes k_max_headers + 1 fields, one too many.
    for (std::size_t i = 0; i < k_max_headers; ++i) many += "\r\nX-" + std::to_string(i) + ": v";
    const std::pair<std::string, Fault> cases[] = {
        {"GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 1", Fault::Malformed},
        {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nTransfer-Encoding: chunked", Fault::Malformed},
        {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked", Fault::Malformed},
        {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length : 1", Fault::Malformed},
        {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: +1", Fault::Malformed},
        {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1 1", Fault::Malformed},
        {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999999999999999", Fault::Malformed},
        {"GET / HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n folded", Fault::Malformed},
        {"GET / HTTP/1.1\nHost: h", Fault::Malformed},
        {"GET / HTTP/1.1\r\nHost: h\r\nX-A: a\rb", Fault::Malformed},
        {"GET / HTTP/1.1\r\nHost: h\r\nX-A: a\x01", Fault::Malformed},
        {"GET / HTTP/1.1\r\nHost: h\r\nX A: a", Fault::Malformed},
        {"GET / HTTP/1.1\r\nHost: h\r\n: a", Fault::Malformed},
        {"GET / HTTP/1.1\r\nHost: h\r\nExpect: 200-ok", Fault::Malformed},
        {"get / HTTP/1.1\r\nHost: h", Fault::Malformed},
        {"GET  / HTTP/1.1\r\nHost: h", Fault::Malformed},
        {"GET / HTTP/2.0\r\nHost: h", Fault::Malformed},
        {"GET / HTTP/1.1 \r\nHost: h", Fault::Malformed},
        {"GET * HTTP/1.1\r\nHost: h", Fault::Malformed},
        {"GET ftp://h/ HTTP/1.1\r\nHost: h", Fault::Malformed},
        {"GET http:///x HTTP/1.1\r\nHost: h", Fault::Malformed},
        {"GET http://u@h/x HTTP/1.1\r\nHost: h", Fault::Malformed},
        {"GET /a\x7f HTTP/1.1\r\nHost: h", Fault::Malformed},
        // Exactly one Host in HTTP/1.1, at most one in HTTP/1.0.
        {"GET / HTTP/1.1", Fault::Malformed},
        {"GET / HTTP/1.1\r\nHost: h\r\nHost: h", Fault::Malformed},
        {"GET / HTTP/1.0\r\nHost: h\r\nHost: h", Fault::Malformed},
        {"GET http://h/ HTTP/1.1", Fault::Malformed},
        {long_target, Fault::HeadTooLarge},
        {many, Fault::HeadTooLarge},
    };
    for (const auto& [head, fault] : cases) {
        auto got = parse_head(head);
        ASSERT_FALSE(got) << head;
        // The fault separates a malformed head from one that is merely too large, so a server can
        // answer them differently.
        EXPECT_EQ(got.error().fault, fault) << head;
        EXPECT_FALSE(got.error().message.empty());
    }
}

TEST(Request, LeavesTheHostToTheServerWhenItAsks) {
    Rules rules;
    // Switches off the host count alone. A missing Host is then accepted even in HTTP/1.1, and
    // with two of them the first is reported, so the caller has to decide what to do about either
    // case.
    rules.one_host = false;
    auto none = parse_head("GET / HTTP/1.1", rules);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->request.host, std::nullopt);
    auto two = parse_head("GET / HTTP/1.1\r\nHost: a\r\nHost: b", rules);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->request.host, "a");
}

}  // namespace
}  // namespace zv::http
