#pragma once
// Age identities and recipients made from the system's 32-byte X25519 keys, through their texts.
#include <expected>

#include "crypto/age.hpp"
#include "crypto/secret.hpp"
#include "seal/seal_error.hpp"

namespace zv::seal::keys {

// BadRecipient when the text does not parse; any 32 bytes do.
[[nodiscard]] std::expected<crypto::age::Recipient, SealError> recipient(crypto::ByteView public32);
// Decrypt when the text does not parse; any 32 bytes do. The text is wiped. This costs an X25519
// operation (the public key), so a caller opening many values makes it once and keeps it.
[[nodiscard]] std::expected<crypto::age::Identity, SealError> identity_of(crypto::ByteView secret32);

}  // namespace zv::seal::keys
