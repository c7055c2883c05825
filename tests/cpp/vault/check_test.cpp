// Config validation and the credential-literal scanner.
#include <gtest/gtest.h>

#include <string>

#include "vault/check.hpp"
#include "proto/codec.hpp"

namespace {

using zv::seal::envelope::ConfigFormat;

zv::crypto::ByteView bytes(const std::string& s) { return zv::crypto::as_bytes(s); }

std::string token_text() {
    std::array<std::uint8_t, 16> t{}, v{};
    for (std::size_t i = 0; i < 16; ++i) t[i] = static_cast<std::uint8_t>(i + 1), v[i] = static_cast<std::uint8_t>(200 - i);
    zv::crypto::Secret secret(32);
    for (std::size_t i = 0; i < 32; ++i) secret[i] = static_cast<std::uint8_t>(7 * i);
    return std::string(zv::proto::codec::TokenString::encode(zv::proto::ids::TokenId(t), zv::proto::ids::VaultId(v), secret).str());
}

std::string node_key_text() {
    zv::crypto::Secret key(32);
    for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(255 - 3 * i);
    return std::string(zv::proto::codec::encode_checked(zv::proto::codec::k_key_prefix, key.view()).str());
}

const std::string k_hex64 = "00112233445566778899aabbccddeeffAABBCCDDEEFF00112233445566778899";

std::string literal_message(int line, const std::string& kind) {
    return "line " + std::to_string(line) + ": a " + kind +
           " in a config. Config tokens can read configs, so a key here is a key for every config reader; keep it "
           "in a secret, or allow literals for this one write";
}

TEST(Validate, FormatsAndLines) {
    struct Case {
        ConfigFormat format;
        std::string body;
        std::string message;  // empty: valid
    };
    const Case cases[] = {
        {ConfigFormat::Toml, "", ""},
        {ConfigFormat::Yaml, "", ""},
        {ConfigFormat::Text, "", ""},
        {ConfigFormat::Json, "", "line 1: the body does not parse as json"},
        {ConfigFormat::Json, " [1, {\"a\": null}] \n", ""},
        {ConfigFormat::Json, "\"just a string\"", ""},
        {ConfigFormat::Json, "{\n\"a\": 1,\n\"b\": ]\n}", "line 3: the body does not parse as json"},
        {ConfigFormat::Json, "{}\n\nx", "line 3: the body does not parse as json"},
        {ConfigFormat::Json, "{\"a\": 1,\n", "line 2: the body does not parse as json"},
        {ConfigFormat::Toml, "a = 1\n[t]\nb = \"x\"\n", ""},
        {ConfigFormat::Toml, "a = 1\nb = 2\nc = = 3\n", "line 3: the body does not parse as toml"},
        {ConfigFormat::Toml, "a = 1\n\na = 2\n", "line 3: the body does not parse as toml"},
        {ConfigFormat::Yaml, "a: [unclosed\n", ""},
        {ConfigFormat::Text, "anything {\n", ""},
    };
    for (const auto& c : cases) {
        auto r = zv::vault::check::validate(c.format, bytes(c.body));
        if (c.message.empty()) {
            EXPECT_TRUE(r.has_value()) << c.format.text() << ": " << c.body << " -> " << r.error().message();
        } else {
            ASSERT_FALSE(r.has_value()) << c.format.text() << ": " << c.body;
            EXPECT_EQ(r.error().message(), c.message) << c.body;
            EXPECT_EQ(r.error().code(), "invalid_config");
            EXPECT_EQ(r.error().kind(), zv::error::Kind::Invalid);
        }
    }
}

TEST(Validate, NotUtf8NamesItsLineInEveryFormat) {
    const std::string body = "a = 1\nb = \"\xff\"\n";
    for (auto format : {ConfigFormat::Toml, ConfigFormat::Json, ConfigFormat::Yaml, ConfigFormat::Text}) {
        auto r = zv::vault::check::validate(format, bytes(body));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "line 2: the body is not UTF-8 text");
        EXPECT_EQ(r.error().code(), "invalid_config");
    }
    // An overlong encoding and a lone surrogate are not UTF-8 either.
    EXPECT_FALSE(zv::vault::check::validate(ConfigFormat::Text, bytes("\xc0\xaf")).has_value());
    EXPECT_FALSE(zv::vault::check::validate(ConfigFormat::Text, bytes("\n\n\xed\xa0\x80")).has_value());
    EXPECT_EQ(zv::vault::check::validate(ConfigFormat::Text, bytes("\n\n\xed\xa0\x80")).error().message(),
              "line 3: the body is not UTF-8 text");
}

