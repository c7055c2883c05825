#pragma once
// What the token front end shares with the owner's environments: the outcome of a revocation,
// a token as listed to users, and the turning of allow-list indexes back into names.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "proto/api_tokens.hpp"
#include "proto/children.hpp"
#include "proto/ids.hpp"
#include "vault/handle.hpp"

namespace zv::vault {

// A child-list edit the record refuses, passed on with the record's own words.
inline error::Error children_error(const proto::children::ChildrenError& e) { return error::Error::Other{e.message()}; }

}  // namespace zv::vault

namespace zv::vault {

struct Revocation {
    proto::api::TolerantScope scope;
    // The new generation when the owner rotated the vault instead of only revoking.
    std::optional<std::uint32_t> rotated_to;
    // The server no longer listed a token this owner had revoked: an earlier run's revocation went
    // through and its reply was lost. The scope is then not known here.
    bool earlier = false;

    // The vault keys a token of this scope held, joined by ", ": what it may still open.
    std::string held_keys() const {
        const proto::api::Scope* known = scope.get();
        if (known == nullptr) return "keys this client cannot name (its scope is newer than this client)";
        switch (known->value()) {
            case proto::api::Scope::Meta: return "";
            case proto::api::Scope::Append: return "the secret writer key, the config writer key";
            case proto::api::Scope::Read: return "the secret key, the config key";
            case proto::api::Scope::Admin:
                return "the secret key, the config key, the secret writer key, the config writer key";
            case proto::api::Scope::Config: return "the config key";
            case proto::api::Scope::ConfigWrite: return "the config key, the config writer key";
        }
        return "";
    }
};

using NameMap = std::map<proto::ids::NameHmac, std::string>;

// Every listed item's index to its name, tombstones included; a later item wins.
inline NameMap name_map(const std::vector<vault::Entry>& items) {
    NameMap names;
    for (const auto& item : items) names.insert_or_assign(item.name_hmac, item.name);
    return names;
}

// Each index as the name the map gives, or "?", in the allow-list's order.
inline std::vector<std::string> allow_names(const std::vector<proto::ids::NameHmac>& allow, const NameMap& names) {
    std::vector<std::string> out;
    out.reserve(allow.size());
    for (const auto& index : allow) {
        auto it = names.find(index);
        out.push_back(it != names.end() ? it->second : "?");
    }
    return out;
}

// One token as listed to users: its box key dropped, its allow-list as names.
struct TokenInfo {
    proto::ids::TokenId token_id;
    proto::api::TolerantScope scope;
    std::int64_t created_at = 0;
    std::int64_t expires_at = 0;
    // None when the token may read every name.
    std::optional<std::vector<std::string>> allow_list;
    friend bool operator==(const TokenInfo&, const TokenInfo&) = default;

    static TokenInfo from(const proto::api::TokenSummary& summary, const NameMap& names) {
        TokenInfo info{summary.token_id, summary.scope, summary.created_at, summary.expires_at, std::nullopt};
        if (summary.allow_list) info.allow_list = allow_names(*summary.allow_list, names);
        return info;
    }
};

}  // namespace zv::vault
