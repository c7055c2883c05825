/*
 * Checks the base62 text forms of tokens and node keys, from fixed-width digits up to prefix, body
 * and checksum. A token string is a 5-character prefix, an 86-character body for 64 bytes and a
 * 6-character checksum. The refusal tests also pin the order of the checks: prefix, length,
 * characters of the checksum, the checksum itself, and only then the body. That order decides
 * which error a user sees when a string has several faults.
 */
#include <gtest/gtest.h>

#include "crypto/sodium.hpp"
#include "proto/codec.hpp"

using namespace zv;
using namespace zv::proto::codec;

namespace {

// Gives the token id, vault id and secret different byte patterns, so a parser that mixed up or
// shifted the parts would be noticed.
std::string token_text() {
    std::array<std::uint8_t, 16> t{}, v{};
    for (int i = 0; i < 16; ++i) t[i] = static_cast<std::uint8_t>(i), v[i] = static_cast<std::uint8_t>(0xF0 + i);
    crypto::Secret secret(32);
    for (int i = 0; i < 32; ++i) secret[i] = static_cast<std::uint8_t>(0x55 ^ i);
    return std::string(TokenString::encode(proto::ids::TokenId(t), proto::ids::VaultId(v), secret).str());
}

FormatError parse_error(std::string_view text) {
    auto r = TokenString::parse(text);
    EXPECT_FALSE(r) << text;
    // Calling error() on a success is not allowed, so a stand-alone Checksum error is returned in
    // that case. EXPECT_FALSE has already failed the test by then.
    return r ? FormatError(FormatError::Checksum{}) : r.error();
}

}  // namespace

TEST(Codec, WidthsAndWorkedValues) {
    // The width is the smallest number of base62 digits that can hold every value of n bytes. One
    // byte needs 2, since 62 is below 256 and 62 * 62 = 3844 is not.
    const std::pair<std::size_t, std::size_t> widths[] = {{0, 0}, {1, 2}, {2, 3}, {4, 6}, {16, 22}, {32, 43}, {64, 86},
                                                         {std::size_t{3} << 31, 8656014157u}};
    for (auto [n, w] : widths) EXPECT_EQ(width(n), w) << n;
    // A huge byte count must not wrap into a short width and be accepted.
    EXPECT_FALSE(decode_fixed("00", std::size_t{3} << 31));

    // 0x0100 is 256 = 4 * 62 + 8, padded to three digits as 048. Likewise 65535 = 17 * 3844 + 3 *
    // 62 + 1, and digit 17 is H, giving H31.
    EXPECT_EQ(encode_fixed(crypto::Bytes{0x01, 0x00}), "048");
    EXPECT_EQ(encode_fixed(crypto::Bytes{0xff, 0xff}), "H31");
    // Leading zeros are kept, so the text length depends only on the byte count.
    EXPECT_EQ(encode_fixed(crypto::Bytes{0x00, 0x00}), "000");
    EXPECT_EQ(encode_fixed(crypto::Bytes{0xff}), "47");
    EXPECT_EQ(encode_fixed(crypto::Bytes{}), "");
    EXPECT_EQ(checksum("", "abc"), "0yKviM");

    auto back = decode_fixed("H31", 2);
    ASSERT_TRUE(back);
    EXPECT_EQ(crypto::Bytes(back->begin(), back->end()), (crypto::Bytes{0xff, 0xff}));
    EXPECT_TRUE(decode_fixed("", 0));
}

TEST(Codec, DecodeFixedFailures) {
    // n is the byte count to decode to and defaults to 1. For one byte, 48 is 4 * 62 + 8 = 256,
    // the first value that no longer fits, while 47 would be 255.
    struct Case {
        std::string text;
        FormatError want;
        std::size_t n = 1;
    } cases[] = {
        {"48", FormatError::Overflow{}},
        {"zz", FormatError::Overflow{}},
        {"z", FormatError::Length{2, 1}},
        {"4!", FormatError::BadChar{1}},
        // Several limbs and digit groups.
        {"zzzzzz", FormatError::Overflow{}, 4},
        {"4gfFC4", FormatError::Overflow{}, 4},  // 2^32 exactly
        {"zzzzz!", FormatError::BadChar{5}, 4},
        {std::string(22, 'z'), FormatError::Overflow{}, 16},
        {"7n42DGM5Tflk9n8mt7Fhc8", FormatError::Overflow{}, 16},  // 2^128 exactly
        {std::string(21, '0') + "!", FormatError::BadChar{21}, 16},
        {"!" + std::string(21, '0'), FormatError::BadChar{0}, 16},
        {std::string(7, '0') + "-" + std::string(14, '0'), FormatError::BadChar{7}, 16},
    };
    for (const auto& c : cases) {
        auto r = decode_fixed(c.text, c.n);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.want) << c.text << ": " << r.error().message();
    }
}

TEST(Codec, TokenTextRoundTripsAndTrims) {
    const std::string text = token_text();
    // 97 is 5 for the prefix, 86 for the body and 6 for the checksum.
    ASSERT_EQ(text.size(), 97u);
    EXPECT_TRUE(text.starts_with("zvt1_"));
    // Blanks around the text are trimmed, as happens with pasted strings. The last variant starts
    // with the three UTF-8 bytes of U+3000, a wide space, so trimming is not limited to ASCII.
    for (const std::string& variant : {text, text + "\n", "  " + text + " \t", "\xe3\x80\x80" + text}) {
        auto t = TokenString::parse(variant);
        ASSERT_TRUE(t) << t.error().message();
        EXPECT_EQ(t->token_id.bytes()[15], 15);
        EXPECT_EQ(t->vault_id.bytes()[0], 0xF0);
        ASSERT_EQ(t->secret.size(), 32u);
        EXPECT_EQ(t->secret[31], 0x55 ^ 31);
    }
}

