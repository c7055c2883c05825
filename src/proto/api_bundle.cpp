/*
 * Builds the byte strings that bundle and report signatures cover. Verification rebuilds the
 * bundle string from the vault, token, code and generation the caller expects, plus the sealed
 * bytes received, so a signature made for other values does not match.
 */
#include "proto/api_bundle.hpp"

#include "crypto/sodium.hpp"
#include "proto/frame.hpp"

namespace zv::proto::api {

namespace {

// Big-endian: byte i is v shifted right by 8 * (N - 1 - i), so be<4>(258) gives 0, 0, 1, 2. Bits
// above the low N bytes are dropped.
template <std::size_t N>
std::array<std::uint8_t, N> be(std::uint64_t v) {
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * (N - 1 - i)));
    return out;
}

}  // namespace

crypto::Bytes bundle_signing_input(const ids::VaultId& vault_id, const ids::TokenId& token_id, std::uint8_t code,
                                   std::uint32_t generation, crypto::ByteView sealed) {
    // Signing the 32-byte digest keeps the input's length independent of the bundle's size.
    const auto digest = crypto::sha256(sealed);
    const auto gen = be<4>(generation);
    return frame::frame(k_bundle_label, {vault_id.view(), token_id.view(), crypto::ByteView(&code, 1),
                                         crypto::ByteView(gen), crypto::ByteView(digest)});
}

crypto::Bytes report_signing_input(const ids::TokenId& token_id, std::int64_t ts) {
    // The cast keeps the two's complement bits, so -1 becomes eight 0xff bytes.
    const auto t = be<8>(static_cast<std::uint64_t>(ts));
    return frame::frame(k_report_label, {token_id.view(), crypto::ByteView(t)});
}

std::expected<void, integrity::IntegrityError> SignedBundle::verify(const ids::Key32& owner_sign_pub,
                                                                    const ids::VaultId& vault_id,
                                                                    const ids::TokenId& token_id, std::uint8_t code,
                                                                    std::uint32_t generation) const {
    const auto input = bundle_signing_input(vault_id, token_id, code, generation, sealed.view());
    return integrity::verify_ed25519(owner_sign_pub, input, sig, "bundle");
}

}  // namespace zv::proto::api
