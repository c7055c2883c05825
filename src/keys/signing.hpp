#pragma once
// An Ed25519 signing key kept as its 32-byte seed, the form every key of the system travels in.
#include "crypto/secret.hpp"
#include "proto/ids.hpp"

namespace zv::keys {

class SigningKey {
public:
    // RFC 8032: the seed is the private key. `seed` must be 32 bytes.
    static SigningKey from_seed(crypto::ByteView seed);

    const crypto::Secret& seed() const noexcept { return seed_; }
    const proto::ids::Key32& public_key() const noexcept { return public_key_; }
    // Deterministic; cannot fail.
    proto::ids::Sig64 sign(crypto::ByteView message) const;

private:
    SigningKey() = default;
    crypto::Secret seed_;
    crypto::Secret expanded_;  // libsodium's 64-byte form
    proto::ids::Key32 public_key_;
};

// The X25519 public key of 32 stored bytes (clamped only inside the operation).
proto::ids::Key32 x25519_public(const crypto::Secret& secret);

}  // namespace zv::keys
