// Optimistic writes: version numbers, preconditions, rights and the server's refusals.
#include <gtest/gtest.h>

#include "tests/cpp/vault/fake_server.hpp"

namespace {

using namespace zv::vault::test;
using zv::vault::RecordKind;

// The result is a view that owns nothing, so the text must outlive its use. The literals passed
// here do.
zv::crypto::ByteView bytes(std::string_view s) { return zv::crypto::as_bytes(s); }

// Answers every write with the version it carries.
void acknowledge(FakeServer& server) {
    // Nothing is stored: the reply only echoes the number. That lets a test write over version 7
    // of a record the server never held. Other methods pass through to the fake server.
    server.intercept = [](const Sent& s, std::size_t) -> std::optional<Reply> {
        if (s.method != Method::Put && s.method != Method::Delete) return std::nullopt;
        const auto v = Json::parse(*s.body)["version"].get<std::uint64_t>();
        return response(200, "{\"version\":" + std::to_string(v) + "}");
    };
}

// A write carries the version after the one it expects, and an absent record starts at 1. A live
// record is guarded by If-Match with its version. An absent or deleted one is guarded by
// If-None-Match "*", yet a deleted one still counts on from its tombstone, so deleted(7) writes 8.
TEST(Write, VersionsAndPreconditions) {
    Bench b;
    auto h = b.owner();
    acknowledge(b.server);
    struct Case {
        Pre pre;
        std::uint64_t version;
        std::optional<std::string> if_match;
        std::optional<std::string> if_none_match;
    };
    const Case cases[] = {
        {Pre::absent(), 1, std::nullopt, "*"},
        {Pre::live(7), 8, "7", std::nullopt},
        {Pre::deleted(7), 8, std::nullopt, "*"},
    };
    // The cases share one handle, so its pin goes from 1 to 8 and then sees 8 again. An equal
    // version is accepted.
    for (const auto& c : cases) {
        auto v = h.put("db", bytes("value"), c.pre);
        ASSERT_TRUE(v.has_value()) << v.error().message();
        EXPECT_EQ(*v, c.version);
        const auto sent = b.server.sent().back();
        EXPECT_EQ(sent.method, Method::Put);
        // The path carries the index of the name in hex, not the name itself.
        EXPECT_EQ(sent.path, "/v1/secrets/" + b.world.index(RecordKind::Secret, "db").to_hex());
        EXPECT_EQ(sent.if_match, c.if_match);
        EXPECT_EQ(sent.if_none_match, c.if_none_match);
        const auto body = Json::parse(*sent.body);
        EXPECT_EQ(body["version"], c.version);
        EXPECT_EQ(body["generation"], 1);
        EXPECT_TRUE(body.contains("value_ct"));
    }
    // A delete is a write too: it takes the next version, 7 to 8, under If-Match, but its body has
    // no ciphertext.
    auto d = h.delete_secret("db", 7);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(*d, 8u);
    const auto sent = b.server.sent().back();
    EXPECT_EQ(sent.method, Method::Delete);
    EXPECT_EQ(sent.if_match, "7");
    EXPECT_FALSE(Json::parse(*sent.body).contains("value_ct"));
    // The acknowledged delete is pinned like a put.
    EXPECT_EQ(h.pins().secrets.at(b.world.index(RecordKind::Secret, "db")), 8u);
}

// No interception here: the fake server stores what is written, so reads decrypt the handle's own
// records.
TEST(Write, RoundTripThroughTheServer) {
    Bench b;
    auto h = b.owner();
    ASSERT_EQ(h.put("db", bytes("one"), Pre::absent()), 1u);
    ASSERT_EQ(h.put("db", bytes("two"), Pre::live(1)), 2u);
    EXPECT_EQ(h.get("db", std::nullopt)->value.str(), "two");
    ASSERT_EQ(h.put_config("app", std::nullopt, bytes("plain"), Pre::absent()), 1u);
    auto doc = h.get_config("app", std::nullopt);
    // A config written without a format reads back as Text.
    EXPECT_EQ(doc->format, zv::seal::envelope::ConfigFormat::Text);
    ASSERT_EQ(h.put_config("app", zv::seal::envelope::ConfigFormat::Json, bytes("{}"), Pre::live(1)), 2u);
    EXPECT_EQ(h.get_config("app", std::nullopt)->format, zv::seal::envelope::ConfigFormat::Json);
    // Deleting version 2 writes version 3 as a tombstone, and a later read reports not_found
    // instead of an empty document.
    ASSERT_EQ(h.delete_config("app", 2), 3u);
    EXPECT_EQ(h.get_config("app", std::nullopt).error().code(), "not_found");
    // What an owner wrote, a token of the vault reads.
    EXPECT_EQ(b.token(Scope::Read).get("db", std::nullopt)->value.str(), "two");
}

// Rights to write secrets and configs are separate: ConfigWrite has only the second, Append and
// Admin have both, and Meta, Config and Read have neither.
TEST(Write, RightsByScope) {
    struct Case {
        Scope scope;
        bool secrets;
        bool configs;
    };
    const Case cases[] = {
        {Scope::Meta, false, false}, {Scope::Append, true, true},  {Scope::Config, false, false},
        {Scope::ConfigWrite, false, true}, {Scope::Read, false, false}, {Scope::Admin, true, true},
    };
    for (const auto& c : cases) {
        // A new bench for each scope keeps Pre::absent() true, since an earlier scope may have
        // written the same names.
        Bench b;
        auto h = b.token(c.scope);
        const std::size_t before = b.server.sent().size();
        auto s = h.put("db", bytes("x"), Pre::absent());
        EXPECT_EQ(s.has_value(), c.secrets) << Scope(c.scope).word();
        auto t = h.delete_secret("db", 1);
        auto cfg = h.put_config("app", std::nullopt, bytes("x"), Pre::absent());
        EXPECT_EQ(cfg.has_value(), c.configs) << Scope(c.scope).word();
        if (!c.secrets) {
            EXPECT_EQ(s.error().message(), "the token's vault: this credential may not write secrets");
            EXPECT_EQ(t.error().message(), "the token's vault: this credential may not write secrets");
        }
        if (!c.configs) {
            EXPECT_EQ(cfg.error().message(), "the token's vault: this credential may not write configs");
        }
        if (!c.secrets && !c.configs) {
            // When both kinds are denied, the request count shows that the handle refused by
            // itself, without asking the server.
            EXPECT_EQ(b.server.sent().size(), before);
        }
    }
}

// Five puts bring db to version 5, so expecting 3 or 4 must fail. The error names both the
// expected and the current version, and its ending tells a write from a delete.
TEST(Write, Conflicts) {
    Bench b;
    for (int i = 0; i < 5; ++i) b.put(RecordKind::Secret, "db", "v");
    auto h = b.owner();
    auto stale = h.put("db", bytes("x"), Pre::live(3));
    ASSERT_FALSE(stale.has_value());
    EXPECT_EQ(stale.error().code(), "conflict");
    EXPECT_EQ(stale.error().message(),
              "db changed on the server: expected version 3, the server has version 5; nothing was overwritten");
    auto gone = h.delete_secret("db", 4);
    EXPECT_EQ(gone.error().message(),
              "db changed on the server: expected version 4, the server has version 5; nothing was deleted");
    // The server refuses an absent expectation although it holds nothing: "none".
    b.server.intercept = [](const Sent& s, std::size_t) -> std::optional<Reply> {
        if (s.method == Method::Put) return refusal(409, "version_mismatch");
        return std::nullopt;
    };
    auto fresh = h.put_config("app", std::nullopt, bytes("x"), Pre::absent());
    EXPECT_EQ(fresh.error().message(),
              "app changed on the server: expected no existing record, the server has version none; nothing was overwritten");
    auto conflict = fresh.error().get_if<zv::error::Error::Conflict>();
    ASSERT_NE(conflict, nullptr);
    // With no current version known, the field stays empty, and the message prints "none" for it.
    EXPECT_FALSE(conflict->current.has_value());
    // The intercepted reply is the same for both names, yet this message says version 5, so the
    // number does not come from that reply. An expected tombstone is worded as "no existing
    // record", like an absent one.
    EXPECT_EQ(h.put("db", bytes("x"), Pre::deleted(5)).error().message(),
              "db changed on the server: expected no existing record, the server has version 5; nothing was overwritten");
}

// A forbidden write and a stale generation get messages of the client's own, naming the record.
// Other refusals keep the server's code and text. A plain "conflict" belongs to these and is not
// treated as "version_mismatch".
TEST(Write, Refusals) {
    struct Case {
        Response reply;
        std::string code;
        std::string message;
    };
    const Case cases[] = {
        {refusal(403, "forbidden"), "forbidden", "acme/dev: this credential may not write secret db"},
        {refusal(409, "stale_generation"), "stale_generation",
         "acme/dev: the vault was rotated while writing db; open it again (or refresh the handle) and retry"},
        {refusal(409, "conflict", "busy"), "conflict", "acme/dev: the server refused (conflict): busy"},
        {refusal(413, "value_too_large", "too big"), "value_too_large", "acme/dev: the server refused (value_too_large): too big"},
    };
    for (const auto& c : cases) {
        Bench b;
        auto h = b.owner();
        b.server.intercept = [&](const Sent& s, std::size_t) -> std::optional<Reply> {
            // Only the put is refused, so other requests still get the fake server's normal
            // answers.
            if (s.method == Method::Put) return c.reply;
            return std::nullopt;
        };
        auto r = h.put("db", bytes("x"), Pre::absent());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().code(), c.code);
        EXPECT_EQ(r.error().message(), c.message);
    }
}

