/*
 * Checks the ZV-Sig request header in both directions and the text that gets signed. SigParams
 * goes out through to_header_value and back through parse and must come out equal, while a table
 * of broken headers pins which SigError is reported first. signing_input is compared with text
 * spelled out by hand, one field to a line. The constants in the anonymous namespace are shared by
 * the tests, and the valid header built from them is the base that some fault rows extend.
 */
#include <gtest/gtest.h>

#include "proto/sig.hpp"

using namespace zv::proto;
using sig::SigActor;
using sig::SigError;
using sig::SigParams;

namespace {

const std::string k_vault = "00112233445566778899aabbccddeeff";
const std::string k_token = "ffeeddccbbaa99887766554433221100";
const std::string k_nonce = "AAECAwQFBgcICQoLDA0ODw";  // bytes 0..15
// 86 characters are the unpadded base64url form of 64 bytes: 63 bytes take 84 characters and the
// last byte takes 2. All 'A' means all zero bits, which is what a default Sig64 prints as.
const std::string k_sig = std::string(85, 'A') + "A";

// ts=17 has to match the ts=+17 of the loosely written header that ParseFaultsInOrder compares
// with this one.
std::string owner_header() {
    return "ZV-Sig v=1,actor=owner,vault=" + k_vault + ",ts=17,nonce=" + k_nonce + ",sig=" + k_sig;
}

}  // namespace

TEST(RequestSig, HeaderValuesRoundTrip) {
    SigParams owner{SigActor::owner(), *ids::VaultId::from_hex(k_vault), -42, {}, ids::Sig64()};
    for (std::uint8_t i = 0; i < 16; ++i) owner.nonce[i] = i;
    const std::string text = owner.to_header_value();
    EXPECT_EQ(text, "ZV-Sig v=1,actor=owner,vault=" + k_vault + ",ts=-42,nonce=" + k_nonce + ",sig=" + k_sig);
    EXPECT_EQ(SigParams::parse(text), owner);

    SigParams token = owner;
    token.actor = SigActor::token(*ids::TokenId::from_hex(k_token));
    // The lowest value has no positive counterpart in int64, so a parser that read the digits as a
    // positive number and negated it afterwards would overflow here.
    token.ts = INT64_MIN;
    const std::string ttext = token.to_header_value();
    EXPECT_NE(ttext.find(",actor=token,token=" + k_token + ",vault="), std::string::npos);
    // Seven parameters, v, actor, token, vault, ts, nonce and sig, are joined by six commas. The
    // owner form has no token and so one comma fewer.
    EXPECT_EQ(std::count(ttext.begin(), ttext.end(), ','), 6);
    EXPECT_EQ(SigParams::parse(ttext), token);
}

