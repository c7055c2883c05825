/*
 * Checks HKDF with SHA-256 against the RFC's vectors and at its output limit. The extract step is
 * checked alone through its intermediate key, and the combined forms are then checked against the
 * final output, so a failure shows which half went wrong.
 */
#include <gtest/gtest.h>

#include "crypto/hkdf.hpp"
#include "crypto/sodium.hpp"

using namespace zv::crypto;

namespace {
// The result is dereferenced without a check, so the texts must be valid hex. An empty text stands
// for empty bytes, which the third case uses for salt and info.
Bytes hex(const char* text) { return *from_hex(text); }
}  // namespace

// RFC 5869, appendix A.1 to A.3 (SHA-256).
TEST(Hkdf, Rfc5869Vectors) {
    // The lengths 42 and 82 are not multiples of the 32-byte hash, so the last block has to be
    // cut: 82 is two full blocks and 18 bytes of a third.
    struct Case { const char *ikm, *salt, *info; std::size_t len; const char *prk, *okm; } cases[] = {
        {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
         "f0f1f2f3f4f5f6f7f8f9", 42,
         "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
         "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f"
         "404142434445464748494a4b4c4d4e4f",
         "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f"
         "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"
         "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
         "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecf"
         "d0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6e7e8e9eaebecedeeef"
         "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
         82, "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
         "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
         "cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
         "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (auto& c : cases) {
        Bytes ikm = hex(c.ikm), salt = hex(c.salt), info = hex(c.info);
        // The salt comes first and the input key second. Both are byte strings, so swapping them
        // would compile and give a wrong key.
        Secret prk = hkdf::extract(salt, ikm);
        EXPECT_EQ(to_hex(prk.view()), c.prk);
        auto okm = hkdf::derive(salt, ikm, info, c.len);
        ASSERT_TRUE(okm);
        EXPECT_EQ(to_hex(okm->view()), c.okm);
        // The 32-byte form must equal the start of the longer output, which is its first 64 hex
        // digits.
        EXPECT_EQ(to_hex(hkdf::derive32(salt, ikm, info).view()), std::string(c.okm).substr(0, 64));
    }
}

TEST(Hkdf, OutputLimitIs255Blocks) {
    Bytes prk(32, 7);
    // HKDF numbers its blocks with a single byte starting at 1, so 255 blocks, or 8160 bytes, is
    // the most it can give. One byte more would need block 256 and is refused, not shortened.
    auto longest = hkdf::expand(prk, {}, 255 * 32);
    ASSERT_TRUE(longest);
    EXPECT_EQ(longest->size(), 255u * 32);
    EXPECT_FALSE(hkdf::expand(prk, {}, 255 * 32 + 1));
}
