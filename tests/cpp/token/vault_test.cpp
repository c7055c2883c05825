// The token-scoped vault: user rules over a handle.
#include <gtest/gtest.h>

#include "token/token.hpp"
#include "tests/cpp/vault/fake_server.hpp"

namespace {

using namespace zv::vault::test;
using zv::vault::RecordKind;
using zv::vault::Expect;
using zv::vault::NewConfig;

zv::crypto::ByteView bytes(std::string_view s) { return zv::crypto::as_bytes(s); }

const std::string k_invalid_name =
    "a name must not be empty, and names beginning with \"zv:\" are reserved for zemlar-vault's own records";

NewConfig config(std::string body, Expect expect = Expect::any(), bool allow = false,
                 zv::seal::envelope::ConfigFormat format = zv::seal::envelope::ConfigFormat::Toml) {
    return NewConfig{expect, zv::crypto::Secret::from_string(body), allow, format};
}

struct TokenBench : Bench {
    zv::token::Vault vault(Scope scope, std::optional<std::vector<zv::proto::ids::NameHmac>> allow = {}) {
        const Token t = add_token(TolerantScope::known(scope), std::move(allow));
        auto v = zv::token::Vault::with_api(t.text, api());
        if (!v) throw std::runtime_error(v.error().message());
        return std::move(*v);
    }
};

// The handle's writes are const: a token vault hands it to no one (the owner keeps its own).
template <class V>
concept hands_out_its_handle = requires(const V& v) { v.handle(); };
static_assert(!hands_out_its_handle<zv::token::Vault>);

TEST(TokenVault, ReservedAndEmptyNamesAreRefusedBeforeSending) {
    TokenBench b;
    auto v = b.vault(Scope::Admin);
    EXPECT_EQ(v.scope(), Scope::Admin);
    EXPECT_EQ(v.label(), "the token's vault");
    const std::size_t before = b.server.sent().size();
    for (const std::string name : {"", "zv:", "zv:x"}) {
        for (auto r : {v.set_secret(name, bytes("x")), v.set_secret(name, bytes("x"), Expect::fresh()),
                       v.delete_secret(name, Expect::version(1)), v.set_config(name, config("a = 1")), v.delete_config(name)}) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().code(), "invalid_name");
            EXPECT_EQ(r.error().message(), k_invalid_name);
        }
    }
    EXPECT_EQ(b.server.sent().size(), before);
    EXPECT_EQ(v.set_secret("zv", bytes("x")), 1u);
    // Reads pass reserved names on.
    EXPECT_EQ(v.read("zv:x", std::nullopt).error().message(), "the token's vault: no secret named zv:x");
}

TEST(TokenVault, AllowListGuardsSecretReads) {
    TokenBench b;
    b.put_secrets({{"db", "d"}, {"api", "a"}, {"zv:internal", "z"}, {"old", "o"}, {"old", std::nullopt}});
    b.put(RecordKind::Config, "app", "x = 1");
    auto v = b.vault(Scope::Read, std::vector{b.world.index(RecordKind::Secret, "api")});
    const std::size_t before = b.server.sent().size();
    auto denied = v.read("db", std::nullopt);
    EXPECT_EQ(denied.error().code(), "forbidden");
    EXPECT_EQ(denied.error().message(), "the token's vault: this token may not read db");
    EXPECT_EQ(b.server.sent().size(), before);
    EXPECT_EQ(v.secret("api")->value.str(), "a");
    // Configs have no allow-list.
    EXPECT_EQ(v.config("app")->body.str(), "x = 1");
    // Reading many: named secrets outside the list are skipped silently.
    auto some = v.readable(std::vector<std::string>{"db", "api"});
    ASSERT_TRUE(some.has_value()) << some.error().message();
    ASSERT_EQ(some->size(), 1u);
    EXPECT_EQ((*some)[0].name, "api");
}

TEST(TokenVault, ReadingManySecrets) {
    TokenBench b;
    b.put_secrets({{"db", "d"}, {"api", "a1"}, {"api", "a2"},
                   {"zv:internal", "z"}, {"old", "o"}, {"old", std::nullopt}});
    auto v = b.vault(Scope::Read);
    for (const auto& names : {std::optional<std::vector<std::string>>{}, std::optional{std::vector<std::string>{}}}) {
        auto all = v.readable(names);
        ASSERT_TRUE(all.has_value()) << all.error().message();
        ASSERT_EQ(all->size(), 2u);
        EXPECT_EQ(((*all)[0].name), "api");
        EXPECT_EQ(((*all)[0].value.str()), "a2");
        EXPECT_EQ(((*all)[0].version), 2u);
        EXPECT_EQ(((*all)[1].name), "db");
    }
    auto named = v.readable(std::vector<std::string>{"db"});
    ASSERT_EQ(named->size(), 1u);
    EXPECT_EQ(v.readable(std::vector<std::string>{"db", "old"}).error().message(), "the token's vault: no secret named old");
    EXPECT_EQ(v.readable(std::vector<std::string>{"nope"}).error().code(), "not_found");
    EXPECT_EQ(b.vault(Scope::Config).readable(std::nullopt).error().message(),
              "the token's vault: this credential can list names but cannot decrypt secrets");
    // Listings hide reserved names and, unless asked, deleted ones.
    std::vector<std::string> listed, all;
    const auto live_entries = v.list().value();
    const auto all_entries = v.list_all().value();
    for (const auto& e : live_entries) listed.push_back(e.name);
    for (const auto& e : all_entries) all.push_back(e.name);
    EXPECT_EQ(listed, (std::vector<std::string>{"api", "db"}));
    EXPECT_EQ(all, (std::vector<std::string>{"api", "db", "old"}));
}

