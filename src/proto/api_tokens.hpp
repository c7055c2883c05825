#pragma once
// Registered tokens as the server describes them: a token's view of itself, and a listed token.
#include <cstdint>
#include <optional>
#include <vector>

#include "proto/api_bundle.hpp"
#include "proto/api_fields.hpp"
#include "proto/api_scope.hpp"
#include "proto/descriptor.hpp"
#include "proto/ids.hpp"
#include "proto/tolerant.hpp"

namespace zv::proto::api {

using TolerantScope = tolerant::Tolerant<Scope>;

struct TokenSelf {
    ids::TokenId token_id;
    ids::VaultId vault_id;
    TolerantScope scope = TolerantScope::known(Scope::Meta);
    std::int64_t expires_at = 0;
    // None: not limited. An empty list is a list.
    std::optional<std::vector<ids::NameHmac>> allow_list;
    ids::Key32 owner_sign_pub;
    descriptor::SignedDescriptor descriptor;
    SignedBundle bundle;
    friend bool operator==(const TokenSelf&, const TokenSelf&) = default;

    static void fields(auto& self, auto& f) {
        f("token_id", self.token_id);
        f("vault_id", self.vault_id);
        f("scope", self.scope);
        f("expires_at", self.expires_at);
        f("allow_list", self.allow_list, fields::Optional);
        f("owner_sign_pub", self.owner_sign_pub);
        f("descriptor", self.descriptor);
        f("bundle", self.bundle);
    }
};

struct TokenSummary {
    ids::TokenId token_id;
    TolerantScope scope = TolerantScope::known(Scope::Meta);
    std::int64_t created_at = 0;
    std::int64_t expires_at = 0;
    ids::Key32 box_pub;
    std::optional<std::vector<ids::NameHmac>> allow_list;
    // The allow-list's names sealed to the owner at mint, as registered; none for a token minted
    // without them.
    std::optional<ids::B64> allow_names;
    friend bool operator==(const TokenSummary&, const TokenSummary&) = default;

    static void fields(auto& self, auto& f) {
        f("token_id", self.token_id);
        f("scope", self.scope);
        f("created_at", self.created_at);
        f("expires_at", self.expires_at);
        f("box_pub", self.box_pub);
        f("allow_list", self.allow_list, fields::Optional);
        f("allow_names", self.allow_names, fields::Omitted);
    }
};

}  // namespace zv::proto::api
