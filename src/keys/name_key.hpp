#pragma once
// The name key of a generation: the keyed index of record names and their encryption.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "crypto/secret.hpp"
#include "keys/key_error.hpp"
#include "proto/ids.hpp"
#include "proto/record.hpp"

namespace zv::keys::name_key {

using proto::record::RecordKind;

inline constexpr std::string_view k_name_label = "zv/v1/name";
inline constexpr std::size_t k_nonce_len = 24;
inline constexpr std::size_t k_overhead = 40;  // nonce and tag

// Where an encrypted name belongs.
struct NameContext {
    proto::ids::VaultId vault;
    std::uint32_t generation = 0;
    RecordKind kind = RecordKind::Secret;

    // The frame of "zv/v1/name" with the vault, the generation and the kind plus 1: 32 bytes.
    crypto::Bytes aad() const;
};

class NameKey {
public:
    static NameKey generate();
    // `bytes` must be 32 bytes.
    static NameKey from_bytes(crypto::ByteView bytes) { return NameKey(crypto::Secret(bytes)); }

    const crypto::Secret& bytes() const noexcept { return key_; }

    // HMAC-SHA256 under "zv/v1/name-index" of the kind plus 1 and the name.
    proto::ids::NameHmac index(RecordKind kind, crypto::ByteView name) const;
    // The XChaCha20-Poly1305 key, "zv/v1/name-enc".
    const crypto::Secret& cipher() const noexcept { return cipher_key_; }
    // A fresh nonce, then the ciphertext with the context's associated data.
    [[nodiscard]] std::expected<crypto::Bytes, KeyError> encrypt_name(const NameContext& context, std::string_view name) const;
    // NameDecrypt for anything that does not open to UTF-8 under this key and context.
    [[nodiscard]] std::expected<std::string, KeyError> decrypt_name(const NameContext& context, crypto::ByteView name_ct) const;
    // decrypt_name, then NameIndex unless the name's index is `expected`.
    [[nodiscard]] std::expected<std::string, KeyError> open_name(const NameContext& context, const proto::ids::NameHmac& expected,
                                                   crypto::ByteView name_ct) const;

    friend bool operator==(const NameKey& a, const NameKey& b) noexcept { return a.key_ == b.key_; }

private:
    explicit NameKey(crypto::Secret key);
    crypto::Secret key_;
    // Derived once: a listing or a run of reads would otherwise derive both again for every name.
    crypto::Secret index_key_;
    crypto::Secret cipher_key_;
};

}  // namespace zv::keys::name_key
