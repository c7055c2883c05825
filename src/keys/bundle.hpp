#pragma once
// A generation's five secrets, the subsets tokens receive, and their sealed plaintext form.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "base/one_of.hpp"
#include "crypto/secret.hpp"
#include "keys/key_error.hpp"
#include "keys/name_key.hpp"
#include "keys/node.hpp"
#include "keys/owner.hpp"
#include "keys/writer.hpp"
#include "proto/api_bundle.hpp"
#include "proto/api_scope.hpp"
#include "proto/descriptor.hpp"
#include "proto/ids.hpp"

namespace zv::keys::bundle {

// The kind codes of the plaintext. Not the scope codes of bundle signatures, which count from
// the scope's position: a read token's bundle is of kind 5 and signed with code 3.
enum class BundleKind : std::uint8_t { Names = 1, Append = 2, Config = 3, ConfigWrite = 4, Read = 5, Full = 6, Child = 7 };

inline constexpr std::uint8_t k_format_version = 1;
inline constexpr std::size_t k_header_len = 38;
inline constexpr std::size_t k_key_len = 32;

// "names", "append", "config", "config-write", "read", "full", "child".
std::string_view kind_name(BundleKind kind) noexcept;
std::size_t key_count(BundleKind kind) noexcept;
inline std::size_t plaintext_len(BundleKind kind) noexcept { return k_header_len + k_key_len * key_count(kind); }
// meta names, append append, read read, admin full, config config, config-write config-write.
BundleKind kind_for_scope(proto::api::Scope scope) noexcept;

class Bundle;

class FullBundle {
public:
    name_key::NameKey name_key;
    crypto::Secret secret_key;  // X25519, unclamped: the descriptor's vault_pub
    crypto::Secret config_key;  // X25519, unclamped: the descriptor's config_pub
    writer::WriterKey secret_writer;
    writer::WriterKey config_writer;
    std::uint32_t generation = 0;

    // Name key, secret key and config key in that order, then the secret writer, then the config writer.
    static FullBundle generate(std::uint32_t generation);
    proto::descriptor::Descriptor descriptor(const proto::ids::VaultId& vault, const proto::ids::Hash32& prev_hash,
                                             std::uint64_t created_at) const;
    // The generation and all four public keys.
    bool matches(const proto::descriptor::Descriptor& descriptor) const;
    Bundle for_scope(proto::api::Scope scope) const;
};

struct BundleCases {
    struct Names {
        name_key::NameKey name_key;
        std::uint32_t generation = 0;
    };
    struct Append {
        name_key::NameKey name_key;
        writer::WriterKey secret_writer;
        writer::WriterKey config_writer;
        std::uint32_t generation = 0;
    };
    struct Config {
        name_key::NameKey name_key;
        crypto::Secret config_key;
        std::uint32_t generation = 0;
    };
    struct ConfigWrite {
        name_key::NameKey name_key;
        crypto::Secret config_key;
        writer::WriterKey config_writer;
        std::uint32_t generation = 0;
    };
    struct Read {
        name_key::NameKey name_key;
        crypto::Secret secret_key;
        crypto::Secret config_key;
        std::uint32_t generation = 0;
    };
    using Full = FullBundle;
    using Variant = std::variant<Names, Append, Config, ConfigWrite, Read, Full>;
};

class Bundle : public base::OneOf<BundleCases> {
public:
    using OneOf::OneOf;

    BundleKind kind() const noexcept;
    std::uint32_t generation() const noexcept;
    const name_key::NameKey& name_key() const noexcept;
    // The keys this kind carries, or null.
    const crypto::Secret* secret_key() const noexcept;
    const crypto::Secret* config_key() const noexcept;
    const writer::WriterKey* secret_writer() const noexcept;
    const writer::WriterKey* config_writer() const noexcept;
    // The 32-byte keys in plaintext order (writers as their seeds).
    std::vector<crypto::ByteView> keys() const;
    // The generation, and each public key the bundle's secrets yield; names: the generation alone.
    bool matches(const proto::descriptor::Descriptor& descriptor) const;
    // Only for a full bundle.
    FullBundle take_full() &&;
};

crypto::Secret plaintext(std::uint8_t kind_code, const proto::ids::VaultId& vault, const proto::ids::TokenId& token,
                         std::uint32_t generation, std::span<const crypto::ByteView> keys);
crypto::Secret encode(const Bundle& bundle, const proto::ids::VaultId& vault, const proto::ids::TokenId& token);

// Sealed to the owner's box key with a zero token id, signed with scope code 0.
[[nodiscard]] std::expected<proto::api::SignedBundle, KeyError> seal_owner_bundle(const owner::OwnerKeys& owner,
                                                                    const FullBundle& full);
// The scope's subset sealed to the token's box key, signed with the scope's index plus 1.
[[nodiscard]] std::expected<proto::api::SignedBundle, KeyError> seal_for_scope(const owner::OwnerKeys& owner,
                                                                 const proto::ids::Key32& token_box_pub,
                                                                 const proto::ids::TokenId& token,
                                                                 proto::api::Scope scope, const FullBundle& full);
// A re-rooted child's node key (kind 7, zero token id, generation 0) sealed to `recipient`.
[[nodiscard]] std::expected<crypto::Bytes, KeyError> seal_child_key(const proto::ids::Key32& recipient,
                                                      const proto::ids::VaultId& vault, const node::NodeKey& child);

[[nodiscard]] std::expected<Bundle, KeyError> open_bundle(const crypto::Secret& box, crypto::ByteView sealed,
                                            const proto::ids::VaultId& vault, const proto::ids::TokenId& token,
                                            std::uint32_t generation);
[[nodiscard]] std::expected<node::NodeKey, KeyError> open_child_key(const crypto::Secret& box, crypto::ByteView sealed,
                                                      const proto::ids::VaultId& vault);

}  // namespace zv::keys::bundle