TEST(TokenVault, SecretWrites) {
    TokenBench b;
    auto v = b.vault(Scope::Admin);
    EXPECT_EQ(v.set_secret("db", bytes("1")), 1u);
    EXPECT_EQ(v.set_secret("db", bytes("2")), 2u);
    EXPECT_EQ(b.server.sent().back().if_match, "1");
    // Expecting a new secret where one is live sends "if-none-match" and loses.
    auto must_be_new = v.set_secret("db", bytes("3"), Expect::fresh());
    EXPECT_EQ(must_be_new.error().code(), "conflict");
    EXPECT_EQ(b.server.sent()[b.server.sent().size() - 2].if_none_match, "*");
    EXPECT_EQ(v.set_secret("db", bytes("3"), Expect::version(2)), 3u);
    EXPECT_EQ(v.set_secret("db", bytes("4"), Expect::version(2)).error().code(), "conflict");
    // Deleting.
    EXPECT_EQ(v.delete_secret("never").error().message(), "the token's vault: no secret named never");
    EXPECT_EQ(v.delete_secret("db"), 4u);
    EXPECT_EQ(v.delete_secret("db").error().message(),
              "the token's vault: db is already deleted (version 4)");
    EXPECT_EQ(v.set_secret("db", bytes("5"), Expect::fresh()), 5u);
    const std::size_t before = b.server.sent().size();
    EXPECT_EQ(v.delete_secret("db", Expect::version(3)).error().code(), "conflict");
    EXPECT_EQ(b.server.sent()[before].method, Method::Delete);  // sent at once
}

TEST(TokenVault, ConfigWrites) {
    TokenBench b;
    auto v = b.vault(Scope::ConfigWrite);
    EXPECT_EQ(v.set_config("app", config("a = 1", Expect::fresh())), 1u);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(v.set_config("app", config("a = 2")).has_value());
    // New over a live config: version 5 with "if-none-match", a conflict.
    auto fresh = v.set_config("app", config("a = 3", Expect::fresh()));
    EXPECT_EQ(fresh.error().code(), "conflict");
    const auto put = b.server.sent()[b.server.sent().size() - 2];
    EXPECT_EQ(Json::parse(*put.body)["version"], 5);
    EXPECT_EQ(put.if_none_match, "*");
    // A named version is sent without asking.
    const std::size_t before = b.server.sent().size();
    EXPECT_EQ(v.set_config("app", config("a = 4", Expect::version(4))), 5u);
    EXPECT_EQ(b.server.sent()[before].method, Method::Put);
    EXPECT_EQ(b.server.sent()[before].if_match, "4");
    // New over a deleted config writes the next version.
    EXPECT_EQ(v.delete_config("app"), 6u);
    EXPECT_EQ(v.delete_config("app").error().message(),
              "the token's vault: config app is already deleted (version 6)");
    EXPECT_EQ(v.delete_config("other").error().message(), "the token's vault: no config named other");
    EXPECT_EQ(v.set_config("app", config("a = 5", Expect::fresh())), 7u);
    EXPECT_EQ(v.read_config("app", std::nullopt)->body.str(), "a = 5");
}

TEST(TokenVault, ConfigBodiesAreCheckedFirst) {
    TokenBench b;
    auto v = b.vault(Scope::Admin);
    const Token leaked = b.world.token(TolerantScope::known(Scope::Read));
    const std::size_t before = b.server.sent().size();
    auto not_text = v.set_config("app", config("a = \"\xff\"", Expect::any(), true));
    EXPECT_EQ(not_text.error().code(), "invalid_config");
    auto both = v.set_config("app", config("key = \"" + leaked.text + "\"\n= broken", Expect::any()));
    EXPECT_EQ(both.error().message(), "line 2: the body does not parse as toml");
    auto literal = v.set_config("app", config("key = \"" + leaked.text + "\""));
    EXPECT_EQ(literal.error().code(), "credential_literal");
    EXPECT_EQ(b.server.sent().size(), before);
    EXPECT_EQ(v.set_config("app", config("key = \"" + leaked.text + "\"", Expect::any(), true)), 1u);
    auto json = v.set_config("j", config("{", Expect::any(), false, zv::seal::envelope::ConfigFormat::Json));
    EXPECT_EQ(json.error().message(), "line 1: the body does not parse as json");
}

