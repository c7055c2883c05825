/*
 * Issues signed challenges, searches for a nonce that solves one and checks the answer. The server
 * keeps no record of a challenge: issue packs its fields with a keyed tag into text, and open
 * accepts that text back if the tag matches. The work is done over the challenge text itself, not
 * its decoded bytes, so solve and verify need no key. Both must hash the same bytes in the same
 * mode, the text followed by the nonce in little-endian order.
 */
#include "proto/pow.hpp"

#include <bit>
#include <vector>

#include "crypto/blake3.hpp"
#include "crypto/sodium.hpp"

namespace zv::proto::pow {

namespace {

namespace b3 = crypto::blake3;

const b3::Mode& pow_mode() noexcept {
    // Derived on the first call and then shared; initialisation of a local static is thread-safe.
    static const b3::Mode mode = b3::derive_key_mode(k_context);
    return mode;
}

void put_le64(std::uint8_t* out, std::uint64_t v) noexcept {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Sixteen bytes of id, eight of expiry and one of difficulty; the 16-byte tag after them makes up
// the 41 of k_challenge_bytes.
constexpr std::size_t k_signed_len = 25;

std::array<std::uint8_t, 16> challenge_tag(ServerKey key, crypto::ByteView signed_part) noexcept {
    const b3::Digest full = b3::keyed_hash(key, signed_part);
    std::array<std::uint8_t, 16> tag{};
    std::copy_n(full.begin(), tag.size(), tag.begin());
    return tag;
}

}  // namespace

std::string_view PowError::message() const noexcept {
    switch (kind_) {
        case Malformed: return "the challenge is malformed";
        case NotIssued: return "the challenge was not issued by this server";
        case Expired: return "the challenge has expired";
    }
    return "the challenge is malformed";
}

Hash pow_hash(crypto::ByteView challenge, std::uint64_t nonce) noexcept {
    b3::Hasher h(pow_mode());
    std::uint8_t le[8];
    put_le64(le, nonce);
    h.update(challenge);
    h.update(crypto::ByteView(le, 8));
    return h.finalize();
}

unsigned leading_zero_bits(const Hash& hash) noexcept {
    for (std::size_t i = 0; i < hash.size(); ++i) {
        // The first non-zero byte decides: 00 1F gives 8 + 3 = 11.
        if (hash[i] != 0) return static_cast<unsigned>(8 * i) + static_cast<unsigned>(std::countl_zero(hash[i]));
    }
    return 256;
}

[[nodiscard]] std::expected<std::optional<std::uint64_t>, PowError> solve(std::string_view challenge,
                                                            std::uint8_t difficulty,
                                                            const Progress& progress) {
    if (difficulty > k_max_difficulty) return std::unexpected(PowError::Malformed);
    // One buffer for all tries: the challenge, then the nonce rewritten in place.
    std::vector<std::uint8_t> input(challenge.size() + 8);
    std::copy(challenge.begin(), challenge.end(), input.begin());
    std::uint8_t* nonce_at = input.data() + challenge.size();
    const b3::Mode& mode = pow_mode();
    Hash out{};
    std::uint64_t nonce = 0;
    // Nonces are tried upwards from 0, so the first hit is the smallest; difficulty 0 accepts
    // nonce 0.
    while (true) {
        put_le64(nonce_at, nonce);
        b3::hash(mode, input, out);
        if (leading_zero_bits(out) >= difficulty) return nonce;
        // Tested before the increment, which would wrap to 0 and repeat the search without end.
        if (nonce == UINT64_MAX) break;
        ++nonce;
        // After the increment nonce equals the number already tried, so the first report comes at
        // 1048576.
        if (progress && nonce % k_progress_every == 0 && !progress(nonce)) return std::optional<std::uint64_t>{};
    }
    return std::unexpected(PowError::Malformed);
}

[[nodiscard]] std::expected<std::uint64_t, PowError> solve(std::string_view challenge, std::uint8_t difficulty) {
    auto r = solve(challenge, difficulty, Progress{});
    if (!r) return std::unexpected(r.error());
    // An empty Progress can't ask to stop, so a successful result always holds a nonce.
    return **r;
}

// One hash, with the difficulty taken from the caller; the tag and the expiry are the business of
// open.
bool verify(std::string_view challenge, std::uint8_t difficulty, std::uint64_t nonce) noexcept {
    return leading_zero_bits(pow_hash(challenge, nonce)) >= difficulty;
}

std::string Challenge::issue(ServerKey key) const {
    std::array<std::uint8_t, k_challenge_bytes> raw{};
    std::copy(id.begin(), id.end(), raw.begin());
    const auto e = static_cast<std::uint64_t>(expires_at);
    // Big-endian, unlike the nonce; open reads it back in the same order.
    for (int i = 0; i < 8; ++i) raw[16 + i] = static_cast<std::uint8_t>(e >> (56 - 8 * i));
    raw[24] = difficulty;
    const auto tag = challenge_tag(key, crypto::ByteView(raw.data(), k_signed_len));
    std::copy(tag.begin(), tag.end(), raw.begin() + k_signed_len);
    return crypto::to_base64url(raw);
}

std::expected<Challenge, PowError> Challenge::open(std::string_view text, ServerKey key, std::int64_t now) {
    const auto raw = crypto::from_base64url(text);
    // The exact size is required before the fixed offsets below are read.
    if (!raw || raw->size() != k_challenge_bytes) return std::unexpected(PowError::Malformed);
    const auto tag = challenge_tag(key, crypto::ByteView(raw->data(), k_signed_len));
    // Compared in constant time and before any field is used, so Expired is reported only for a
    // challenge whose tag matched.
    if (!crypto::ct_equal(tag, crypto::ByteView(raw->data() + k_signed_len, tag.size())))
        return std::unexpected(PowError::NotIssued);
    Challenge c;
    std::copy_n(raw->begin(), 16, c.id.begin());
    std::uint64_t e = 0;
    for (int i = 0; i < 8; ++i) e = (e << 8) | (*raw)[16 + i];
    c.expires_at = static_cast<std::int64_t>(e);
    c.difficulty = (*raw)[24];
    if (c.difficulty > k_max_difficulty) return std::unexpected(PowError::Malformed);
    // A challenge is still good in the very second it expires.
    if (now > c.expires_at) return std::unexpected(PowError::Expired);
    return c;
}

}  // namespace zv::proto::pow
