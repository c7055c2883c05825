#pragma once
// The owner's list of the tokens it revoked in a vault: signed by the owner, only ever grown, kept
// by the server so that every machine of the owner leaves those tokens out of a rotation.
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "crypto/secret.hpp"
#include "proto/ids.hpp"
#include "proto/integrity.hpp"

namespace zv::proto::revoked {

inline constexpr std::string_view k_revoked_label = "zv/v1/revoked-tokens";

// The frame of the label, the vault id, the version (8 bytes big-endian) and the ids in order.
crypto::Bytes revoked_signing_input(const ids::VaultId& vault_id, std::uint64_t version,
                                    const std::vector<ids::TokenId>& revoked);

struct RevokedTokens {
    std::uint64_t version = 0;
    // In the order they were revoked, each once.
    std::vector<ids::TokenId> revoked;
    ids::Sig64 sig{};

    friend bool operator==(const RevokedTokens&, const RevokedTokens&) = default;

    static void fields(auto& self, auto& f) {
        f("version", self.version);
        f("revoked", self.revoked);
        f("sig", self.sig);
    }

    [[nodiscard]] std::expected<void, integrity::IntegrityError> verify(const ids::VaultId& vault_id,
                                                                        const ids::Key32& owner_sign_pub) const;
    // What a pin keeps of the list: SHA-256 of its ids in order.
    ids::Hash32 hash() const;
    bool lists(const ids::TokenId& token) const;
};

}  // namespace zv::proto::revoked
