/*
 * Checks the hex, base64url and CRC-32 helpers and the Secret buffer against fixed values. The
 * encoding tests run good and bad text through the decoders, whose empty result means refusal, and
 * compare the encoders' output exactly. The Secret test follows one value through move, append and
 * copy.
 */
#include <gtest/gtest.h>

#include "crypto/sodium.hpp"

using namespace zv::crypto;

TEST(Encodings, HexTable) {
    struct Case { const char* text; bool ok; } cases[] = {
        {"", true}, {"00ff", true}, {"00FF", true}, {"0", false}, {"0g", false}, {" 00", false},
    };
    for (auto& c : cases) EXPECT_EQ(from_hex(c.text).has_value(), c.ok) << c.text;
    EXPECT_EQ(to_hex(*from_hex("00FFa1")), "00ffa1");
}

TEST(Encodings, Base64UrlIsUnpaddedAndCanonical) {
    // RFC 4648 test strings in the URL alphabet, without padding.
    struct Case { const char* plain; const char* text; } cases[] = {
        {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(to_base64url(as_bytes(c.plain)), c.text);
        auto back = from_base64url(c.text);
        ASSERT_TRUE(back);
        EXPECT_EQ(std::string(back->begin(), back->end()), c.plain);
    }
    // The bits split into 62, 63 and 60, so this input reaches both characters that differ from
    // plain base64.
    EXPECT_EQ(to_base64url(Bytes{0xfb, 0xff}), "-_8");
    // "Zh" would also decode to "f", but its four spare bits are not zero, so a second spelling is
    // refused.
    for (const char* bad : {"Zg==", "Zh", "+/8", "Z", "Zm9v!"}) EXPECT_FALSE(from_base64url(bad)) << bad;
}

TEST(Encodings, Crc32Check) { EXPECT_EQ(crc32(as_bytes("123456789")), 0xCBF43926u); }

TEST(SecretBuffer, MoveLeavesSourceEmpty) {
    Secret a = Secret::from_string("key material");
    Secret b = std::move(a);
    EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(b.str(), "key material");
    b.append(std::string(100, 'x'));
    // 12 bytes of "key material" plus 100 appended.
    EXPECT_EQ(b.size(), 112u);
    EXPECT_TRUE(b == Secret(b));
}
