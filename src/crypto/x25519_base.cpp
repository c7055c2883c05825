// The X25519 public key of a secret, computed on the birationally equivalent Edwards curve, where
// libsodium's fixed-base multiplication is much faster than its Montgomery-ladder base
// multiplication: u = (1 + y) / (1 - y) mod p. The field code below only ever sees public values.
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "crypto/sodium.hpp"

namespace zv::crypto {
namespace {

// An element of GF(2^255 - 19) in five 51-bit limbs (limbs may exceed 51 bits between carries).
using Fe = std::array<std::uint64_t, 5>;
__extension__ using u128 = unsigned __int128;  // GCC and Clang on 64-bit targets
constexpr std::uint64_t k_mask = (std::uint64_t{1} << 51) - 1;

Fe carry(Fe h) {
    for (int i = 0; i < 4; ++i) {
        h[i + 1] += h[i] >> 51;
        h[i] &= k_mask;
    }
    h[0] += 19 * (h[4] >> 51);
    h[4] &= k_mask;
    return h;
}

// The little-endian 255-bit number in `s`, bit 255 ignored.
Fe decode(const std::uint8_t* s) {
    std::uint64_t w[4];
    std::memcpy(w, s, 32);  // little-endian host
    w[3] &= ~(std::uint64_t{1} << 63);
    return {w[0] & k_mask, (w[0] >> 51 | w[1] << 13) & k_mask, (w[1] >> 38 | w[2] << 26) & k_mask,
            (w[2] >> 25 | w[3] << 39) & k_mask, w[3] >> 12};
}

Fe add(const Fe& f, const Fe& g) {
    Fe h;
    for (int i = 0; i < 5; ++i) h[i] = f[i] + g[i];
    return carry(h);
}

// f - g, plus 4p so no limb goes below zero.
Fe sub(const Fe& f, const Fe& g) {
    Fe h;
    h[0] = f[0] + 4 * (k_mask - 18) - g[0];
    for (int i = 1; i < 5; ++i) h[i] = f[i] + 4 * k_mask - g[i];
    return carry(h);
}

// The five column sums of a product reduced into limbs; 2^255 = 19 (mod p) folds the top columns.
Fe reduce(u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
    r1 += static_cast<std::uint64_t>(r0 >> 51);
    r2 += static_cast<std::uint64_t>(r1 >> 51);
    r3 += static_cast<std::uint64_t>(r2 >> 51);
    r4 += static_cast<std::uint64_t>(r3 >> 51);
    Fe h{static_cast<std::uint64_t>(r0) & k_mask, static_cast<std::uint64_t>(r1) & k_mask,
         static_cast<std::uint64_t>(r2) & k_mask, static_cast<std::uint64_t>(r3) & k_mask,
         static_cast<std::uint64_t>(r4) & k_mask};
    h[0] += 19 * static_cast<std::uint64_t>(r4 >> 51);
    h[1] += h[0] >> 51;
    h[0] &= k_mask;
    return h;
}

Fe mul(const Fe& f, const Fe& g) {
    auto m = [](std::uint64_t a, std::uint64_t b) { return u128(a) * b; };
    std::uint64_t g1 = 19 * g[1], g2 = 19 * g[2], g3 = 19 * g[3], g4 = 19 * g[4];
    return reduce(m(f[0], g[0]) + m(f[1], g4) + m(f[2], g3) + m(f[3], g2) + m(f[4], g1),
                  m(f[0], g[1]) + m(f[1], g[0]) + m(f[2], g4) + m(f[3], g3) + m(f[4], g2),
                  m(f[0], g[2]) + m(f[1], g[1]) + m(f[2], g[0]) + m(f[3], g4) + m(f[4], g3),
                  m(f[0], g[3]) + m(f[1], g[2]) + m(f[2], g[1]) + m(f[3], g[0]) + m(f[4], g4),
                  m(f[0], g[4]) + m(f[1], g[3]) + m(f[2], g[2]) + m(f[3], g[1]) + m(f[4], g[0]));
}

Fe square(const Fe& f) {
    auto m = [](std::uint64_t a, std::uint64_t b) { return u128(a) * b; };
    std::uint64_t d0 = 2 * f[0], d1 = 2 * f[1], d2 = 2 * f[2], d3 = 2 * f[3];
    std::uint64_t f3_19 = 19 * f[3], f4_19 = 19 * f[4];
    return reduce(m(f[0], f[0]) + m(d1, f4_19) + m(d2, f3_19), m(d0, f[1]) + m(d2, f4_19) + m(f[3], f3_19),
                  m(d0, f[2]) + m(f[1], f[1]) + m(d3, f4_19), m(d0, f[3]) + m(d1, f[2]) + m(f[4], f4_19),
                  m(d0, f[4]) + m(d1, f[3]) + m(f[2], f[2]));
}

// f^(2^n)
Fe square_n(Fe f, int n) {
    while (n-- > 0) f = square(f);
    return f;
}

// z^(p - 2) = z^(2^255 - 21), by the usual chain of 254 squarings and 11 multiplications.
Fe invert(const Fe& z) {
    Fe z2 = square(z);
    Fe z9 = mul(square_n(z2, 2), z);
    Fe z11 = mul(z9, z2);
    Fe z_5 = mul(square(z11), z9);                 // z^(2^5 - 1)
    Fe z_10 = mul(square_n(z_5, 5), z_5);           // z^(2^10 - 1)
    Fe z_20 = mul(square_n(z_10, 10), z_10);
    Fe z_40 = mul(square_n(z_20, 20), z_20);
    Fe z_50 = mul(square_n(z_40, 10), z_10);
    Fe z_100 = mul(square_n(z_50, 50), z_50);
    Fe z_200 = mul(square_n(z_100, 100), z_100);
    Fe z_250 = mul(square_n(z_200, 50), z_50);
    return mul(square_n(z_250, 5), z11);            // z^(2^255 - 32 + 11)
}

// The fully reduced value, little-endian.
Key32 encode(Fe h) {
    h = carry(carry(h));  // now below 2^255 + a little
    // q = 1 exactly when h >= p, i.e. when h + 19 reaches 2^255.
    std::uint64_t q = (h[0] + 19) >> 51;
    for (int i = 1; i < 5; ++i) q = (h[i] + q) >> 51;
    h[0] += 19 * q;
    for (int i = 0; i < 4; ++i) {
        h[i + 1] += h[i] >> 51;
        h[i] &= k_mask;
    }
    h[4] &= k_mask;  // drops the 2^255 that q * p added 19 for
    std::uint64_t w[4] = {h[0] | h[1] << 51, h[1] >> 13 | h[2] << 38, h[2] >> 26 | h[3] << 25,
                          h[3] >> 39 | h[4] << 12};
    Key32 out{};
    std::memcpy(out.data(), w, 32);
    return out;
}

}  // namespace

Key32 x25519_base_edwards(const Secret& secret32) {
    Secret scalar(secret32.view().first(32));
    scalar[0] &= 248;
    scalar[31] &= 127;
    scalar[31] |= 64;
    std::array<std::uint8_t, 32> point{};
    init();
    if (crypto_scalarmult_ed25519_base_noclamp(point.data(), scalar.data()) != 0) return x25519_base(secret32);
    Fe one{1, 0, 0, 0, 0};
    Fe y = decode(point.data());
    Fe denominator = sub(one, y);
    Key32 zero{};
    if (encode(denominator) == zero) return x25519_base(secret32);
    return encode(mul(add(one, y), invert(denominator)));
}

}  // namespace zv::crypto
