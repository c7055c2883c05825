/*
 * Turns a list of revoked token ids into the bytes that are signed and the bytes that are hashed.
 * Both go through joined, so the order of the ids counts in each. The version and vault id enter
 * the signed frame but not the hash, so two lists with equal ids hash alike whatever their
 * versions.
 */
#include "proto/revoked.hpp"

#include <algorithm>

#include "crypto/sodium.hpp"
#include "proto/frame.hpp"

namespace zv::proto::revoked {

namespace {

crypto::Bytes joined(const std::vector<ids::TokenId>& revoked) {
    crypto::Bytes out;
    out.reserve(revoked.size() * 16);
    for (const auto& id : revoked) out.insert(out.end(), id.view().begin(), id.view().end());
    return out;
}

}  // namespace

crypto::Bytes revoked_signing_input(const ids::VaultId& vault_id, std::uint64_t version,
                                    const std::vector<ids::TokenId>& revoked) {
    std::uint8_t be[8];
    // Highest byte first: version 258 ends in the bytes 01 02, after six zeros.
    for (int i = 0; i < 8; ++i) be[i] = static_cast<std::uint8_t>(version >> (56 - 8 * i));
    const crypto::Bytes ids = joined(revoked);
    return frame::frame(k_revoked_label, {vault_id.view(), crypto::ByteView(be, 8), crypto::ByteView(ids)});
}

std::expected<void, integrity::IntegrityError> RevokedTokens::verify(const ids::VaultId& vault_id,
                                                                     const ids::Key32& owner_sign_pub) const {
    return integrity::verify_ed25519(owner_sign_pub, revoked_signing_input(vault_id, version, revoked), sig,
                                     "revoked-token list");
}

ids::Hash32 RevokedTokens::hash() const { return ids::Hash32(crypto::sha256(joined(revoked))); }

// A linear scan of the ids as held; the signature is not checked here, and an empty list gives
// false.
bool RevokedTokens::lists(const ids::TokenId& token) const {
    return std::find(revoked.begin(), revoked.end(), token) != revoked.end();
}

}  // namespace zv::proto::revoked
