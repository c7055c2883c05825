#pragma once
// An environment opened by its owner, and the token it mints.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "crypto/secret.hpp"
#include "error/error.hpp"
#include "owner/env.hpp"
#include "proto/api.hpp"
#include "proto/ids.hpp"
#include "proto/path.hpp"
#include "token/token.hpp"
#include "vault/handle.hpp"

namespace zv::owner::env {

// A token just registered. The text is the only copy of its secret: shown once, wiped with the record.
struct MintedToken {
    crypto::Secret token;
    proto::ids::TokenId token_id;
    proto::api::Scope scope = proto::api::Scope::Meta;
    std::int64_t expires_at = 0;
};

// The status is the snapshot read at opening: the token operations see the token list as it was then.
class Environment {
public:
    // Refuses a handle without an owner's status.
    [[nodiscard]] static std::expected<Environment, error::Error> create(vault::Handle handle, proto::path::EnvPath path);

    token::Vault vault;
    proto::api::VaultStatus status;
    proto::path::EnvPath path;

    // An empty allow-list means none at all.
    [[nodiscard]] std::expected<MintedToken, error::Error> mint(proto::api::Scope scope, std::uint64_t ttl_secs,
                                                  const std::vector<std::string>& allow_list) const;
    // Revokes the token, or with `rotate` moves the vault to a new generation without it.
    [[nodiscard]] std::expected<Revocation, error::Error> revoke(const proto::ids::TokenId& token_id, bool rotate) const;
    // In the order of the status's token list.
    [[nodiscard]] std::expected<std::vector<TokenInfo>, error::Error> tokens() const;

private:
    Environment(std::shared_ptr<vault::Handle> handle, proto::api::VaultStatus status, proto::path::EnvPath path)
        : vault(token::Vault::over(handle)), status(std::move(status)), path(std::move(path)), handle_(std::move(handle)) {}

    // The handle opened with the owner's keys, shared with `vault`: minting and revoking write
    // through it, which the token vault allows no holder of it.
    std::shared_ptr<const vault::Handle> handle_;
};

}  // namespace zv::owner::env
