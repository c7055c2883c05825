#pragma once
// The keys a token's 32-byte secret gives: its request signing key and its bundle box key.
#include <cstdint>
#include <expected>

#include "crypto/secret.hpp"
#include "keys/key_error.hpp"
#include "keys/signing.hpp"
#include "proto/api_bundle.hpp"
#include "proto/api_scope.hpp"
#include "proto/ids.hpp"
#include "proto/sig.hpp"

namespace zv::keys::bundle {
class Bundle;
}

namespace zv::keys::token {

class TokenKeys {
public:
    // `secret` must be 32 bytes. The token id takes part in both derivations.
    static TokenKeys from_parts(const proto::ids::TokenId& token_id, const proto::ids::VaultId& vault_id,
                                crypto::ByteView secret);

    const proto::ids::TokenId& token_id() const noexcept { return token_id_; }
    const proto::ids::VaultId& vault_id() const noexcept { return vault_id_; }
    const crypto::Secret& secret() const noexcept { return secret_; }
    // "zv/v1/token-auth": signs requests and leak reports.
    const SigningKey& auth() const noexcept { return auth_; }
    const proto::ids::Key32& auth_pub() const noexcept { return auth_.public_key(); }
    // "zv/v1/token-box": the token's bundle is sealed to its public half. Unclamped.
    const crypto::Secret& box() const noexcept { return box_; }
    const proto::ids::Key32& box_pub() const noexcept { return box_pub_; }

    // Checks, in order: the owner key's vault, the signature with the scope's code, the sealed
    // box and its bindings, the scope's bundle kind.
    [[nodiscard]] std::expected<bundle::Bundle, KeyError> open_bundle(const proto::api::SignedBundle& signed_bundle,
                                                        const proto::ids::Key32& owner_sign_pub,
                                                        proto::api::Scope scope, std::uint32_t generation) const;
    // The frame of "zv/v1/report" with the token id and ts.
    proto::ids::Sig64 sign_report(std::uint64_t ts) const;
    // A fresh 16-byte nonce each call.
    proto::sig::SigParams sign_request(const proto::sig::RequestParts& request, std::int64_t ts) const;
    // The 97-character token text.
    crypto::Secret token_string() const;
    proto::ids::Sig64 sign_raw(crypto::ByteView message) const { return auth_.sign(message); }

private:
    TokenKeys(const proto::ids::TokenId& token_id, const proto::ids::VaultId& vault_id, crypto::Secret secret,
              SigningKey auth, crypto::Secret box);
    proto::ids::TokenId token_id_;
    proto::ids::VaultId vault_id_;
    crypto::Secret secret_;
    SigningKey auth_;
    crypto::Secret box_;
    proto::ids::Key32 box_pub_;
};

}  // namespace zv::keys::token
