// The small pure pieces: the expiry window, short indexes, the listing filter, the keys a revoked
// scope held, allow-lists shown by name, and audit rows shown to people.
#include <gtest/gtest.h>

#include <limits>

#include "vault/audit_report.hpp"
#include "owner/env.hpp"
#include "token/token.hpp"
#include "vault/value.hpp"
#include "vault/handle.hpp"

namespace {

using zv::proto::api::Scope;
using zv::proto::api::TolerantScope;
using zv::proto::ids::NameHmac;

NameHmac index_with(std::uint8_t first, std::uint8_t fill = 0xab) {
    std::array<std::uint8_t, 32> b{};
    b.fill(fill);
    b[0] = first;
    return NameHmac(b);
}

TEST(ExpiryWindow, Boundaries) {
    constexpr std::int64_t now = 1'800'000'000;
    EXPECT_FALSE(zv::vault::expiry_due(now + 1'209'600, now));
    EXPECT_TRUE(zv::vault::expiry_due(now + 1'209'599, now));
    EXPECT_TRUE(zv::vault::expiry_due(now, now));
    EXPECT_TRUE(zv::vault::expiry_due(now - 5, now));
    EXPECT_FALSE(zv::vault::expiry_due(now + 30 * 86'400, now));
    // A clock before 1970 reads as 0.
    EXPECT_TRUE(zv::vault::expiry_due(1'209'599, 0));
    EXPECT_FALSE(zv::vault::expiry_due(1'209'600, 0));
    // Extremes neither overflow nor flip.
    EXPECT_TRUE(zv::vault::expiry_due(std::numeric_limits<std::int64_t>::min() + 1, now));
    EXPECT_FALSE(zv::vault::expiry_due(std::numeric_limits<std::int64_t>::max(), 0));
    EXPECT_EQ(zv::vault::k_expiry_warning_secs, 1'209'600);
}

TEST(ShortIndex, KeepsLeadingZeros) {
    EXPECT_EQ(zv::vault::short_index(index_with(0x00, 0x0f)), "000f0f0f");
    EXPECT_EQ(zv::vault::short_index(index_with(0xa1)), "a1ababab");
}

TEST(Entries, HideReservedAndDeleted) {
    using zv::vault::Entry;
    const std::vector<Entry> items = {
        {"a", 3, 100, 10, false, index_with(1)},
        {"b", 6, 200, 0, true, index_with(2)},
        {"zv", 1, 300, 5, false, index_with(3)},
        {"zv:meta", 2, 400, 7, false, index_with(4)},
        {"zv:gone", 2, 400, 0, true, index_with(5)},
    };
    EXPECT_EQ(zv::token::entries(items, false), (std::vector<Entry>{items[0], items[2]}));
    EXPECT_EQ(zv::token::entries(items, true), (std::vector<Entry>{items[0], items[1], items[2]}));
}

TEST(ReservedNames, ByteTest) {
    EXPECT_FALSE(zv::token::acceptable_name(""));
    EXPECT_FALSE(zv::token::acceptable_name("zv:"));
    EXPECT_FALSE(zv::token::acceptable_name("zv:x"));
    EXPECT_TRUE(zv::token::acceptable_name("zv"));
    EXPECT_TRUE(zv::token::acceptable_name("ZV:x"));
    EXPECT_TRUE(zv::token::acceptable_name(" zv:x"));
}

TEST(Revocation, HeldKeys) {
    const std::pair<TolerantScope, std::string> cases[] = {
        {TolerantScope::known(Scope::Meta), ""},
        {TolerantScope::known(Scope::Append), "the secret writer key, the config writer key"},
        {TolerantScope::known(Scope::Read), "the secret key, the config key"},
        {TolerantScope::known(Scope::Admin),
         "the secret key, the config key, the secret writer key, the config writer key"},
        {TolerantScope::known(Scope::Config), "the config key"},
        {TolerantScope::known(Scope::ConfigWrite), "the config key, the config writer key"},
        {TolerantScope::unknown("root"), "keys this client cannot name (its scope is newer than this client)"},
    };
    for (const auto& [scope, held] : cases)
        EXPECT_EQ((zv::owner::env::Revocation{scope, std::nullopt}.held_keys()), held) << scope.to_string();
}

TEST(TokenInfo, AllowListByName) {
    const std::vector<zv::vault::Entry> items = {
        {"db", 1, 0, 0, false, index_with(1)},
        {"old", 4, 0, 0, true, index_with(2)},
        {"api", 2, 0, 0, false, index_with(1)},  // a later item with the same index wins
    };
    const auto names = zv::owner::env::name_map(items);
    zv::proto::api::TokenSummary summary;
    summary.token_id = zv::proto::ids::TokenId(std::array<std::uint8_t, 16>{9});
    summary.scope = TolerantScope::known(Scope::Read);
    summary.created_at = 5;
    summary.expires_at = 9;
    summary.allow_list = std::vector<NameHmac>{index_with(2), index_with(7), index_with(1)};
    const auto info = zv::owner::env::TokenInfo::from(summary, names);
    EXPECT_EQ(info.token_id, summary.token_id);
    EXPECT_EQ((std::pair{info.created_at, info.expires_at}), (std::pair<std::int64_t, std::int64_t>{5, 9}));
    EXPECT_EQ(info.allow_list, (std::vector<std::string>{"old", "?", "api"}));
    summary.allow_list.reset();
    EXPECT_FALSE(zv::owner::env::TokenInfo::from(summary, names).allow_list.has_value());
    EXPECT_EQ(zv::owner::children_error(zv::proto::children::ChildrenError::AlreadyChild{"dev"}).message(),
              zv::proto::children::ChildrenError(zv::proto::children::ChildrenError::AlreadyChild{"dev"}).message());
}

TEST(AuditEntry, NamesResolvedOrShort) {
    zv::proto::audit::AuditRow row;
    row.seq = 41;
    row.ts = 1234;
    row.actor = zv::proto::audit::Actor::token(zv::proto::ids::TokenId(std::array<std::uint8_t, 16>{1}));
    row.action = zv::proto::audit::AuditAction::SecretPut;
    row.result = zv::proto::audit::AuditResult::Refused;
    row.name_hmac = index_with(0x05, 0x55);
    const std::map<NameHmac, std::string> names = {{index_with(0x06), "db"}};
    auto entry = zv::vault::audit::report(row, names);
    EXPECT_EQ(entry.action, "secret_put");
    EXPECT_EQ(entry.name, "#05555555");
    EXPECT_EQ((std::tuple{entry.seq, entry.ts}), (std::tuple<std::uint64_t, std::int64_t>{41, 1234}));
    EXPECT_EQ(entry.actor, row.actor);
    EXPECT_EQ(entry.result, zv::proto::audit::AuditResult::Refused);
    row.name_hmac = index_with(0x06);
    EXPECT_EQ(zv::vault::audit::report(row, names).name, "db");
    row.name_hmac.reset();
    row.action = zv::proto::audit::AuditAction::VaultRotate;
    EXPECT_FALSE(zv::vault::audit::report(row, names).name.has_value());
}

}  // namespace
