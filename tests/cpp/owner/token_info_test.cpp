// The keys a revoked scope held, and allow-lists shown by name.
#include <gtest/gtest.h>

#include "owner/env.hpp"
#include "tests/cpp/support/name_index.hpp"

namespace {

using zv::proto::api::Scope;
using zv::proto::api::TolerantScope;
using zv::proto::ids::NameHmac;

using zv::testing::index_with;

// The text follows from the scope alone. Append yields just the two writer keys and Read just the
// two reading keys, while Admin yields all four.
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
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    for (const auto& [scope, held] : cases)
        EXPECT_EQ((zv::owner::env::Revocation{scope, std::nullopt}.held_keys()), held) << scope.to_string();
}

TEST(TokenInfo, AllowListByName) {
    const std::vector<zv::vault::Entry> items = {
        {"db", 1, 0, 0, false, index_with(1)},
        {"old", 4, 0, 0, true, index_with(2)},
        {"api", 2, 0, 0, false, index_with(1)},  // a later item with the same index wins
    };
    // The map goes from name index to name and is filled in item order. Index 1 is first db and
    // then replaced by api, while index 2 gives old.
    const auto names = zv::owner::env::name_map(items);
    zv::proto::api::TokenSummary summary;
    summary.token_id = zv::proto::ids::TokenId(std::array<std::uint8_t, 16>{9});
    summary.scope = TolerantScope::known(Scope::Read);
    summary.created_at = 5;
    summary.expires_at = 9;
    // Indexes 2, 7 and 1 become old, ? and api: the token's order is kept, and an index with no
    // matching item is shown as a question mark instead of being dropped.
    summary.allow_list = std::vector<NameHmac>{index_with(2), index_with(7), index_with(1)};
    const auto info = zv::owner::env::TokenInfo::from(summary, names);
    EXPECT_EQ(info.token_id, summary.token_id);
    EXPECT_EQ((std::pair{info.created_at, info.expires_at}), (std::pair<std::int64_t, std::int64_t>{5, 9}));
    EXPECT_EQ(info.allow_list, (std::vector<std::string>{"old", "?", "api"}));
    // A token without an allow-list must stay without one. Turning it into an empty list would
    // lose the difference between no restriction list and a list with no names.
    summary.allow_list.reset();
    EXPECT_FALSE(zv::owner::env::TokenInfo::from(summary, names).allow_list.has_value());
    EXPECT_EQ(zv::owner::children_error(zv::proto::children::ChildrenError::AlreadyChild{"dev"}).message(),
              zv::proto::children::ChildrenError(zv::proto::children::ChildrenError::AlreadyChild{"dev"}).message());
}

}  // namespace
