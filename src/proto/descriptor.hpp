#pragma once
// The owner's signed statement of one generation of a vault's public keys.
#include <cstdint>
#include <expected>
#include <string_view>

#include "crypto/secret.hpp"
#include "proto/ids.hpp"
#include "proto/integrity.hpp"

namespace zv::proto::descriptor {

inline constexpr std::size_t k_encoded_size = 189;
inline constexpr std::uint8_t k_format_version = 1;

// The subjects of the integrity failures a descriptor and a chain of them fail with; the
// conformance runner names its failures by them.
inline constexpr std::string_view k_subject_length = "descriptor length";
inline constexpr std::string_view k_subject_version = "descriptor version";
inline constexpr std::string_view k_subject_vault_id = "descriptor's vault id";
inline constexpr std::string_view k_subject_generation = "descriptor's generation";
inline constexpr std::string_view k_subject_prev_hash = "previous descriptor hash";

struct Descriptor {
    ids::VaultId vault_id;
    std::uint32_t generation = 0;
    ids::Key32 vault_pub;          // X25519: secrets are sealed to it
    ids::Key32 config_pub;         // X25519: configs are sealed to it
    ids::Key32 secret_writer_pub;  // Ed25519: verifies secret records
    ids::Key32 config_writer_pub;  // Ed25519: verifies config records
    ids::Hash32 prev_hash;         // zeros at generation 1
    std::uint64_t created_at = 0;

    // The 189 bytes, integers big-endian.
    crypto::Bytes encode() const;
    [[nodiscard]] static std::expected<Descriptor, integrity::IntegrityError> decode(crypto::ByteView bytes);
    // SHA-256 of the encoding; the next generation's prev_hash.
    ids::Hash32 hash() const;
    // The frame of "zv/v1/descriptor" over the encoding: what the owner signs.
    crypto::Bytes signing_input() const;

    friend bool operator==(const Descriptor&, const Descriptor&) = default;
};

// The encoding as received or made (decoded only when verified) and the owner's signature.
struct SignedDescriptor {
    ids::B64 descriptor;
    ids::Sig64 sig;

    // {"descriptor":...,"sig":...}: the members in any order, unknown ones skipped; the descriptor of
    // any length (judged when verified), the signature exactly 64 bytes.
    static json::Result<SignedDescriptor> from_json(const json::Value& value, std::string_view name = {});
    // Compact, "descriptor" first.
    void write_json(json::Writer& w) const;

    [[nodiscard]] std::expected<Descriptor, integrity::IntegrityError> verify(const ids::Key32& owner_sign_pub) const;
    // Also requires the owner key and the descriptor to belong to the expected vault.
    [[nodiscard]] std::expected<Descriptor, integrity::IntegrityError> verify_for(const ids::VaultId& vault_id,
                                                                    const ids::Key32& owner_sign_pub) const;

    friend bool operator==(const SignedDescriptor&, const SignedDescriptor&) = default;
};

}  // namespace zv::proto::descriptor