TEST(RequestSig, ParseFaultsInOrder) {
    const std::string o = owner_header();
    // Holds valid parameters for everything after the actor, so a row that appends it fails
    // because of what stands in front.
    const std::string tail = ",vault=" + k_vault + ",ts=1,nonce=" + k_nonce + ",sig=" + k_sig;
    // The scheme is judged first, then the pieces from left to right, where an empty piece, an
    // unknown key or a repeated key ends the parse. After that the fields are checked in the order
    // v, actor, token, vault, ts, nonce, sig. So "actor=bogus,vault=zz" without v reports the
    // missing v and not the bad values.
    struct Case {
        std::string text;
        // The text inside an error names the key at fault. A key keeps its trailing blank, so "v =
        // 1" gives Unknown "v ", and a token sent along with actor=owner counts as an unknown key.
        SigError want;
    } cases[] = {
        {"ZV-Sig", SigError::NotScheme{}},
        {"ZV-Sig,v=1", SigError::NotScheme{}},
        {"zv-sig v=1", SigError::NotScheme{}},
        {"ZV-Sig v=2,actor=owner" + tail, SigError::BadVersion{}},
        {"ZV-Sig v=1 1,actor=owner" + tail, SigError::BadVersion{}},
        {"ZV-Sig actor=bogus,vault=zz", SigError::Missing{"v"}},
        {o + ",", SigError::Malformed{"parameter"}},
        {"ZV-Sig v = 1,actor=owner" + tail, SigError::Unknown{"v "}},
        {"ZV-Sig =1", SigError::Unknown{""}},
        {"ZV-Sig v=1,v=1,x=2", SigError::Duplicate{"v"}},
        {o + ",ts=2", SigError::Duplicate{"ts"}},
        {"ZV-Sig v=1" + tail, SigError::Missing{"actor"}},
        {"ZV-Sig v=1,actor=owner,token=" + k_token + tail, SigError::Unknown{"token"}},
        {"ZV-Sig v=1,actor=Owner" + tail, SigError::Malformed{"actor"}},
        {"ZV-Sig v=1,actor=token" + tail, SigError::Missing{"token"}},
        {"ZV-Sig v=1,actor=token,token=" + k_token.substr(1) + tail, SigError::Malformed{"token"}},
        {"ZV-Sig v=1,actor=owner,ts=1,nonce=" + k_nonce + ",sig=" + k_sig, SigError::Missing{"vault"}},
        {"ZV-Sig v=1,actor=owner,vault=" + k_vault + "0,ts=1", SigError::Malformed{"vault"}},
        {"ZV-Sig v=1,actor=owner,vault=" + k_vault + ",nonce=x", SigError::Missing{"ts"}},
        {"ZV-Sig v=1,actor=owner,vault=" + k_vault + ",ts=1.5", SigError::Malformed{"ts"}},
        {"ZV-Sig v=1,actor=owner,vault=" + k_vault + ",ts=9223372036854775808", SigError::Malformed{"ts"}},
        {"ZV-Sig v=1,actor=owner,vault=" + k_vault + ",ts=+-1", SigError::Malformed{"ts"}},
        {"ZV-Sig v=1,actor=owner,vault=" + k_vault + ",ts=", SigError::Malformed{"ts"}},
        {"ZV-Sig v=1,actor=owner,vault=" + k_vault + ",ts=1,sig=" + k_sig, SigError::Missing{"nonce"}},
        {"ZV-Sig v=1,actor=owner,vault=" + k_vault + ",ts=1,nonce=" + k_nonce + "==,sig=" + k_sig,
         SigError::Malformed{"nonce"}},
        {"ZV-Sig v=1,actor=owner,vault=" + k_vault + ",ts=1,nonce=AAECAwQFBgcICQoLDA0O", SigError::Malformed{"nonce"}},
        {"ZV-Sig v=1,actor=owner,vault=" + k_vault + ",ts=1,nonce=AAECAwQFBgcICQoLDA0ODxA",
         SigError::Malformed{"nonce"}},
        {"ZV-Sig v=1,actor=owner,vault=" + k_vault + ",ts=1,nonce=" + k_nonce, SigError::Missing{"sig"}},
        {"ZV-Sig v=1,actor=owner,vault=" + k_vault + ",ts=1,nonce=" + k_nonce + ",sig=AAAA",
         SigError::Malformed{"sig"}},
    };
    for (const auto& c : cases) {
        auto r = SigParams::parse(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.want) << c.text << " got variant " << r.error().variant().index();
    }
    // Blanks around pieces are trimmed (so "v=1 " reads as version 1), "+" is a sign and the key order is free.
    auto loose = SigParams::parse("ZV-Sig  sig=" + k_sig + " , ts=+17,nonce=" + k_nonce + ",vault=" +
                                  "00112233445566778899AABBCCDDEEFF,actor=owner,v=1 ");
    ASSERT_TRUE(loose);
    // Equality also shows that the case of hex digits is not kept: the loose header has its vault
    // id in capitals, the other one in lower case.
    EXPECT_EQ(*loose, *SigParams::parse(owner_header()));
}

TEST(RequestSig, SigningText) {
    std::array<std::uint8_t, 16> nonce{};
    // The method is given in lower case and must be signed as GET. An absent body is hashed as
    // well: the line starting with e3b0c442 is the SHA-256 of no bytes.
    const sig::RequestParts get{"get", "/v1/tokens/self", {}, std::nullopt, std::nullopt};
    const std::string text = sig::signing_input(SigActor::token(*ids::TokenId::from_hex("FFEEDDCCBBAA99887766554433221100")),
                                                *ids::VaultId::from_hex(k_vault), 5, nonce, get);
    // The token id was given in capitals and is signed in lower case. The two absent optionals
    // still take their places as empty fields, which is why two newlines follow the nonce.
    EXPECT_EQ(text,
              "zv/v1/sig\ntoken:" + k_token + "\nGET\n/v1/tokens/self\n"
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n" +
                  k_vault + "\n5\nAAAAAAAAAAAAAAAAAAAAAA\n\n");
    // C++ has no zero-length arrays, so a one-byte array is viewed with length 0 to pass an empty
    // body that has a real address.
    const std::uint8_t empty[1] = {0};
    const sig::RequestParts put{"PUT", "/p", std::span<const std::uint8_t>(empty, 0), "7", std::nullopt};
    const std::string put_text = sig::signing_input(SigActor::owner(), *ids::VaultId::from_hex(k_vault), 5, nonce, put);
    // The first optional has the line after the nonce, and the second has the last line with no
    // newline behind it. "7" alone therefore ends the text with 7 and a newline, and "*" alone
    // with an empty line and then the star.
    EXPECT_TRUE(put_text.ends_with("\n7\n"));
    const sig::RequestParts create{"PUT", "/p", {}, std::nullopt, "*"};
    EXPECT_TRUE(sig::signing_input(SigActor::owner(), *ids::VaultId::from_hex(k_vault), 5, nonce, create)
                    .ends_with("AAAAAAAAAAAAAAAAAAAAAA\n\n*"));
}
