/*
 * Checks Bech32 decoding and encoding against published valid and invalid texts, and then the
 * rules at the edges: padding bits, the human-readable part and the 90-character limit.
 */
#include <gtest/gtest.h>

#include <string>

#include "crypto/bech32.hpp"
#include "crypto/sodium.hpp"

using namespace zv::crypto;

// BIP 173's test vectors.
TEST(Bech32, Bip173ValidChecksums) {
    for (const char* text :
         {"A12UEL5L", "a12uel5l",
          "an83characterlonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1tt5tgs",
          "abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw",
          "11qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqc8247j",
          "split1checkupstagehandshakeupstreamerranterredcaperred2y9e3w", "?1ezyfcl"})
        EXPECT_TRUE(bech32::decode(text)) << text;
}

TEST(Bech32, Bip173InvalidTexts) {
    // The control characters are joined on separately because a hex escape takes every hex digit
    // that follows, so "\x20" written directly before "1" would be read as one longer escape.
    std::string cases[] = {
        std::string("\x20") + "1nwldj5", std::string("\x7f") + "1axkwrx",
        std::string("\x80") + "1eym55h",
        "an84characterslonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1569pvx",
        "pzry9x0s0muk", "1pzry9x0s0muk", "x1b4n0q5v", "li1dgmt3", std::string("de1lg7wt") + "\xff",
        "A1G7SGD8", "10a06t8", "1qzzfhee",
        "a1lqfn3a",  // valid only under the later variant's constant
        "A12uEL5L",  // mixed case
    };
    for (auto& text : cases) EXPECT_FALSE(bech32::decode(text)) << text;
}

TEST(Bech32, PaddingBitsMustBeZeroAndFewerThanFive) {
    // Checksums from BIP 173's reference code: groups [31,28], [31,1], [31,28,0] under hrp "a".
    auto ok = bech32::decode("a1lu9cgf6y");
    // The byte ff splits into 11111 and 111 followed by two zero padding bits, which gives the
    // groups 31 and 28. Adding a group of 0 leaves seven spare bits, more than the four allowed.
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->hrp, "a");
    EXPECT_EQ(to_hex(ok->data.view()), "ff");
    EXPECT_EQ(bech32::encode("a", Bytes{0xff})->str(), "a1lu9cgf6y");
    EXPECT_FALSE(bech32::decode("a1lpu3jwrz"));   // non-zero padding bits
    EXPECT_FALSE(bech32::decode("a1luq25lfhf"));  // a whole group of padding
}

TEST(Bech32, EncodeRefusesBadHrpAndLongTexts) {
    // Encoding refuses an upper-case prefix, although decoding accepts a text written wholly in
    // upper case.
    EXPECT_FALSE(bech32::encode("A", Bytes{1}));
    EXPECT_FALSE(bech32::encode("", Bytes{1}));
    EXPECT_FALSE(bech32::encode("a b", Bytes{1}));
    EXPECT_TRUE(bech32::encode("a", Bytes(51, 0)));   // 1 + 1 + 82 + 6 = 90 characters
    // 52 bytes are 416 bits and need 84 groups, so the text would reach 1 + 1 + 84 + 6 = 92
    // characters.
    EXPECT_FALSE(bech32::encode("a", Bytes(52, 0)));  // would pass 90 characters
}
