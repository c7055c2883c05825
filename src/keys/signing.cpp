/*
 * Expands a 32-byte seed into an Ed25519 key pair once and keeps seed, expanded secret and public
 * key together, so signing needs no further derivation. Also computes X25519 public keys.
 */
#include "keys/signing.hpp"

#include "crypto/sodium.hpp"

namespace zv::keys {

SigningKey SigningKey::from_seed(crypto::ByteView seed) {
    crypto::Ed25519Pair pair = crypto::ed25519_from_seed(seed);
    SigningKey k;
    k.seed_ = crypto::Secret(seed);
    k.expanded_ = std::move(pair.secret_key);
    k.public_key_ = proto::ids::Key32(pair.public_key);
    return k;
}

proto::ids::Sig64 SigningKey::sign(crypto::ByteView message) const {
    return proto::ids::Sig64(crypto::ed25519_sign(expanded_, message));
}

proto::ids::Key32 x25519_public(const crypto::Secret& secret) {
    return proto::ids::Key32(crypto::x25519_base(secret));
}

}  // namespace zv::keys
