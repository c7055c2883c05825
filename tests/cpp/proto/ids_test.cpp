/*
 * Pins the text forms of the fixed-size identifiers, keys and signatures, and how a vault id is
 * derived from an owner key. Hex is lenient about case but strict about length and alphabet, while
 * base64url has exactly one accepted spelling per value. Refusals are compared by message, because
 * other tests and callers see that text. The last test covers use as keys in ordered and hashed
 * containers.
 */
#include <gtest/gtest.h>

#include <map>
#include <unordered_set>

#include "crypto/sodium.hpp"
#include "proto/ids.hpp"

using namespace zv::proto;
using codec::FormatError;
using ids::Hash32;
using ids::Key32;
using ids::NameHmac;
using ids::Sig64;
using ids::VaultId;

TEST(Ids, HexReadsEitherCaseAndWritesLowercase) {
    const std::string lower = "00112233445566778899aabbccddeeff";
    const auto mixed = VaultId::from_hex("00112233445566778899AaBbCcDdEeFf");
    ASSERT_TRUE(mixed);
    EXPECT_EQ(*mixed, *VaultId::from_hex(lower));
    EXPECT_EQ(mixed->to_string(), lower);
    EXPECT_EQ(mixed->debug(), "VaultId(" + lower + ")");
    EXPECT_EQ(mixed->bytes()[15], 0xff);
}

TEST(Ids, HexRefusalsAllCarryTheRequiredCount) {
    const std::string ok32(32, 'a');
    // Too short, too long, a letter outside the hex range and a blank at either end all give the
    // same error. Blanks are not trimmed.
    for (const std::string& bad : {std::string(31, 'a'), std::string(33, 'a'), "g" + std::string(31, 'a'),
                                   " " + std::string(31, 'a'), ok32 + " ", std::string()}) {
        auto v = VaultId::from_hex(bad);
        ASSERT_FALSE(v) << bad;
        EXPECT_EQ(v.error(), FormatError(FormatError::HexLength{32}));
        EXPECT_EQ(v.error().message(), "expected 32 hexadecimal characters");
        EXPECT_FALSE(ids::TokenId::from_hex(bad));
    }
    EXPECT_TRUE(NameHmac::from_hex(std::string(64, 'F')));
    auto short_hmac = NameHmac::from_hex(std::string(63, 'f'));
    ASSERT_FALSE(short_hmac);
    EXPECT_EQ(short_hmac.error().message(), "expected 64 hexadecimal characters");
    EXPECT_FALSE(Hash32::from_hex(std::string(64, 'x')));
}

TEST(Ids, VaultIdIsTheHeadOfTheFramedKeyHash) {
    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7);
    std::string framed = "zv/v1/vault-id";
    // The separator has to be added explicitly, since building a std::string from a literal drops
    // its terminating zero. 14 label characters, 1 zero and 32 key bytes make 47.
    framed.push_back('\0');
    framed.append(key.begin(), key.end());
    ASSERT_EQ(framed.size(), 47u);
    const auto digest = zv::crypto::sha256(zv::crypto::as_bytes(framed));
    // The id is the first 16 of the 32 digest bytes, which print as 32 hex characters.
    EXPECT_EQ(VaultId::from_owner_sign_pub(key).to_hex(),
              zv::crypto::to_hex(zv::crypto::ByteView(digest.data(), 16)));
}

TEST(Ids, Base64UrlKeysAndSignatures) {
    const std::array<std::uint8_t, 32> raw{1, 2, 3};
    const std::string text = Key32(raw).to_base64url();
    // 32 bytes are 256 bits, and 43 characters of 6 bits hold 258, with no padding written.
    ASSERT_EQ(text.size(), 43u);
    EXPECT_EQ(Key32::from_base64url(text)->bytes(), raw);

    // Two kinds of failure are told apart: text that is not base64url, and good base64url of the
    // wrong size. Lengths 1, 5 and 45 leave a remainder of 1 when divided by 4, which no byte
    // count produces. Empty text decodes to zero bytes, so it fails on size.
    struct Case {
        std::string text;
        const char* error;
    } cases[] = {
        {text + "=", "invalid base64url"},
        {text + "A", "expected 32 bytes"},  // 44 characters decode to 33 bytes
        {"A", "invalid base64url"},
        {"AAAAA", "invalid base64url"},
        {std::string(45, 'A'), "invalid base64url"},
        {"", "expected 32 bytes"},
        {text.substr(0, 42) + "+", "invalid base64url"},
    };
    for (const auto& c : cases) {
        auto r = Key32::from_base64url(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
    // The last character of a 32-byte text carries two unused bits; set, they are refused.
    std::string loose = text;
    // The raw bytes end in zeros, so the text ends in 'A' (value 0); 'B' is 1 and sets the lowest
    // spare bit.
    loose.back() = 'B';
    EXPECT_EQ(Key32::from_base64url(loose).error().message(), "invalid base64url");

    const std::string sig = Sig64(std::array<std::uint8_t, 64>{9}).to_base64url();
    EXPECT_EQ(sig.size(), 86u);
    EXPECT_TRUE(Sig64::from_base64url(sig));
    // 84 characters are 21 full groups of 4, which decode without error to 63 bytes.
    EXPECT_EQ(Sig64::from_base64url(sig.substr(0, 84)).error().message(), "expected 64 bytes");

    auto empty = ids::B64::from_base64url("");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(ids::B64::from_base64url("Zg=").error().message(), "invalid base64url");
}

TEST(Ids, NameHmacOrdersByBytesAndHashes) {
    std::map<NameHmac, int> m;
    // Upper case 'B' comes before 'a' as text, but byte 0xbb comes after 0xaa, so the order must
    // come from the decoded bytes.
    m[*NameHmac::from_hex(std::string(64, 'B'))] = 2;
    m[*NameHmac::from_hex(std::string(63, '0') + "1")] = 1;
    m[*NameHmac::from_hex(std::string(64, 'a'))] = 3;
    std::vector<std::string> keys;
    for (const auto& [k, v] : m) keys.push_back(k.to_hex());
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(keys.front(), std::string(63, '0') + "1");
    std::unordered_set<NameHmac> set{m.begin()->first, m.begin()->first};
    EXPECT_EQ(set.size(), 1u);
}
