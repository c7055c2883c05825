// Reading every secret at once: the reads run side by side, yet each is checked as a single read
// is, the set keeps the listing's order, and a lie anywhere fails the whole read the same way.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <thread>

#include "token/token.hpp"
#include "tests/cpp/vault/fake_server.hpp"

namespace {

using namespace zv::vault::test;
using zv::vault::RecordKind;

std::string flip_b64(const std::string& text) {
    auto bytes = zv::proto::ids::B64::from_base64url(text).value().bytes();
    bytes[bytes.size() / 2] ^= 1;
    return zv::proto::ids::B64(bytes).to_base64url();
}

// The refusal a server sends as it turns away a connection past what one address may hold.
Reply turned_away() {
    const std::string body = R"({"error":"rate_limited","message":"this address holds as many connections as it may"})";
    return Response{zv::crypto::Bytes(body.begin(), body.end()), std::nullopt, std::nullopt, 429};
}

std::string name_of(int i) { return "s" + std::string(i < 10 ? "0" : "") + std::to_string(i); }

class ReadMany : public ::testing::Test {
protected:
    static constexpr int k_secrets = 40;

    void SetUp() override {
        // Written out of order, some with older versions and one deleted, around a reserved name.
        std::vector<int> order(k_secrets);
        for (int i = 0; i < k_secrets; ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), std::mt19937(7));
        for (const int i : order) {
            if (i % 3 == 0) b.put(RecordKind::Secret, name_of(i), "old " + name_of(i));
            b.put(RecordKind::Secret, name_of(i), "value of " + name_of(i));
        }
        b.put(RecordKind::Secret, "gone", "x");
        b.put(RecordKind::Secret, "gone", std::nullopt);
        b.put(RecordKind::Secret, "zv:internal", "z");
        const Token t = b.add_token(TolerantScope::known(Scope::Read));
        vault.emplace(zv::token::Vault::with_api(t.text, b.api()).value());
    }

    std::string record_path(std::string_view name) {
        return "/v1/secrets/" + b.world.index(RecordKind::Secret, name).to_hex() + "/versions/";
    }

    // The server alters its replies for the named secrets' records.
    void lie_about(std::vector<std::string> names, std::function<void(Json&)> mutate) {
        std::vector<std::string> prefixes;
        for (const auto& n : names) prefixes.push_back(record_path(n));
        b.server.alter = [prefixes, mutate](const Sent& s, Response& r) {
            const bool hit = std::any_of(prefixes.begin(), prefixes.end(),
                                         [&](const std::string& p) { return s.path.starts_with(p); });
            if (!hit || r.status != 200) return;
            Json j = Json::parse(body_text(r));
            mutate(j);
            const std::string text = j.dump();
            r.body.assign(text.begin(), text.end());
        };
    }

    std::string context(std::string_view name, std::uint64_t version) {
        return "the token's vault: version " + std::to_string(version) + " of secret " + std::string(name) + ": ";
    }

    Bench b;
    std::optional<zv::token::Vault> vault;
};

TEST_F(ReadMany, KeepsTheListingOrderAndEveryValue) {
    auto all = vault->readable(std::nullopt);
    ASSERT_TRUE(all.has_value()) << all.error().message();
    ASSERT_EQ(all->size(), static_cast<std::size_t>(k_secrets));
    for (int i = 0; i < k_secrets; ++i) {
        const auto& s = (*all)[static_cast<std::size_t>(i)];
        EXPECT_EQ(s.name, name_of(i));
        EXPECT_EQ(s.value.str(), "value of " + name_of(i));
        EXPECT_EQ(s.version, i % 3 == 0 ? 2u : 1u);
    }
    // Names given in any order come back in the listing's.
    auto some = vault->readable(std::vector<std::string>{"s31", "s02", "s17"});
    ASSERT_TRUE(some.has_value()) << some.error().message();
    std::vector<std::string> names;
    for (const auto& s : *some) names.push_back(s.name);
    EXPECT_EQ(names, (std::vector<std::string>{"s02", "s17", "s31"}));
}

