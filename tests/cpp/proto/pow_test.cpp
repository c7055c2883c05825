/*
 * Covers the proof-of-work search and the challenges a server hands out for it. Solving looks for
 * the smallest nonce whose hash has enough leading zero bits, up to a difficulty of 40, and can
 * report progress and be stopped. A challenge is issued as a short text with a keyed tag and later
 * opened with the same key and the current time. Opening tells apart malformed, forged and expired
 * texts.
 */
#include <gtest/gtest.h>

#include "crypto/sodium.hpp"
#include "proto/pow.hpp"

using namespace zv::proto::pow;

namespace {

// The rest is filled with 0xFF, so the run of zero bits must end inside the given head or right
// after it.
Hash hash_starting(std::initializer_list<std::uint8_t> head) {
    Hash h{};
    std::fill(h.begin(), h.end(), 0xFF);
    std::copy(head.begin(), head.end(), h.begin());
    return h;
}

const std::array<std::uint8_t, 32> k_key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                            17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

}  // namespace

TEST(Pow, LeadingZeroBits) {
    EXPECT_EQ(leading_zero_bits(hash_starting({0x00, 0x00, 0x80})), 16u);
    // 8 bits from the first byte and 7 from 0x01 make 15.
    EXPECT_EQ(leading_zero_bits(hash_starting({0x00, 0x01})), 15u);
    EXPECT_EQ(leading_zero_bits(hash_starting({0xFF})), 0u);
    EXPECT_EQ(leading_zero_bits(hash_starting({0x7F})), 1u);
    // With no set bit anywhere the count is 256, one more than a byte can hold, so the result
    // needs a wider type.
    EXPECT_EQ(leading_zero_bits(Hash{}), 256u);
    Hash last{};
    last[31] = 1;
    EXPECT_EQ(leading_zero_bits(last), 255u);
}

TEST(Pow, SolveRefusesAboveFortyAndZeroIsImmediate) {
    const auto hard = solve("anything", 41);
    ASSERT_FALSE(hard);
    EXPECT_EQ(hard.error().message(), "the challenge is malformed");
    EXPECT_EQ(solve("anything", 255).error(), PowError::Malformed);
    // Every hash has at least zero leading zero bits, so the first nonce tried, 0, already fits.
    EXPECT_EQ(solve("anything", 0).value(), 0u);
}

TEST(Pow, SolveFindsTheSmallestNonce) {
    const std::string challenge = "c2VydmVyLWNoYWxsZW5nZQ";
    const auto nonce = solve(challenge, 10);
    ASSERT_TRUE(nonce);
    // Difficulty is a minimum, so a nonce found for 10 also passes every lower value.
    for (std::uint8_t d = 0; d <= 10; ++d) EXPECT_TRUE(verify(challenge, d, *nonce)) << int(d);
    // Checking every smaller nonce proves the search starts at 0 and skips none. At 10 bits about
    // one hash in 1024 fits, which keeps this loop short.
    for (std::uint64_t n = 0; n < *nonce; ++n) ASSERT_FALSE(verify(challenge, 10, n)) << n;
    // The search and the single hash agree.
    EXPECT_GE(leading_zero_bits(pow_hash(challenge, *nonce)), 10u);
}

TEST(Pow, NonceIsLittleEndian) {
    // The nonce 1 and the nonce 2^56 differ only in byte order.
    EXPECT_NE(pow_hash("x", 1), pow_hash("x", std::uint64_t{1} << 56));
    // The challenge text is part of the hashed input, so the same nonce gives another hash for
    // another challenge.
    EXPECT_NE(pow_hash("x", 0), pow_hash("x1", 0));
}

TEST(Pow, ProgressReportsAndCanAbandon) {
    std::vector<std::uint64_t> seen;
    // Difficulty 40 is out of reach in a test: stop at the second report.
    const auto r = solve("progress", 40, [&](std::uint64_t tried) {
        seen.push_back(tried);
        return seen.size() < 2;
    });
    ASSERT_TRUE(r);
    // Abandoning is not an error: the call succeeds but carries no nonce.
    EXPECT_FALSE(r->has_value());
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], k_progress_every);
    EXPECT_EQ(seen[1], 2 * k_progress_every);
}

TEST(Challenge, IssueThenOpen) {
    Challenge c;
    for (std::size_t i = 0; i < 16; ++i) c.id[i] = static_cast<std::uint8_t>(0xA0 + i);
    c.expires_at = 1'700'000'000;
    c.difficulty = 20;
    const std::string text = c.issue(k_key);
    EXPECT_EQ(text.size(), k_challenge_text_len);
    const auto opened = Challenge::open(text, k_key, c.expires_at);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, c);
    // Accepted in the very second of expiry, refused one second later.
    EXPECT_EQ(Challenge::open(text, k_key, c.expires_at + 1).error(), PowError::Expired);
    EXPECT_EQ(Challenge::open(text, k_key, c.expires_at + 1).error().message(), "the challenge has expired");
    // Negative expiry times survive the big-endian two's-complement layout.
    c.expires_at = -5;
    // Time -6 is still before the expiry of -5, so the challenge opens.
    EXPECT_EQ(Challenge::open(c.issue(k_key), k_key, -6).value(), c);
}

TEST(Challenge, OpenRefusals) {
    Challenge c;
    c.expires_at = 100;
    c.difficulty = 8;
    const std::string text = c.issue(k_key);
    auto other_key = k_key;
    other_key[0] ^= 1;
    // The full text is 55 characters, so 54 and 56 are both malformed. Time 0 is well before the
    // expiry of 100, which keeps Expired out of these cases.
    const struct {
        std::string text;
        PowError want;
    } cases[] = {
        {text.substr(0, 54), PowError::Malformed},
        {text + "A", PowError::Malformed},
        {text + "=", PowError::Malformed},
        {"", PowError::Malformed},
        {std::string(55, '!'), PowError::Malformed},
        {c.issue(other_key), PowError::NotIssued},
    };
    for (const auto& k : cases) {
        const auto r = Challenge::open(k.text, k_key, 0);
        ASSERT_FALSE(r) << k.text;
        EXPECT_EQ(r.error(), k.want) << k.text;
    }
    EXPECT_EQ(PowError(PowError::NotIssued).message(), "the challenge was not issued by this server");
    // A genuine tag over an impossible difficulty is malformed; a forged one is not issued.
    Challenge hard = c;
    hard.difficulty = 41;
    // The same difficulty of 41 gives different errors depending on the key, which shows that the
    // tag is checked before the limit.
    EXPECT_EQ(Challenge::open(hard.issue(k_key), k_key, 0).error(), PowError::Malformed);
    EXPECT_EQ(Challenge::open(hard.issue(other_key), k_key, 0).error(), PowError::NotIssued);
    // A changed byte anywhere in the signed part is caught by the tag.
    auto raw = *zv::crypto::from_base64url(text);
    raw[24] ^= 1;
    EXPECT_EQ(Challenge::open(zv::crypto::to_base64url(raw), k_key, 0).error(), PowError::NotIssued);
}
