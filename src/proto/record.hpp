#pragma once
// What a record version's signature covers.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "crypto/secret.hpp"
#include "proto/ids.hpp"
#include "proto/integrity.hpp"

namespace zv::proto::record {

enum class RecordKind : std::uint8_t { Secret, Config };

// 1 for a secret, 2 for a config: what every frame and index that names a kind carries.
constexpr std::uint8_t kind_code(RecordKind kind) noexcept { return static_cast<std::uint8_t>(kind) + 1; }
// "secret" or "config".
std::string_view to_string(RecordKind kind) noexcept;

inline constexpr std::size_t k_signing_input_size = 147;

struct RecordContext {
    ids::VaultId vault_id;
    std::uint32_t generation = 0;
    RecordKind kind = RecordKind::Secret;
    ids::NameHmac name_hmac;
    std::uint64_t version = 0;
    std::int64_t written_at = 0;
    bool deleted = false;                     // no value ciphertext
    std::array<std::uint8_t, 32> value_hash{};  // SHA-256 of the value ciphertext, or of nothing
    std::array<std::uint8_t, 32> name_hash{};   // SHA-256 of the name ciphertext

    // Hashes both ciphertexts; an absent value makes a deletion. The ciphertexts are not kept.
    static RecordContext make(const ids::VaultId& vault_id, std::uint32_t generation, RecordKind kind,
                              const ids::NameHmac& name_hmac, std::uint64_t version, std::int64_t written_at,
                              crypto::ByteView name_ct, std::optional<crypto::ByteView> value_ct);

    // The 147-byte frame of "zv/v1/record" that the writer key signs.
    crypto::Bytes signing_input() const;
    // BadSignature("record") for a key that is no valid point or a signature that does not verify.
    [[nodiscard]] std::expected<void, integrity::IntegrityError> verify(const ids::Key32& writer_pub, const ids::Sig64& sig) const;

    friend bool operator==(const RecordContext&, const RecordContext&) = default;
};

}  // namespace zv::proto::record
