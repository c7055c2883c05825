/*
 * Drives the HTTP client without a network: a fake transport records what Api sends and returns
 * prepared replies. The tests follow a call from its precondition and signature, through the
 * request, to the expiry, the body or the typed error that comes back. Further tests cover how the
 * builder checks its settings, the silent event sink, and the capabilities answer that copies of
 * one Api share. Each fake keeps its list of requests, so a test that counts them or reads the
 * first one needs a fake of its own.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "client/api.hpp"
#include "client/http.hpp"
#include "tests/cpp/client/fake.hpp"

using namespace zv;
using namespace zv::client;
using client::test::FakeKeys;
using client::test::FakeTransport;
using client::test::response;
using transport::Method;

namespace {

// Gives the same reply to each request. The lambda copies status, body and expires because it runs
// after this function has returned; without expires the reply has no expiry.
std::shared_ptr<FakeTransport> answering(std::uint16_t status, std::string body,
                                         std::optional<std::string> expires = std::nullopt) {
    return std::make_shared<FakeTransport>(
        [=](const test::Sent&) { return response(status, body, expires); });
}

// Sends an unsigned GET to a fake with this reply and returns the error. The status must be one
// that call() refuses, as error() is read without a branch for success.
api::ApiError refusal_of(std::uint16_t status, const std::string& body) {
    auto api = api::Api::shared(answering(status, body));
    auto r = api.call(Method::Get, "/v1/vault", std::nullopt, api::Auth::none(), std::nullopt);
    EXPECT_FALSE(r.has_value());
    return r.error();
}

}  // namespace

// live(n) becomes If-Match with the number; deleted and absent both become If-None-Match "*", so
// the version in deleted(3) is not sent. Version 0 is a real value here and must not be taken for
// no precondition.
TEST(ApiCall, PreconditionHeaders) {
    struct Case {
        std::optional<api::Pre> pre;
        std::optional<std::string> if_match, if_none_match;
    } cases[] = {
        {api::Pre::live(7), "7", std::nullopt},
        {api::Pre::live(0), "0", std::nullopt},
        {api::Pre::live(18446744073709551615ull), "18446744073709551615", std::nullopt},
        {api::Pre::deleted(3), std::nullopt, "*"},
        {api::Pre::absent(), std::nullopt, "*"},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto fake = answering(200, "{}");
        auto api = api::Api::shared(fake);
        std::string body = "{\"x\":1}";
        ASSERT_TRUE(api.call(Method::Put, "/v1/secrets/ab", crypto::as_bytes(body), api::Auth::none(), c.pre));
        auto sent = fake->sent().at(0);
        EXPECT_EQ(sent.if_match, c.if_match);
        EXPECT_EQ(sent.if_none_match, c.if_none_match);
        // Unsigned calls never carry a signature, preconditions or not.
        EXPECT_EQ(sent.authorization, std::nullopt);
        EXPECT_EQ(sent.body, body);
        EXPECT_EQ(sent.method, Method::Put);
    }
}

// The signer must be given exactly what is sent: method, path with its query, body and
// precondition. FakeKeys records what it was asked to sign, and its preset params supply the
// header that is expected on the request.
TEST(ApiCall, SignedCallsCarryTheCredentialsHeader) {
    FakeKeys keys;
    keys.params.actor = proto::sig::SigActor::token(*proto::ids::TokenId::from_bytes(crypto::Bytes(16, 0xab)));
    keys.params.vault = *proto::ids::VaultId::from_bytes(crypto::Bytes(16, 0x01));
    keys.params.ts = 1700000000;
    keys.params.nonce.fill(7);
    // keys lives through both rounds and its records pile up, hence back() for them, while the
    // fake is new each time and at(0) is enough.
    for (auto auth : {api::Auth::owner(keys), api::Auth::token(keys)}) {
        auto fake = answering(200, "{}");
        auto api = api::Api::shared(fake);
        std::string body = "{\"name_ct\":\"x\"}";
        // Brackets the call: the time handed to the signer must lie between the two readings, so
        // it comes from the clock and not from the fixed params.ts.
        auto before = static_cast<std::int64_t>(client::now());
        ASSERT_TRUE(api.call(Method::Delete, "/v1/configs/00?x=1", crypto::as_bytes(body), auth, api::Pre::live(4)));
        auto after = static_cast<std::int64_t>(client::now());
        EXPECT_EQ(fake->sent().at(0).authorization, keys.params.to_header_value());
        const auto& parts = keys.asked.back();
        EXPECT_EQ(parts.method, "DELETE");
        EXPECT_EQ(parts.path, "/v1/configs/00?x=1");
        EXPECT_EQ(keys.bodies.back(), body);
        EXPECT_EQ(parts.if_match, "4");
        EXPECT_EQ(parts.if_none_match, std::nullopt);
        EXPECT_GE(keys.times.back(), before);
        EXPECT_LE(keys.times.back(), after);
    }
    // No body signs as an empty one; an Absent precondition signs its "*".
    auto api = api::Api::shared(answering(200, "{}"));
    ASSERT_TRUE(api.call(Method::Get, "/v1/vault", std::nullopt, api::Auth::owner(keys), api::Pre::absent()));
    EXPECT_EQ(keys.bodies.back(), "");
    EXPECT_EQ(keys.asked.back().method, "GET");
    EXPECT_EQ(keys.asked.back().if_none_match, "*");
}

// Runs each text twice, directly through parse_expiry() and as a header on a full reply, so that
// both must agree. White space around the number and one sign are accepted; a value one past
// either end of the signed 64-bit range gives no expiry instead of being clamped.
TEST(ApiCall, ExpiryHeader) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> expiry;
    } cases[] = {
        {"1700000000", 1700000000},
        {"  42\t", 42},
        {"+5", 5},
        {"-5", -5},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"12a", std::nullopt},
        {"1 2", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {"--1", std::nullopt},
        {"0x10", std::nullopt},
        {"1.5", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(api::parse_expiry(c.text), c.expiry) << c.text;
        auto api = api::Api::shared(answering(201, "", std::string(c.text)));
        auto r = api.call(Method::Get, "/v1/vault", std::nullopt, api::Auth::none(), std::nullopt);
        ASSERT_TRUE(r) << c.text;
        EXPECT_EQ(r->expires_at, c.expiry) << c.text;
        EXPECT_EQ(r->status, 201);
    }
    auto api = api::Api::shared(answering(200, "body"));
    auto r = api.call(Method::Get, "/v1/vault", std::nullopt, api::Auth::none(), std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->expires_at, std::nullopt);
    EXPECT_EQ(std::string(r->body.begin(), r->body.end()), "body");
}

// The body is read leniently by field but strictly as a whole. A field of the wrong type is
// dropped alone, so {"error":5,"message":"bad input"} keeps its message. Broken JSON, text after
// the object, or a repeated error or message key discards everything, while a repeated unknown key
// such as x does no harm. Missing pieces fall back to the status, as in "HTTP 400" and http_400.
TEST(ApiCall, RefusalBodies) {
    struct Case {
        std::uint16_t status;
        std::string body;
        std::optional<std::string> code;  // the code text
        bool known;
        std::string message;
        std::string stable;
    } cases[] = {
        {503, R"({"error":"unavailable","message":"down for maintenance"})", "unavailable", true,
         "down for maintenance", "unavailable"},
        {502, "<html><body>Bad Gateway</body></html>", std::nullopt, false, "HTTP 502", "http_502"},
        {400, R"({"error":"brand_new_code"})", "brand_new_code", false, "HTTP 400", "brand_new_code"},
        {409, R"({"error":{"kind":"conflict","detail":1},"message":5})", "conflict", true, "HTTP 409", "conflict"},
        {400, R"({"error":5,"message":"bad input"})", std::nullopt, false, "bad input", "http_400"},
        {400, R"({"error":{"kind":7},"message":"m"})", std::nullopt, false, "m", "http_400"},
        {404, R"({"error":"not_found","message":"gone"} x)", std::nullopt, false, "HTTP 404", "http_404"},
        {404, "{\"error\":\"not_found\",\"message\":\"gone\"}\r\n\t ", "not_found", true, "gone", "not_found"},
        {403, R"({"error":"forbidden","error":"not_found"})", std::nullopt, false, "HTTP 403", "http_403"},
        {403, R"({"error":"forbidden","message":"a","message":"b"})", std::nullopt, false, "HTTP 403", "http_403"},
        {403, R"({"x":1,"x":2,"error":"forbidden","message":"no"})", "forbidden", true, "no", "forbidden"},
        {401, R"({"error":null,"message":null})", std::nullopt, false, "HTTP 401", "http_401"},
        {401, R"(["unauthorized"])", std::nullopt, false, "HTTP 401", "http_401"},
        {401, R"("unauthorized")", std::nullopt, false, "HTTP 401", "http_401"},
        {500, "", std::nullopt, false, "HTTP 500", "http_500"},
        {429, R"({"message":"slow down"})", std::nullopt, false, "slow down", "http_429"},
        {418, R"({"error":"Forbidden"})", "Forbidden", false, "HTTP 418", "Forbidden"},
        {412, "{\"error\":\"precondition_failed\",\"message\":\"caf\xc3\xa9\"}", "precondition_failed", true,
         "caf\xc3\xa9", "precondition_failed"},
    };
    for (const auto& c : cases) {
        auto e = refusal_of(c.status, c.body);
        const auto* s = e.server();
        ASSERT_NE(s, nullptr) << c.body;
        EXPECT_EQ(s->status, c.status);
        EXPECT_EQ(s->message, c.message) << c.body;
        EXPECT_EQ(e.stable_code(), c.stable) << c.body;
        ASSERT_EQ(s->code.has_value(), c.code.has_value()) << c.body;
        if (c.code) {
            EXPECT_EQ(s->code->is_known(), c.known) << c.body;
            if (!c.known) {
                // An unknown word is kept as the server wrote it: "Forbidden" with a capital is
                // not the known forbidden.
                EXPECT_EQ(*s->code->unknown_word(), *c.code);
            }
        }
        std::string shown = c.code ? *c.code : "HTTP " + std::to_string(c.status);
        EXPECT_EQ(e.to_string(), "the server refused (" + shown + "): " + c.message);
    }
    EXPECT_TRUE(refusal_of(503, R"({"error":"unavailable"})").is(proto::api::ErrorCode::Unavailable));
    EXPECT_FALSE(refusal_of(503, R"({"error":"unavailable"})").is(proto::api::ErrorCode::Internal));
}

TEST(ApiCall, HostileRefusalBodiesAreOnlyUnreadable) {
    // 200000 nested arrays stand before a valid error key. A parser that recursed once per level
    // without a limit could run out of stack; here the body must count as unreadable, so conflict
    // is not picked up and the status is used.
    std::string deep = "{\"x\":" + std::string(200000, '[') + std::string(200000, ']') + ",\"error\":\"conflict\"}";
    auto e = refusal_of(500, deep);
    EXPECT_EQ(e.stable_code(), "http_500");
    EXPECT_EQ(e.server()->message, "HTTP 500");
    // The byte 0xff cannot occur in UTF-8. It spoils the whole body, not just the message, so the
    // valid conflict code is lost as well.
    std::string invalid_utf8 = "{\"error\":\"conflict\",\"message\":\"\xff\"}";
    EXPECT_EQ(refusal_of(409, invalid_utf8).stable_code(), "http_409");
}

TEST(ApiCall, TransportFailure) {
    auto fake = std::make_shared<FakeTransport>([](const test::Sent&) {
        return std::unexpected(transport::TransportError{"https://vault.example", "Connection refused", nullptr});
    });
    auto api = api::Api::shared(fake);
    auto r = api.call(Method::Get, "/v1/vault", std::nullopt, api::Auth::none(), std::nullopt);
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is<api::ApiError::Transport>());
    EXPECT_EQ(r.error().to_string(), "could not reach https://vault.example: Connection refused");
    EXPECT_EQ(r.error().stable_code(), "unreachable");
}

TEST(ApiErrorText, OtherCases) {
    using E = api::ApiError;
    // An empty protocol list is worded as "none", so the sentence stays readable. Unexpected and
    // Encode have different texts but share the general code "error".
    struct Case {
        E error;
        std::string text;
        std::string code;
    } cases[] = {
        {E{E::UnsupportedProtocol{{"2", "3"}}},
         "the server does not speak zemlar-vault protocol 1 (it offers 2, 3); use a client that speaks one of those",
         "unsupported_protocol"},
        {E{E::UnsupportedProtocol{{}}},
         "the server does not speak zemlar-vault protocol 1 (it offers none); use a client that speaks one of those",
         "unsupported_protocol"},
        {E{E::Unexpected{"missing field \"version\""}},
         "the server sent an unexpected response: missing field \"version\"", "error"},
        {E{E::Encode{"bad"}}, "could not encode the request: bad", "error"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.to_string(), c.text);
        EXPECT_EQ(c.error.stable_code(), c.code);
    }
}

// The builder keeps the address as typed; the final slash goes only when the transport is built.
// Neither build_transport() nor build() uses the builder up, since both run on the same b.
TEST(ClientBuilder, Defaults) {
    http::ClientBuilder b("https://vault.example/");
    EXPECT_EQ(b.server, "https://vault.example/");
    EXPECT_EQ(b.user_agent, "zemlar-vault/0.4.0");
    EXPECT_EQ(b.proxy, std::nullopt);
    EXPECT_EQ(b.extra_roots, std::nullopt);
    EXPECT_EQ(b.timeout, std::chrono::seconds(120));
    EXPECT_FALSE(b.platform_roots);
    ASSERT_NE(b.events, nullptr);
    auto t = b.build_transport();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->server(), "https://vault.example");
    auto api = b.build();
    ASSERT_TRUE(api);
    EXPECT_EQ(api->events, b.events);
}

TEST(ClientBuilder, BuildErrors) {
    http::ClientBuilder b("ftp://vault.example");
    auto e = b.build();
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().is<http::BuildError::InvalidServer>());
    EXPECT_EQ(e.error().to_string(), "the server URL must start with https://");
    http::ClientBuilder p("https://vault.example");
    p.proxy = "http://[::1";
    auto f = p.build_transport();
    ASSERT_FALSE(f);
    EXPECT_TRUE(f.error().is<http::BuildError::InvalidProxy>());
    EXPECT_TRUE(f.error().to_string().starts_with("the proxy URL is not valid: ")) << f.error().to_string();
}

TEST(ClientNow, IsTheSystemClock) {
    auto before = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
    auto now = client::now();
    EXPECT_GE(static_cast<std::int64_t>(now), before);
    // One extra second is allowed because before is cut to whole seconds and the clock may tick
    // between the two readings.
    EXPECT_LE(static_cast<std::int64_t>(now), before + 1);
}

// Nothing is returned to check, so the test passes if each call comes back. The values include an
// unknown scope, an empty string and the lowest 64-bit expiry.
TEST(ClientEvents, NoEventsTakesEverything) {
    auto sink = events::no_events();
    using events::Progress;
    using events::Warning;
    for (const Progress& p : {Progress{Progress::ProofOfWork{"v", 17}}, Progress{Progress::Deleted{"a/b"}},
                              Progress{Progress::Relinked{"a/b", "a"}}, Progress{Progress::Rekeying{"a", "k", 3, 2}}})
        sink->progress(p);
    for (const Warning& w :
         {Warning{Warning::KeepAliveFailed{"a", "e"}}, Warning{Warning::OpenFailed{"a", "e", true}},
          Warning{Warning::ChildTooDeep{"a", "a/b/c/d/e"}}, Warning{Warning::SealedKeyFails{"a", "e"}},
          Warning{Warning::RelinkFailed{"a/b", "a", "e"}}, Warning{Warning::Detached{"a/b", "a"}},
          Warning{Warning::Revoked{"a", std::string(32, '0'), "future-scope", ""}}})
        sink->warning(w);
    sink->expiry("a", INT64_MIN);
    EXPECT_EQ(events::no_events(), sink);
}

namespace {

// Answers capabilities requests from a list of replies, one per request, repeating the last.
std::shared_ptr<FakeTransport> capabilities_server(std::vector<std::pair<std::uint16_t, std::string>> replies) {
    // Shared and atomic: the lambda takes a copy of the pointer, so copies of the handler still
    // count together, and one test sends requests from eight threads at once.
    auto count = std::make_shared<std::atomic<std::size_t>>(0);
    return std::make_shared<FakeTransport>([=](const test::Sent& s) {
        EXPECT_EQ(s.path, "/v1/capabilities");
        EXPECT_EQ(s.method, Method::Get);
        EXPECT_EQ(s.authorization, std::nullopt);
        EXPECT_EQ(s.body, std::nullopt);
        // fetch_add() returns the count before this request. With five replies, requests 0 to 4
        // take their own and a sixth would get index 4 again. replies must not be empty: size() -
        // 1 would wrap, and at() would throw.
        auto [status, body] = replies.at(std::min(count->fetch_add(1), replies.size() - 1));
        return response(status, body);
    });
}

}  // namespace

// A 404 is an answer, not a failure: the result is a success holding nullopt, require_protocol()
// accepts it, and it is stored like a normal reply.
TEST(ApiCapabilities, NotFoundIsCachedForEveryClone) {
    auto fake = capabilities_server({{404, R"({"error":"not_found","message":"no such path"})"}});
    auto api = api::Api::shared(fake);
    auto clone = api;
    auto first = api.capabilities();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, std::nullopt);
    EXPECT_TRUE(clone.require_protocol());
    auto later = api;  // a clone made after the fetch shares the cell too
    EXPECT_TRUE(later.capabilities());
    EXPECT_EQ(fake->sent().size(), 1u);
    // A client of its own asks again.
    auto other = api::Api::shared(fake);
    EXPECT_TRUE(other.capabilities());
    EXPECT_EQ(fake->sent().size(), 2u);
}

// Each failure leaves the cell empty, so the next call asks again: 500, then text that is not
// JSON, then 503. The fourth reply is stored. The fifth, a 404, is never reached, which is why the
// count ends at 4.
TEST(ApiCapabilities, FailuresAreNotCached) {
    auto fake = capabilities_server({{500, R"({"error":"internal","message":"boom"})"},
                                     {200, "not json"},
                                     {503, ""},
                                     {200, R"({"protocols":["1"],"idle_expiry_days":30})"},
                                     {404, ""}});
    auto api = api::Api::shared(fake);
    auto clone = api;
    auto a = api.capabilities();
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().stable_code(), "internal");
    auto b = clone.capabilities();
    ASSERT_FALSE(b);
    EXPECT_TRUE(b.error().is<api::ApiError::Unexpected>());
    auto c = clone.require_protocol();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().stable_code(), "http_503");
    auto d = api.capabilities();
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->has_value());
    EXPECT_EQ((*d)->protocols, std::vector<std::string>{"1"});
    EXPECT_TRUE(clone.require_protocol());
    EXPECT_EQ(fake->sent().size(), 4u);
}

// Protocols are compared as exact text: "1.0" and " 1" do not count as "1". A list that is present
// but empty is refused, while a body without the field passes, as a 404 does.
TEST(ApiCapabilities, ProtocolCheck) {
    struct Case {
        std::string body;
        std::optional<std::string> refusal;  // the display text, when refused
    } cases[] = {
        {R"({"protocols":["2","3"]})",
         "the server does not speak zemlar-vault protocol 1 (it offers 2, 3); use a client that speaks one of those"},
        {R"({"protocols":[]})",
         "the server does not speak zemlar-vault protocol 1 (it offers none); use a client that speaks one of those"},
        {R"({"protocols":["1.0"]})",
         "the server does not speak zemlar-vault protocol 1 (it offers 1.0); use a client that speaks one of those"},
        {R"({"protocols":[" 1"]})",
         "the server does not speak zemlar-vault protocol 1 (it offers  1); use a client that speaks one of those"},
        {R"({"protocols":["2","1"]})", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const auto& c : cases) {
        auto api = api::Api::shared(capabilities_server({{200, c.body}}));
        auto r = api.require_protocol();
        EXPECT_EQ(r.has_value(), !c.refusal) << c.body;
        if (c.refusal && !r) {
            EXPECT_EQ(r.error().to_string(), *c.refusal);
            EXPECT_EQ(r.error().stable_code(), "unsupported_protocol");
        }
    }
}

TEST(ApiCapabilities, ConcurrentFirstCallersAgree) {
    // Two different replies make a mix-up visible: a caller that returned its own fetch instead of
    // the stored one could show 9 next to 1 and 2.
    auto fake = capabilities_server({{200, R"({"protocols":["1","2"]})"}, {200, R"({"protocols":["9"]})"}});
    auto api = api::Api::shared(fake);
    std::vector<std::thread> threads;
    // Sized before the threads start, so the vector does not move and each thread writes only its
    // own element; no lock is needed.
    std::vector<std::optional<proto::api::Capabilities>> seen(8);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i, clone = api] {
            auto r = clone.capabilities();
            if (r) seen[i] = **r;
        });
    }
    for (auto& t : threads) t.join();
    // Whoever stored first wins, and every caller returns what was stored.
    for (const auto& s : seen) {
        ASSERT_TRUE(s);
        EXPECT_EQ(s->protocols, seen[0]->protocols);
    }
    auto again = api.capabilities();
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->protocols, seen[0]->protocols);
}
