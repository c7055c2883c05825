#pragma once
// The owner keys of one node's vault: signing key, box key and vault id, all from the node key.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "crypto/secret.hpp"
#include "keys/key_error.hpp"
#include "keys/signing.hpp"
#include "proto/api_bundle.hpp"
#include "proto/children.hpp"
#include "proto/descriptor.hpp"
#include "proto/ids.hpp"
#include "proto/sig.hpp"

namespace zv::keys::node {
class NodeKey;
}
namespace zv::keys::bundle {
class FullBundle;
}

namespace zv::keys::owner {

class OwnerKeys {
public:
    // The Ed25519 signing key, "zv/v1/owner-sign".
    const SigningKey& signing_key() const noexcept { return sign_; }
    const proto::ids::Key32& sign_pub() const noexcept { return sign_.public_key(); }
    // The X25519 box secret, "zv/v1/owner-box", unclamped.
    const crypto::Secret& box() const noexcept { return box_; }
    const proto::ids::Key32& box_pub() const noexcept { return box_pub_; }
    const proto::ids::VaultId& vault() const noexcept { return vault_; }

    proto::ids::Sig64 sign(crypto::ByteView message) const;
    // The signature of the bundle signing input: the owner bundle uses a zero token id and
    // scope code 0, a token bundle the token's id and its scope's index plus 1.
    proto::ids::Sig64 sign_bundle(const proto::ids::TokenId& token, std::uint8_t scope_code,
                                  std::uint32_t generation, crypto::ByteView sealed) const;
    // A fresh 16-byte nonce each call.
    proto::sig::SigParams sign_request(const proto::sig::RequestParts& request, std::int64_t ts) const;
    // Signs only descriptors of this vault: another vault's is refused with the pinned-vault
    // integrity fault naming "descriptor's vault id", and nothing is signed.
    [[nodiscard]] std::expected<proto::descriptor::SignedDescriptor, KeyError> sign_descriptor(
        const proto::descriptor::Descriptor& descriptor) const;

    // Checks, in order: the signature, the sealed box, the bundle's bindings, the kind full.
    [[nodiscard]] std::expected<bundle::FullBundle, KeyError> open_own_bundle(const proto::api::SignedBundle& signed_bundle,
                                                                std::uint32_t generation) const;

    [[nodiscard]] std::expected<proto::children::ChildrenBlob, KeyError> seal_children(
        std::uint64_t version, const proto::children::ChildrenRecord& record) const;
    // Signature first, then the sealed box, then the record.
    [[nodiscard]] std::expected<proto::children::ChildrenRecord, KeyError> open_children(
        const proto::children::ChildrenBlob& blob) const;

    // The secret of a token this owner mints, derived rather than drawn: whoever holds the node
    // key can later tell a token it issued, with exactly this scope and allow-list, from one a
    // server lists on its own. The token id is the random part.
    crypto::Secret token_secret(const proto::ids::TokenId& token, std::uint8_t scope_code,
                                const std::optional<std::vector<proto::ids::NameHmac>>& allow_list) const;
    // Whether a token listed with this id, scope code, allow-list and box key is one this owner
    // minted: its box key must be the one those values give.
    bool issued(const proto::ids::TokenId& token, std::uint8_t scope_code,
                const std::optional<std::vector<proto::ids::NameHmac>>& allow_list,
                const proto::ids::Key32& box_pub) const;

    // A token limited to names is derived from the names themselves, which no rotation changes,
    // so the owner can recognise it under every generation; the names travel sealed to the owner.
    crypto::Secret token_secret_named(const proto::ids::TokenId& token, std::uint8_t scope_code,
                                      const std::vector<std::string>& names) const;
    bool issued_named(const proto::ids::TokenId& token, std::uint8_t scope_code, const std::vector<std::string>& names,
                      const proto::ids::Key32& box_pub) const;
    crypto::Bytes seal_allow_names(const std::vector<std::string>& names) const;
    // Nothing when the box does not open or its contents are not a list of names.
    std::optional<std::vector<std::string>> open_allow_names(crypto::ByteView sealed) const;

private:
    friend class node::NodeKey;
    OwnerKeys(SigningKey sign, crypto::Secret box, crypto::Secret grant);
    SigningKey sign_;
    crypto::Secret box_;
    crypto::Secret grant_;  // "zv/v1/owner-grant"
    proto::ids::Key32 box_pub_;
    proto::ids::VaultId vault_;
};

}  // namespace zv::keys::owner
