/*
 * Checks the length of a raw 32-byte key, writes it as age text and parses that text into the
 * recipient or identity that sealing and opening use.
 */
#include "seal/keys.hpp"

#include <algorithm>

namespace zv::seal::keys {

[[nodiscard]] std::expected<crypto::age::Recipient, SealError> recipient(crypto::ByteView public32) {
    // Must precede the copy, which would otherwise run past the fixed-size key.
    if (public32.size() != 32) return std::unexpected(SealError::BadRecipient{});
    crypto::Key32 key{};
    std::copy(public32.begin(), public32.end(), key.begin());
    auto r = crypto::age::parse_recipient(crypto::age::recipient_text(key));
    if (!r) return std::unexpected(SealError::BadRecipient{});
    return *r;
}

[[nodiscard]] std::expected<crypto::age::Identity, SealError> identity_of(crypto::ByteView secret32) {
    // A key of the wrong length gives the same error as a failed decryption.
    if (secret32.size() != 32) return std::unexpected(SealError::Decrypt{});
    crypto::Secret text = crypto::age::identity_text(secret32);
    auto id = crypto::age::parse_identity(text.str());
    if (!id) return std::unexpected(SealError::Decrypt{});
    return std::move(*id);
}

}  // namespace zv::seal::keys