TEST(TokenVault, Tokens) {
    TokenBench b;
    b.put_secrets({{"db", "x"}, {"gone", "x"}, {"gone", std::nullopt}});
    std::array<std::uint8_t, 32> unknown{};
    unknown.fill(3);
    b.add_token(TolerantScope::known(Scope::Read),
                std::vector{b.world.index(RecordKind::Secret, "gone"), zv::proto::ids::NameHmac(unknown),
                            b.world.index(RecordKind::Secret, "db")});
    auto admin = b.vault(Scope::Admin);
    auto listed = admin.tokens();
    ASSERT_TRUE(listed.has_value()) << listed.error().message();
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].allow_list, (std::vector<std::string>{"gone", "?", "db"}));
    EXPECT_EQ((*listed)[0].token_id, b.server.tokens[0].self.token_id);
    EXPECT_FALSE((*listed)[1].allow_list.has_value());

    auto reader = b.vault(Scope::Read);
    EXPECT_EQ(reader.tokens().error().message(),
              "the token's vault: listing tokens needs an admin token; this one is read");
    EXPECT_EQ(reader.revoke(b.server.tokens[0].self.token_id).error().message(),
              "the token's vault: revoking a token needs an admin token; this one is read");
    EXPECT_EQ(reader.revoke(b.server.tokens[0].self.token_id).error().code(), "forbidden");

    b.server.alter = alter_json([](const Sent& s) { return s.path == "/v1/vault"; }, [](Json& j) {
        j.erase("tokens");
    });
    EXPECT_EQ(admin.tokens().error().message(), "the token's vault: the server did not send this vault's token list");
    EXPECT_EQ(admin.revoke(b.server.tokens[0].self.token_id).error().message(),
              "the token's vault: has no token " + b.server.tokens[0].self.token_id.to_hex());
}

TEST(TokenVault, RevocationWarnings) {
    TokenBench b;
    const Token meta = b.add_token(TolerantScope::known(Scope::Meta));
    const Token newer = b.add_token(TolerantScope::unknown("superuser"));
    const Token reader = b.add_token(TolerantScope::known(Scope::Read));
    auto admin = b.vault(Scope::Admin);
    auto r = admin.revoke(meta.self.token_id);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->scope, TolerantScope::known(Scope::Meta));
    EXPECT_FALSE(r->rotated_to.has_value());
    EXPECT_TRUE(b.server.events->warnings().empty());
    EXPECT_EQ(b.server.sent().back().method, Method::Delete);
    EXPECT_EQ(b.server.sent().back().path, "/v1/tokens/" + meta.self.token_id.to_hex());

    ASSERT_TRUE(admin.revoke(newer.self.token_id).has_value());
    ASSERT_TRUE(admin.revoke(reader.self.token_id).has_value());
    const auto warnings = b.server.events->warnings();
    ASSERT_EQ(warnings.size(), 2u);
    const auto& w1 = std::get<zv::client::events::Warning::Revoked>(warnings[0].value);
    EXPECT_EQ(w1.vault, "the token's vault");
    EXPECT_EQ(w1.token, newer.self.token_id.to_hex());
    EXPECT_EQ(w1.scope, "superuser (unknown to this client)");
    EXPECT_EQ(w1.held, "keys this client cannot name (its scope is newer than this client)");
    const auto& w2 = std::get<zv::client::events::Warning::Revoked>(warnings[1].value);
    EXPECT_EQ((std::pair{w2.scope, w2.held}), (std::pair<std::string, std::string>{"read", "the secret key, the config key"}));
}

TEST(TokenVault, OpeningAndExpiry) {
    TokenBench b;
    b.server.expires_at = "1900000000";
    auto v = b.vault(Scope::Meta);
    EXPECT_EQ(v.scope(), Scope::Meta);
    EXPECT_EQ(v.expiry(), (zv::token::Expiry{4'000'000'000, 1'900'000'000}));
    EXPECT_EQ(v.vault_id(), b.world.vault());
    auto owner = zv::token::Vault::over(b.owner());
    EXPECT_EQ(owner.scope(), Scope::Admin);
    EXPECT_EQ(owner.expiry().token, std::nullopt);

    EXPECT_EQ(zv::token::Vault::with_api("nonsense", b.api()).error().code(), "invalid_token");
    const Token t = b.add_token(TolerantScope::known(Scope::Read));
    auto plain = zv::token::Vault::connect(t.text, "http://vault.example.com");
    EXPECT_EQ(plain.error().code(), "invalid_server");
    EXPECT_EQ(plain.error().message(), "the server URL must use https:// (plain http:// is allowed only for loopback)");
    EXPECT_EQ(zv::token::Vault::connect("nonsense", "http://vault.example.com").error().code(), "invalid_token");
}

}  // namespace