// Expecting version 7 means version 8 was written, so an acknowledgement of 9 is rejected as an
// integrity failure.
TEST(Write, AcknowledgedVersionMustBeTheWrittenOne) {
    Bench b;
    auto h = b.owner();
    b.server.intercept = [](const Sent& s, std::size_t) -> std::optional<Reply> {
        if (s.method == Method::Put) return response(200, "{\"version\":9}");
        return std::nullopt;
    };
    auto r = h.put("db", bytes("x"), Pre::live(7));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), "binding_mismatch");
    EXPECT_EQ(r.error().message(), "acme/dev: integrity check failed: the written version does not match what was signed");
    // The wrong number must not be pinned, or later reads of the true version could look like a
    // rollback.
    EXPECT_TRUE(h.pins().secrets.empty());
}

// A "zv:" prefix is not reserved at this level. A name of 257 bytes fails while encrypting, and
// the error repeats it in full.
TEST(Write, NamesAreTakenAsTheyCome) {
    Bench b;
    auto h = b.owner();
    ASSERT_TRUE(h.put("zv:internal", bytes("x"), Pre::absent()).has_value());
    auto long_name = h.put(std::string(257, 'n'), bytes("x"), Pre::absent());
    ASSERT_FALSE(long_name.has_value());
    EXPECT_EQ(long_name.error().message().rfind("acme/dev: encrypting secret " + std::string(257, 'n') + ": ", 0), 0u);
}

}  // namespace