TEST_F(ReadMany, ALieInTheMiddleFailsAsASingleReadWould) {
    const auto other = b.world.record(RecordKind::Secret, "s05", std::string("planted"), 1);
    struct Case {
        std::string what;
        std::function<void(Json&)> mutate;
        std::string code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"signature", [](Json& j) { j["sig"] = flip_b64(j["sig"]); }, "bad_signature",
         context("s20", 1) + "the record signature does not verify"},
        {"value", [](Json& j) { j["value_ct"] = flip_b64(j["value_ct"]); }, "bad_signature",
         context("s20", 1) + "the record signature does not verify"},
        {"version", [](Json& j) { j["version"] = 2; }, "binding_mismatch",
         "the token's vault: integrity check failed: the record version does not match what was signed"},
        {"another name's record", [&](Json& j) { j = Json::parse(json_of(other)); }, "binding_mismatch",
         "the token's vault: integrity check failed: the record index does not match what was signed"},
        {"deleted flag", [](Json& j) { j["tombstone"] = true; }, "binding_mismatch",
         context("s20", 1) + "the tombstone flag does not match what was signed"},
    };
    for (const auto& c : cases) {
        lie_about({"s20"}, c.mutate);
        auto one = vault->secret_version("s20", 1);
        ASSERT_FALSE(one.has_value()) << c.what;
        auto all = vault->readable(std::nullopt);
        ASSERT_FALSE(all.has_value()) << c.what;
        EXPECT_EQ(all.error().code(), c.code) << c.what;
        EXPECT_EQ(all.error().message(), c.message) << c.what;
        EXPECT_EQ(all.error().message(), one.error().message()) << c.what;
    }
}

TEST_F(ReadMany, TheFirstFailureInOrderIsTheOneReported) {
    // Two lies: the one that comes first by name is reported, however the reads interleave.
    lie_about({"s08", "s33"}, [](Json& j) { j["sig"] = flip_b64(j["sig"]); });
    for (int round = 0; round < 5; ++round) {
        auto all = vault->readable(std::nullopt);
        ASSERT_FALSE(all.has_value());
        EXPECT_EQ(all.error().message(), context("s08", 1) + "the record signature does not verify");
    }
    // A read that cannot reach the server fails the set too.
    b.server.alter = nullptr;
    const std::string path = record_path("s25");
    b.server.intercept = [path](const Sent& s, std::size_t) -> std::optional<Reply> {
        if (s.path.starts_with(path)) return std::unexpected(TransportError{"http://127.0.0.1:1", "connection reset", nullptr});
        return std::nullopt;
    };
    auto cut = vault->readable(std::nullopt);
    ASSERT_FALSE(cut.has_value());
    EXPECT_NE(cut.error().message().find("connection reset"), std::string::npos) << cut.error().message();
}

TEST_F(ReadMany, ALieInTheListingIsCaughtAsCheckingInOrderWould) {
    // The listed entries are checked side by side; of two bad ones, the one the server lists first
    // is reported, and by listing and reading alike.
    for (const auto& [first, second] : {std::pair{6, 30}, std::pair{31, 2}}) {
        auto reported = std::make_shared<std::string>();
        b.server.alter = [first, second, reported](const Sent& s, Response& r) {
            if (!s.path.starts_with("/v1/secrets?")) return;
            Json j = Json::parse(body_text(r));
            auto& items = j["items"];
            items[second]["sig"] = flip_b64(items[second]["sig"]);
            items[first]["written_at"] = 5;
            const std::size_t earlier = static_cast<std::size_t>(std::min(first, second));
            *reported = items[earlier]["name_hmac"].get<std::string>();
            const std::string text = j.dump();
            r.body.assign(text.begin(), text.end());
        };
        for (int round = 0; round < 3; ++round) {
            auto listed = vault->list();
            ASSERT_FALSE(listed.has_value());
            const auto index = zv::proto::ids::NameHmac::from_hex(*reported).value();
            std::string name = "gone";
            for (int i = 0; i < k_secrets; ++i)
                if (b.world.index(RecordKind::Secret, name_of(i)) == index) name = name_of(i);
            if (b.world.index(RecordKind::Secret, "zv:internal") == index) name = "zv:internal";
            EXPECT_EQ(listed.error().code(), "bad_signature");
            EXPECT_EQ(listed.error().message(),
                      "the token's vault: secret " + name + ": the record signature does not verify");
            auto all = vault->readable(std::nullopt);
            ASSERT_FALSE(all.has_value());
            EXPECT_EQ(all.error().message(), listed.error().message());
        }
    }
}