TEST(Codec, TokenTextRefusals) {
    const std::string text = token_text();
    const std::string rest = text.substr(5);

    // A digit in the version place is reported as an unknown version, but only after the right
    // letters: zvk1_ and zvtx_ are plain wrong prefixes. The prefix is judged first, so the
    // checksum plays no part here.
    EXPECT_EQ(parse_error("zvt2_" + rest).message(), "the prefix carries version 2, which this build does not know");
    EXPECT_EQ(parse_error("zvk1_" + rest).message(), "expected the prefix zvt1_");
    EXPECT_EQ(parse_error("zv").message(), "expected the prefix zvt1_");
    EXPECT_EQ(parse_error("zvt").message(), "expected the prefix zvt1_");
    EXPECT_EQ(parse_error("zvtx_" + rest), FormatError(FormatError::WrongPrefix{"zvt1_"}));

    EXPECT_EQ(parse_error(text.substr(0, 96)).message(), "expected 92 characters after the prefix, found 91");
    EXPECT_EQ(parse_error(text + "A").message(), "expected 92 characters after the prefix, found 93");
    // 91 characters plus one two-byte character: 93 bytes, 92 characters.
    EXPECT_EQ(parse_error(text.substr(0, 96) + "\xc3\xa9"), FormatError(FormatError::Length{92, 92}));
    // Not UTF-8 at all: only the bytes that are not continuation bytes count.
    EXPECT_EQ(parse_error(text.substr(0, 95) + "\x80\x80\x80"), FormatError(FormatError::Length{92, 90}));

    // A blank inside, at the same length, is caught by the checksum.
    std::string blank = text;
    blank[40] = ' ';
    // The blank stands in the body, whose characters are looked at only after the checksum
    // matches, so no bad character is reported.
    EXPECT_EQ(parse_error(blank), FormatError(FormatError::Checksum{}));
    std::string inner = text.substr(0, 50) + " " + text.substr(50);
    // An inserted blank is not removed, since trimming touches only the ends. It makes 93
    // characters after the prefix.
    EXPECT_TRUE(parse_error(inner).get_if<FormatError::Length>());

    std::string swapped = text;
    // Flips the case of the first letter found in the body. The loop stops before index 91, where
    // the checksum begins, so the body changes and the checksum stays as it was.
    for (std::size_t i = 10; i < 91; ++i) {
        char c = swapped[i];
        if (std::isalpha(static_cast<unsigned char>(c))) {
            swapped[i] = std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c);
            break;
        }
    }
    EXPECT_EQ(parse_error(swapped).message(), "checksum does not match; the string is mistyped or truncated");

    for (std::size_t k = 0; k < 6; ++k) {
        std::string dash = text;
        dash[5 + 86 + k] = '-';
        // Characters of the checksum are tested before it is compared, so a dash there gives its
        // position and not a mismatch. Positions count from the end of the prefix, so the checksum
        // covers 86 to 91.
        EXPECT_EQ(parse_error(dash), FormatError(FormatError::BadChar{86 + k}));
    }
}

TEST(Codec, BodyErrorsAfterAMatchingChecksum) {
    // A body with a character outside the alphabet but a correct checksum reports its index.
    std::string body = std::string(42, '0') + "!";
    // The checksum is computed over the faulty body, together with the prefix, so the text gets
    // past that check and the body decoder is reached.
    std::string text = std::string(k_key_prefix) + body + checksum(k_key_prefix, body);
    auto r = decode_node_key_bytes(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), FormatError(FormatError::BadChar{42}));

    // The largest 43-character body is far beyond 32 bytes.
    body = std::string(43, 'z');
    text = std::string(k_key_prefix) + body + checksum(k_key_prefix, body);
    EXPECT_EQ(decode_node_key_bytes(text).error(), FormatError(FormatError::Overflow{}));
}

TEST(Codec, NodeKeyText) {
    crypto::Secret key(32);
    for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(200 + i);
    const auto text = encode_checked(k_key_prefix, key.view());
    // 54 is 5 for the prefix, 43 for 32 bytes and 6 for the checksum.
    ASSERT_EQ(text.size(), 54u);
    auto back = decode_node_key_bytes(std::string(text.str()) + "\r\n");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, key);
    // A valid token is still refused as a node key, by its prefix, so the two kinds cannot be
    // swapped by mistake.
    EXPECT_EQ(decode_node_key_bytes(token_text()).error().message(), "expected the prefix zvk1_");
}

// These texts are compared in full, so changing the wording of an error means changing this table
// too.
TEST(Codec, FormatErrorMessages) {
    struct Case {
        FormatError e;
        const char* text;
    } cases[] = {
        {FormatError::WrongPrefix{"zvt1_"}, "expected the prefix zvt1_"},
        {FormatError::UnknownVersion{'7'}, "the prefix carries version 7, which this build does not know"},
        {FormatError::Length{92, 3}, "expected 92 characters after the prefix, found 3"},
        {FormatError::BadChar{4}, "character 4 is not a base62 character"},
        {FormatError::Checksum{}, "checksum does not match; the string is mistyped or truncated"},
        {FormatError::Overflow{}, "value is out of range for its width"},
        {FormatError::HexLength{64}, "expected 64 hexadecimal characters"},
        {FormatError::Base64{}, "invalid base64url"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.e.message(), c.text);
}