TEST(ScanLiterals, Table) {
    const std::string token = token_text();
    const std::string key = node_key_text();
    ASSERT_EQ(token.size(), 97u);
    ASSERT_EQ(key.size(), 54u);
    std::string altered = token;
    altered[40] = altered[40] == 'a' ? 'b' : 'a';

    struct Case {
        std::string body;
        int line;  // 0: passes
        std::string kind;
    };
    const Case cases[] = {
        {"", 0, ""},
        {"-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----", 0, ""},
        {"-----BEGIN CERTIFICATE-----", 0, ""},
        {"x = 1\n-----BEGIN RSA PRIVATE KEY-----", 2, "PEM private key"},
        {"-----BEGIN EC PRIVATE KEY-----", 1, "PEM private key"},
        {"key: \"-----BEGIN OPENSSH PRIVATE KEY-----\\n...\"", 1, "PEM private key"},
        {"-----BEGIN ENCRYPTED PRIVATE KEY-----\r", 1, "PEM private key"},
        {"----BEGIN PRIVATE KEY-----", 0, ""},
        {"-----BEGIN PRIVATE KEY----", 0, ""},
        {"PRIVATE KEY----- then -----BEGIN later", 1, "PEM private key"},
        {"a\nb\ntoken = \"" + token + "\"", 3, "zemlar-vault token"},
        {"abc" + token, 1, "zemlar-vault token"},
        {token + "x", 0, ""},
        {token + "7", 0, ""},
        {token + "\r", 1, "zemlar-vault token"},
        {altered, 0, ""},
        {token.substr(0, 96), 0, ""},
        {"zvt1_ zvt1_" + token, 1, "zemlar-vault token"},
        {token + "\n-----BEGIN PRIVATE KEY-----", 1, "zemlar-vault token"},
        {"-----BEGIN PRIVATE KEY----- " + token, 1, "PEM private key"},
        {"root = " + key, 1, "zemlar-vault node key"},
        {key + "0", 0, ""},
        {"0x" + k_hex64, 1, "hex private key"},
        {"k 0x" + k_hex64, 1, "hex private key"},
        {"k=0x" + k_hex64 + ";", 1, "hex private key"},
        {"k_0X" + k_hex64, 1, "hex private key"},
        {"\n\n0x" + k_hex64 + "\r\n", 3, "hex private key"},
        {"a0x" + k_hex64, 0, ""},
        {"10x" + k_hex64, 0, ""},
        {"0x" + k_hex64 + "0", 0, ""},
        {"0x" + k_hex64 + "g", 0, ""},
        {"0x" + k_hex64.substr(1), 0, ""},
        {"0x" + k_hex64 + "-", 1, "hex private key"},
        {"0x0x" + k_hex64, 0, ""},
        // Bytes that are not UTF-8 are still scanned.
        {"\xff\xfe " + token, 1, "zemlar-vault token"},
        {"\xff" "0x" + k_hex64, 1, "hex private key"},
    };
    for (const auto& c : cases) {
        auto r = zv::vault::check::scan_literals(bytes(c.body));
        if (c.line == 0) {
            EXPECT_TRUE(r.has_value()) << c.body << " -> " << r.error().message();
        } else {
            ASSERT_FALSE(r.has_value()) << c.body;
            EXPECT_EQ(r.error().message(), literal_message(c.line, c.kind)) << c.body;
            EXPECT_EQ(r.error().code(), "credential_literal");
            EXPECT_EQ(r.error().kind(), zv::error::Kind::Invalid);
        }
    }
}

}  // namespace
