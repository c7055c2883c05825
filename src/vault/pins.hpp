#pragma once
// What a vault handle has seen and will not go back on: the descriptor it trusts and, per record
// name index, the highest version seen. The owner keeps these between runs in state.toml.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "proto/ids.hpp"

namespace zv::vault {

struct DescriptorPin {
    std::uint32_t generation = 0;
    proto::ids::Hash32 hash{};
    friend bool operator==(const DescriptorPin&, const DescriptorPin&) = default;
};

// The vault's children record as last read: its version and, per child segment, the child's
// vault id. An older list, or other ids under the same version, would lead to a retired vault.
struct ChildrenPin {
    std::uint64_t version = 0;
    std::map<std::string, proto::ids::VaultId> ids;
    friend bool operator==(const ChildrenPin&, const ChildrenPin&) = default;
};

// What the owner knows of a token it minted or revoked here: the earliest expiry it was told
// (0 when unknown) and whether it revoked the token. No key is ever sealed to a token that is
// revoked or past that expiry, whatever the server lists.
struct TokenPin {
    std::int64_t expires_at = 0;
    bool revoked = false;
    friend bool operator==(const TokenPin&, const TokenPin&) = default;
};

// The owner's signed list of revoked tokens as last read: its version and the hash of its ids.
// An older list, or another one under the same version, would let a revoked token back in.
struct RevokedPin {
    std::uint64_t version = 0;
    proto::ids::Hash32 hash{};
    friend bool operator==(const RevokedPin&, const RevokedPin&) = default;
};

struct Pins {
    std::optional<DescriptorPin> descriptor;
    std::map<proto::ids::NameHmac, std::uint64_t> secrets;
    std::map<proto::ids::NameHmac, std::uint64_t> configs;
    std::optional<ChildrenPin> children;
    std::map<proto::ids::TokenId, TokenPin> tokens;
    std::optional<RevokedPin> revoked;
    friend bool operator==(const Pins&, const Pins&) = default;
};

}  // namespace zv::vault
