/*
 * Compares x25519_base_edwards with libsodium's crypto_scalarmult_base, which serves as the
 * oracle, on random and chosen scalars. Both tests build raw 32-byte scalars and pass them to one
 * helper that demands identical public keys. Scalars go in unclamped, so the two sides must also
 * agree on clamping.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <vector>

#include "crypto/sodium.hpp"

using namespace zv::crypto;

namespace {

using Scalar = std::array<std::uint8_t, 32>;

// The order of the Edwards base point, little-endian.
constexpr Scalar k_order = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                            0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                            0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

// k * order + d, modulo 2^256.
Scalar order_times(unsigned k, int d) {
    Scalar s{};
    // Schoolbook multiplication by bytes. The carry out of byte 31 is dropped, which gives the
    // reduction modulo 2^256.
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        carry += k * k_order[i];
        s[i] = static_cast<std::uint8_t>(carry);
        carry >>= 8;
    }
    int borrow = d;
    for (std::size_t i = 0; i < 32 && borrow != 0; ++i) {
        int v = s[i] + borrow;
        s[i] = static_cast<std::uint8_t>(v);
        // The difference is a multiple of 256, so the division is exact for negative values too: 0
        // with d = -1 stores 255 and passes on -1.
        borrow = (v - static_cast<std::uint8_t>(v)) / 256;
    }
    return s;
}

void expect_same_as_ladder(const Scalar& s) {
    Key32 oracle{};
    ASSERT_EQ(crypto_scalarmult_base(oracle.data(), s.data()), 0);
    EXPECT_EQ(x25519_base_edwards(Secret(ByteView(s))), oracle) << to_hex(ByteView(s));
}

}  // namespace

TEST(X25519BaseEdwards, MatchesTheLadderOnRandomScalars) {
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure.
    ASSERT_GE(sodium_init(), 0);
    for (int i = 0; i < 3000; ++i) {
        Scalar s{};
        randombytes_buf(s.data(), s.size());
        expect_same_as_ladder(s);
    }
}

TEST(X25519BaseEdwards, MatchesTheLadderOnEdgeScalars) {
    ASSERT_GE(sodium_init(), 0);
    // Five fixed patterns, then 10 multiples with 33 offsets each. Zero, 1 and 2^254 all clamp to
    // 2^254.
    std::vector<Scalar> cases;
    cases.push_back(Scalar{});
    Scalar ff;
    ff.fill(0xff);
    cases.push_back(ff);
    Scalar bit254{};
    bit254[31] = 0x40;
    cases.push_back(bit254);
    Scalar ones{};
    ones.fill(0x01);
    cases.push_back(ones);
    Scalar low_one{};
    low_one[0] = 1;
    cases.push_back(low_one);
    // Around multiples of the order, which clamping keeps (bit 254 set, low 3 bits clear) for
    // 4L + 4, 5L + 3, 6L + 2, 7L + 1, and around 8L, whose bit 255 clamping drops.
    for (unsigned k : {1u, 2u, 4u, 5u, 6u, 7u, 8u, 9u, 15u, 16u})
        for (int d = -16; d <= 16; ++d) cases.push_back(order_times(k, d));
    for (const Scalar& s : cases) expect_same_as_ladder(s);
}