TEST_F(ReadMany, ReadsTurnedAwayAreTriedOnceMoreOneAfterAnother) {
    // The server turns reads away as it does connections past what one address may hold.
    const auto turn_away = [&](std::function<bool(const Sent&)> refuse) {
        b.server.intercept = [refuse](const Sent& s, std::size_t) -> std::optional<Reply> {
            if (!s.path.starts_with("/v1/secrets/") || !refuse(s)) return std::nullopt;
            return turned_away();
        };
    };
    // Only the caller's own connection is kept: the set is whole and in order all the same.
    const auto caller = std::this_thread::get_id();
    turn_away([caller](const Sent&) { return std::this_thread::get_id() != caller; });
    auto all = vault->readable(std::nullopt);
    ASSERT_TRUE(all.has_value()) << all.error().message();
    ASSERT_EQ(all->size(), static_cast<std::size_t>(k_secrets));
    for (int i = 0; i < k_secrets; ++i) EXPECT_EQ((*all)[static_cast<std::size_t>(i)].value.str(), "value of " + name_of(i));
    // A connection closed under its request, as a server that turned it away may close it, is the same.
    b.server.intercept = [caller](const Sent& s, std::size_t) -> std::optional<Reply> {
        if (!s.path.starts_with("/v1/secrets/") || std::this_thread::get_id() == caller) return std::nullopt;
        const std::error_code reset(ECONNRESET, std::system_category());
        return std::unexpected(TransportError{"http://127.0.0.1:1", reset.message(),
                                              std::make_shared<zv::client::transport::Failure>(reset, reset.message())});
    };
    auto again = vault->readable(std::nullopt);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(again->size(), static_cast<std::size_t>(k_secrets));
    // Refused every time: the refusal is reported after one more try, and no read is made a third time.
    const std::string path = record_path("s22");
    turn_away([path](const Sent& s) { return s.path.starts_with(path); });
    const std::size_t before = b.server.count(path);
    auto refused = vault->readable(std::nullopt);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), "rate_limited");
    EXPECT_EQ(b.server.count(path) - before, 2u);
}

TEST_F(ReadMany, ALieCaughtWhileOtherReadsWereTurnedAwayIsStillReported) {
    // s01's read is held until s04's has been answered with a lie told once, then turned away:
    // the reads are tried again in order, and the lie already caught ends them.
    auto lied = std::make_shared<std::atomic<bool>>(false);
    auto refused = std::make_shared<std::atomic<bool>>(false);
    const std::string held = record_path("s01"), lying = record_path("s04");
    b.server.arrive = [held, lied](const Sent& s) {
        if (!s.path.starts_with(held)) return;
        // Not for ever: with no other thread reading, s04 comes after this one.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!*lied && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    b.server.intercept = [held, refused](const Sent& s, std::size_t) -> std::optional<Reply> {
        if (!s.path.starts_with(held) || refused->exchange(true)) return std::nullopt;
        return turned_away();
    };
    b.server.alter = [lying, lied](const Sent& s, Response& r) {
        if (!s.path.starts_with(lying) || r.status != 200 || lied->exchange(true)) return;
        Json j = Json::parse(body_text(r));
        j["sig"] = flip_b64(j["sig"]);
        const std::string text = j.dump();
        r.body.assign(text.begin(), text.end());
    };
    auto all = vault->readable(std::nullopt);
    ASSERT_FALSE(all.has_value());
    EXPECT_EQ(all.error().message(), context("s04", 1) + "the record signature does not verify");
}

}  // namespace
