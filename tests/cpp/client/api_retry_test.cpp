// A rate-limit refusal that names a wait is waited out and the call sent again, signed afresh,
// when sending it twice cannot act twice; anything else comes back as the refusal.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "client/api.hpp"
#include "tests/cpp/client/fake.hpp"
#include "tests/cpp/support/recorder.hpp"

using namespace zv;
using namespace zv::client;
using client::test::FakeKeys;
using client::test::FakeTransport;
using transport::Method;

namespace {

// The code inside this body matters as much as the 429 status. The case named "another refusal"
// keeps the status and the wait but swaps the code for "unavailable", and that call must not be
// repeated.
constexpr std::string_view k_limited = R"({"error":"rate_limited","message":"slow down"})";

// Passing nullopt leaves the wait unnamed, which is different from "0": the first gives one
// request and the second gives two.
transport::Response limited(std::optional<std::string> retry_after, std::string_view body = k_limited) {
    auto r = client::test::response(429, body);
    r.retry_after = std::move(retry_after);
    return r;
}

// Refuses the first `refusals` requests with `first`, then answers 200.
std::shared_ptr<FakeTransport> limiting(int refusals, transport::Response first) {
    // The counter sits behind a shared_ptr because std::function needs a copyable callable and an
    // atomic cannot be copied. Every copy of the lambda therefore counts on the same number.
    auto n = std::make_shared<std::atomic<int>>(0);
    return std::make_shared<FakeTransport>([=](const client::test::Sent&) {
        // fetch_add returns the count before the increment. With one refusal allowed, the first
        // request sees 0 and is refused, and the second sees 1 and gets the 200.
        return n->fetch_add(1) < refusals ? first : client::test::response(200, "{}");
    });
}

}  // namespace

TEST(ApiRetry, WaitsOutRateLimitsWhereSendingAgainIsSafe) {
    struct Case {
        const char* label;
        Method method;
        std::optional<api::Pre> pre;
        transport::Response reply;
        std::size_t requests;  // how many the call makes: 2 when it waited and tried again
    } cases[] = {
        {"read", Method::Get, std::nullopt, limited("1"), 2},
        {"write expecting no record", Method::Put, api::Pre::absent(), limited(" 1 "), 2},
        {"write expecting a version", Method::Delete, api::Pre::live(3), limited("0"), 2},
        {"change without precondition", Method::Post, std::nullopt, limited("1"), 1},
        {"no retry-after", Method::Get, std::nullopt, limited(std::nullopt), 1},
        {"a date for retry-after", Method::Get, std::nullopt, limited("Wed, 21 Oct 2037 07:28:00 GMT"), 1},
        {"a wait past the bound", Method::Get, std::nullopt, limited("61"), 1},
        {"another refusal", Method::Get, std::nullopt,
         limited("1", R"({"error":"unavailable","message":"busy"})"), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FakeKeys keys;
        auto fake = limiting(1, c.reply);
        auto api = api::Api::shared(fake);
        auto recorder = std::make_shared<zv::test::Recorder>();
        api.events = recorder;
        std::string body = "{}";
        auto r = api.call(c.method, "/v1/secrets/ab", crypto::as_bytes(body), api::Auth::owner(keys), c.pre);
        // Counting comes first, since the checks below depend on whether a second request went
        // out.
        ASSERT_EQ(fake->sent().size(), c.requests);
        if (c.requests == 1) {
            ASSERT_FALSE(r.has_value());
            // A call that is not repeated hands back the original refusal, and without a wait no
            // warning is recorded.
            EXPECT_EQ(r.error().server()->status, 429);
            EXPECT_TRUE(recorder->warnings().empty());
            continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        // Signed once per attempt: the server takes each nonce only once.
        EXPECT_EQ(keys.asked.size(), 2u);
        const auto warnings = recorder->warnings();
        ASSERT_EQ(warnings.size(), 1u);
        const auto* w = std::get_if<events::Warning::RateLimited>(&warnings[0].value);
        ASSERT_NE(w, nullptr);
        // This holds for the "0" case too, so a zero wait is reported as one second. The " 1 "
        // case shows that spaces around the number are accepted.
        EXPECT_EQ(w->seconds, 1u);
    }
}

TEST(ApiRetry, TheWaitIsAnnouncedOncePerClient) {
    FakeKeys keys;
    auto n = std::make_shared<std::atomic<int>>(0);
    // Every other request is refused.
    auto fake = std::make_shared<FakeTransport>([=](const client::test::Sent&) {
        // Requests are numbered from 0 and the even ones are refused, so each of the two calls
        // below costs a refusal and a success: four requests in all.
        return n->fetch_add(1) % 2 == 0 ? limited("1") : client::test::response(200, "{}");
    });
    auto api = api::Api::shared(fake);
    auto recorder = std::make_shared<zv::test::Recorder>();
    api.events = recorder;
    // The copy is made after events is set, so both clients report to the same recorder. Two waits
    // with one warning show that the note of having announced a wait is shared between copies, not
    // kept in each.
    const api::Api clone = api;
    for (const api::Api* a : std::initializer_list<const api::Api*>{&api, &clone})
        ASSERT_TRUE(a->call(Method::Get, "/v1/vault", std::nullopt, api::Auth::owner(keys), std::nullopt));
    EXPECT_EQ(fake->sent().size(), 4u);
    EXPECT_EQ(recorder->warnings().size(), 1u);
}
