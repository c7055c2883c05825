// Reading one record: what is served is checked before it is believed.
#include <gtest/gtest.h>

#include <functional>

#include "tests/cpp/vault/fake_server.hpp"

namespace {

using namespace zv::vault::test;
using zv::vault::RecordKind;

// Alters the JSON of every successful reply whose path starts with the prefix.
void alter_prefix(FakeServer& server, std::string prefix, std::function<void(Json&)> f) {
    // Matching by prefix means that altering a record's path also alters its "/versions/1"
    // replies, and "/v1/vault" also covers the paths below it. Each call replaces the alteration
    // set before.
    server.alter = [prefix = std::move(prefix), f = std::move(f)](const Sent& s, Response& r) {
        if (!s.path.starts_with(prefix) || r.status != 200) return;
        Json j = Json::parse(body_text(r));
        f(j);
        const std::string text = j.dump();
        r.body.assign(text.begin(), text.end());
    };
}

// Flips one bit in the middle byte, so it works for signatures and ciphertexts of any length from
// one byte up; 64 bytes change at byte 32. The text remains valid base64url.
std::string flip_b64(const std::string& text) {
    auto bytes = zv::proto::ids::B64::from_base64url(text).value().bytes();
    bytes[bytes.size() / 2] ^= 1;
    return zv::proto::ids::B64(bytes).to_base64url();
}

class Read : public ::testing::Test {
protected:
    // The secret gets two versions, so version 2 is current and 1 is history. The handle is opened
    // last and has pinned no record when a test begins.
    void SetUp() override {
        b.put(RecordKind::Secret, "db", "first");
        b.put(RecordKind::Secret, "db", "second");
        b.put(RecordKind::Config, "app", "port = 1");
        handle.emplace(b.owner());
    }
    // Records are addressed by the hex form of their index and not by name, so a test that targets
    // one reply has to compute the index the same way.
    std::string path(RecordKind kind, std::string_view name) {
        return std::string(kind == RecordKind::Secret ? "/v1/secrets/" : "/v1/configs/") +
               b.world.index(kind, name).to_hex();
    }
    Bench b;
    std::optional<zv::vault::Handle> handle;
};

TEST_F(Read, CurrentAndOlderVersions) {
    auto now = handle->get("db", std::nullopt);
    ASSERT_TRUE(now.has_value()) << now.error().message();
    EXPECT_EQ((std::tuple{now->name, std::string(now->value.str()), now->version}),
              (std::tuple{std::string("db"), std::string("second"), std::uint64_t{2}}));
    // Reading the current version pins it.
    EXPECT_EQ(handle->pins().secrets.at(b.world.index(RecordKind::Secret, "db")), 2u);
    auto old = handle->get("db", 1);
    ASSERT_TRUE(old.has_value());
    EXPECT_EQ(old->value.str(), "first");
    // Asking for version 1 by number must not pull the pin down from 2.
    EXPECT_EQ(handle->pins().secrets.at(b.world.index(RecordKind::Secret, "db")), 2u);
    auto doc = handle->get_config("app", std::nullopt);
    ASSERT_TRUE(doc.has_value()) << doc.error().message();
    EXPECT_EQ(doc->body.str(), "port = 1");
    EXPECT_EQ(doc->format, zv::seal::envelope::ConfigFormat::Toml);
    EXPECT_EQ(doc->version, 1u);
}

TEST_F(Read, LiesAboutTheCurrentVersion) {
    struct Case {
        std::string what;
        std::function<void(Json&)> mutate;
        std::string code;
        std::string message;
    };
    // Errors found while opening a record name the record and its version. The index case below
    // lacks this prefix because it is refused earlier.
    const std::string context = "acme/dev: version 2 of secret db: ";
    const std::vector<Case> cases = {
        {"index, before the signature",
         [](Json& j) {
             // The 64 hex digits form a well-sized but wrong index, and the signature is broken as
             // well. The index error must win, as the signature is looked at later.
             j["name_hmac"] = std::string(64, 'c');
             j["sig"] = flip_b64(j["sig"]);
         },
         "binding_mismatch", "acme/dev: integrity check failed: the record index does not match what was signed"},
        {"generation", [](Json& j) { j["generation"] = 2; }, "stale_generation",
         context + "the keys are for generation 1, the record or vault is at generation 2"},
        {"tombstone flag with a value", [](Json& j) { j["tombstone"] = true; }, "binding_mismatch",
         context + "the tombstone flag does not match what was signed"},
        {"value without the flag", [](Json& j) { j.erase("value_ct"); }, "binding_mismatch",
         context + "the tombstone flag does not match what was signed"},
        {"signature", [](Json& j) { j["sig"] = flip_b64(j["sig"]); }, "bad_signature",
         context + "the record signature does not verify"},
        {"swapped value", [](Json& j) { j["value_ct"] = flip_b64(j["value_ct"]); }, "bad_signature",
         context + "the record signature does not verify"},
    };
    for (const auto& c : cases) {
        // One handle serves all cases, and each round overwrites the previous alteration.
        alter_prefix(b.server, path(RecordKind::Secret, "db"), c.mutate);
        auto r = handle->get("db", std::nullopt);
        ASSERT_FALSE(r.has_value()) << c.what;
        EXPECT_EQ(r.error().code(), c.code) << c.what;
        EXPECT_EQ(r.error().message(), c.message) << c.what;
        // A refused reply must leave no pin. Otherwise a lying server could raise the pin with a
        // false version and make honest replies look like rollbacks.
        EXPECT_TRUE(handle->pins().secrets.empty()) << c.what;
    }
}

TEST_F(Read, ARecordServedUnderAnotherNamesIndex) {
    // The server answers for "db" with the record of "api": the index gives it away.
    const auto api = b.put(RecordKind::Secret, "api", "key");
    b.server.intercept = [&](const Sent& s, std::size_t) -> std::optional<Reply> {
        if (s.path == path(RecordKind::Secret, "db")) return response(200, json_of(api));
        return std::nullopt;
    };
    EXPECT_EQ(handle->get("db", std::nullopt).error().code(), "binding_mismatch");
}

TEST_F(Read, NamedVersions) {
    // Asked for 1, served 2.
    b.server.intercept = [&](const Sent& s, std::size_t) -> std::optional<Reply> {
        if (s.path == path(RecordKind::Secret, "db") + "/versions/1")
            return response(200, json_of(b.server.records[{RecordKind::Secret, b.world.index(RecordKind::Secret, "db")}][1]));
        return std::nullopt;
    };
    auto r = handle->get("db", 1);
    EXPECT_EQ(r.error().message(), "acme/dev: integrity check failed: the record version does not match what was signed");
    b.server.intercept = nullptr;
    // An old version is history, not a rollback, but it is still opened and checked.
    ASSERT_TRUE(zv::vault::HandleSteps::check_version(*handle, RecordKind::Secret, b.world.index(RecordKind::Secret, "db"), 7).has_value());
    EXPECT_EQ(handle->get("db", 1)->value.str(), "first");
    // The rollback exemption covers only the version number: a named old version with a bad
    // signature is refused.
    alter_prefix(b.server, path(RecordKind::Secret, "db") + "/versions/1", [](Json& j) { j["sig"] = flip_b64(j["sig"]); });
    EXPECT_EQ(handle->get("db", 1).error().code(), "bad_signature");
    b.server.alter = nullptr;
    auto rolled = handle->get("db", std::nullopt);
    EXPECT_EQ(rolled.error().code(), "version_rollback");
    EXPECT_EQ(rolled.error().message(),
              "acme/dev: integrity check failed: version rollback: this client saw version 7, the server now shows 2");
}

TEST_F(Read, NotFoundAndMovedOn) {
    auto none = handle->get("nope", std::nullopt);
    EXPECT_EQ(none.error().code(), "not_found");
    EXPECT_EQ(none.error().message(), "acme/dev: no secret named nope");
    EXPECT_EQ(handle->get("db", 9).error().message(), "acme/dev: secret db has no version 9");
    EXPECT_EQ(handle->get_config("nope", std::nullopt).error().message(), "acme/dev: no config named nope");

    // The vault has moved to generation 3 since the handle opened.
    alter_prefix(b.server, "/v1/vault", [](Json& j) { j["generation"] = 3; });
    auto moved = handle->get("nope", std::nullopt);
    EXPECT_EQ(moved.error().code(), "stale_generation");
    EXPECT_EQ(moved.error().message(),
              "acme/dev: the vault moved to generation 3 since this handle was opened, so its records are under new "
              "keys; refresh it");
    // A status that cannot be had is no evidence of a move.
    b.server.alter = nullptr;
    // With the status refused, the original not-found answer stands and the 503 is not shown to
    // the caller.
    b.server.intercept = [](const Sent& s, std::size_t) -> std::optional<Reply> {
        if (s.path == "/v1/vault") return refusal(503, "unavailable");
        return std::nullopt;
    };
    EXPECT_EQ(handle->get("nope", std::nullopt).error().message(), "acme/dev: no secret named nope");
    // The server's code is kept, but the message is rewritten to name the record the credential
    // may not read.
    b.server.intercept = [](const Sent& s, std::size_t) -> std::optional<Reply> {
        if (s.path.starts_with("/v1/secrets/")) return refusal(403, "forbidden");
        return std::nullopt;
    };
    auto forbidden = handle->get("db", std::nullopt);
    EXPECT_EQ(forbidden.error().code(), "forbidden");
    EXPECT_EQ(forbidden.error().message(), "acme/dev: this credential may not read secret db");
}

TEST_F(Read, DeletedRecords) {
    // Adds "v3" to "v5" as versions 3 to 5, so each value matches its version. The put without a
    // value then writes the deletion as version 6.
    for (int i = 0; i < 3; ++i) b.put(RecordKind::Secret, "db", "v" + std::to_string(i + 3));
    b.put(RecordKind::Secret, "db", std::nullopt);
    auto gone = handle->get("db", std::nullopt);
    EXPECT_EQ(gone.error().code(), "not_found");
    EXPECT_EQ(gone.error().message(), "acme/dev: db was deleted at version 6");
    // Deletion hides only the current state; earlier versions can still be read by number.
    EXPECT_EQ(handle->get("db", 5)->value.str(), "v5");
    // The config had one version from SetUp, so its deletion is version 2.
    b.put(RecordKind::Config, "app", std::nullopt);
    EXPECT_EQ(handle->get_config("app", std::nullopt).error().message(), "acme/dev: config app was deleted at version 2");
}

TEST_F(Read, RightsByScope) {
    struct Case {
        Scope scope;
        bool secrets;
        bool configs;
    };
    // Meta and Append read neither kind, the two config scopes read configs only, and Read and
    // Admin read both.
    const Case cases[] = {
        {Scope::Meta, false, false},  {Scope::Append, false, false}, {Scope::Config, false, true},
        {Scope::ConfigWrite, false, true}, {Scope::Read, true, true}, {Scope::Admin, true, true},
    };
    for (const auto& c : cases) {
        auto h = b.token(c.scope);
        // Taken after the handle is opened, so the comparison below covers the read alone and
        // shows that the refusal is made locally.
        const std::size_t before = b.server.sent().size();
        auto secret = h.get("db", std::nullopt);
        EXPECT_EQ(secret.has_value(), c.secrets) << Scope(c.scope).word();
        if (!c.secrets) {
            EXPECT_EQ(secret.error().message(), "the token's vault: this credential can list names but cannot decrypt secrets");
            EXPECT_EQ(b.server.sent().size(), before) << "no request without the right";
        }
        auto config = h.get_config("app", std::nullopt);
        EXPECT_EQ(config.has_value(), c.configs) << Scope(c.scope).word();
        if (!c.configs) {
            EXPECT_EQ(config.error().message(), "the token's vault: this credential cannot read configs");
        }
    }
}

TEST_F(Read, AFailedReadStillRecordsTheExpiry) {
    b.server.expires_at = "1900000000";
    alter_prefix(b.server, path(RecordKind::Secret, "db"), [](Json& j) { j["sig"] = flip_b64(j["sig"]); });
    ASSERT_FALSE(handle->get("db", std::nullopt).has_value());
    // The expiry comes from the reply's header and is recorded even though the record in the body
    // was refused.
    EXPECT_EQ(handle->last_expiry(), 1'900'000'000);
}

}  // namespace
