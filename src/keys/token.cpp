/*
 * Rebuilds a token's working keys from its id, vault id and secret, then uses them to sign
 * requests and reports and to open the bundle sealed to the token. The signing key and the box key
 * come from the same secret under different labels. Opening a bundle goes from the owner's key to
 * the signature, the box and finally the kind, and each step relies on the one before.
 */
#include "keys/token.hpp"

#include "keys/bundle.hpp"
#include "keys/kdf.hpp"
#include "keys/random.hpp"
#include "proto/codec.hpp"

namespace zv::keys::token {

// box_pub_ is computed from the member box_, because the parameter has already been moved from;
// box_ must stay declared first.
TokenKeys::TokenKeys(const proto::ids::TokenId& token_id, const proto::ids::VaultId& vault_id,
                     crypto::Secret secret, SigningKey auth, crypto::Secret box)
    : token_id_(token_id),
      vault_id_(vault_id),
      secret_(std::move(secret)),
      auth_(std::move(auth)),
      box_(std::move(box)),
      box_pub_(x25519_public(box_)) {}

TokenKeys TokenKeys::from_parts(const proto::ids::TokenId& token_id, const proto::ids::VaultId& vault_id,
                                crypto::ByteView secret) {
    // The token id is mixed into both derivations, so one secret used with two ids gives unrelated
    // keys.
    SigningKey auth =
        SigningKey::from_seed(kdf::derive_labelled(secret, kdf::k_token_auth, {token_id.view()}).view());
    crypto::Secret box = kdf::derive_labelled(secret, kdf::k_token_box, {token_id.view()});
    return TokenKeys(token_id, vault_id, crypto::Secret(secret), std::move(auth), std::move(box));
}

std::expected<bundle::Bundle, KeyError> TokenKeys::open_bundle(const proto::api::SignedBundle& signed_bundle,
                                                               const proto::ids::Key32& owner_sign_pub,
                                                               proto::api::Scope scope,
                                                               std::uint32_t generation) const {
    // A vault id is computed from its owner's public signing key, so this pins the supplied key to
    // the token's vault. It comes first because the signature check below is only as good as the
    // key it is given.
    if (proto::ids::VaultId::from_owner_sign_pub(owner_sign_pub.bytes()) != vault_id_)
        return std::unexpected(KeyError::Integrity{
            proto::integrity::IntegrityError::ForeignVault{"owner signing key"}});
    if (auto ok = signed_bundle.verify(owner_sign_pub, vault_id_, token_id_, scope.bundle_code(), generation); !ok)
        return std::unexpected(KeyError::Integrity{ok.error()});
    auto opened = bundle::open_bundle(box_, signed_bundle.sealed.view(), vault_id_, token_id_, generation);
    if (!opened) return std::unexpected(opened.error());
    bundle::BundleKind want = bundle::kind_for_scope(scope);
    // The scope decides which keys a bundle should carry. A validly signed and sealed bundle of
    // another kind is still refused, so callers can count on the kind matching the scope.
    if (opened->kind() != want)
        return std::unexpected(KeyError::WrongKind{std::string(bundle::kind_name(want)),
                                                   std::string(bundle::kind_name(opened->kind()))});
    return std::move(*opened);
}

proto::ids::Sig64 TokenKeys::sign_report(std::uint64_t ts) const {
    return auth_.sign(proto::api::report_signing_input(token_id_, static_cast<std::int64_t>(ts)));
}

proto::sig::SigParams TokenKeys::sign_request(const proto::sig::RequestParts& request, std::int64_t ts) const {
    crypto::Secret fresh = random::random_bytes<16>();
    proto::sig::SigParams p;
    p.actor = proto::sig::SigActor::token(token_id_);
    p.vault = vault_id_;
    p.ts = ts;
    std::copy(fresh.begin(), fresh.end(), p.nonce.begin());
    // The signed text covers actor, vault, time and nonce along with the request, so those fields
    // of p must be final by now.
    std::string text = proto::sig::signing_input(p.actor, vault_id_, ts, p.nonce, request);
    p.sig = auth_.sign(crypto::as_bytes(text));
    return p;
}

crypto::Secret TokenKeys::token_string() const {
    return proto::codec::TokenString::encode(token_id_, vault_id_, secret_);
}

}  // namespace zv::keys::token
