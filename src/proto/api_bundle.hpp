#pragma once
// Sealed key bundles as they travel, the bytes the owner signs for them, and leaked-token reports.
#include <cstdint>
#include <expected>

#include "crypto/secret.hpp"
#include "proto/api_fields.hpp"
#include "proto/ids.hpp"
#include "proto/integrity.hpp"

namespace zv::proto::api {

inline constexpr std::string_view k_bundle_label = "zv/v1/bundle";
inline constexpr std::string_view k_report_label = "zv/v1/report";
inline constexpr std::size_t k_bundle_signing_input_len = 82;
inline constexpr std::size_t k_report_signing_input_len = 37;
// The reader code byte of the owner's own (full) bundle; a token's is its scope's position plus one.
inline constexpr std::uint8_t k_owner_bundle_code = 0;

crypto::Bytes bundle_signing_input(const ids::VaultId& vault_id, const ids::TokenId& token_id, std::uint8_t code,
                                   std::uint32_t generation, crypto::ByteView sealed);

crypto::Bytes report_signing_input(const ids::TokenId& token_id, std::int64_t ts);

struct SignedBundle {
    ids::B64 sealed;
    ids::Sig64 sig{};

    friend bool operator==(const SignedBundle&, const SignedBundle&) = default;

    static void fields(auto& self, auto& f) {
        f("sealed", self.sealed);
        f("sig", self.sig);
    }

    [[nodiscard]] std::expected<void, integrity::IntegrityError> verify(const ids::Key32& owner_sign_pub, const ids::VaultId& vault_id,
                                                          const ids::TokenId& token_id, std::uint8_t code,
                                                          std::uint32_t generation) const;
};

}  // namespace zv::proto::api
