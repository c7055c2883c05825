// Token texts, token files and leak reports.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "keys/token.hpp"
#include "proto/codec.hpp"
#include "proto/frame.hpp"
#include "proto/integrity.hpp"
#include "token/token.hpp"
#include "tests/cpp/vault/fake_server.hpp"

namespace {

namespace fs = std::filesystem;
using zv::vault::test::Transcript;

const std::string k_fixed =
    "the token is not a valid zvt1_ token (its checksum does not match)";

struct TokenFixture {
    zv::proto::ids::TokenId id;
    zv::proto::ids::VaultId vault;
    zv::crypto::Secret secret{32};
    std::string text;
    TokenFixture() {
        std::array<std::uint8_t, 16> t{}, v{};
        for (std::size_t i = 0; i < 16; ++i) t[i] = static_cast<std::uint8_t>(3 * i + 1), v[i] = static_cast<std::uint8_t>(i);
        id = zv::proto::ids::TokenId(t);
        vault = zv::proto::ids::VaultId(v);
        for (std::size_t i = 0; i < 32; ++i) secret[i] = static_cast<std::uint8_t>(i * 11);
        text = std::string(zv::proto::codec::TokenString::encode(id, vault, secret).str());
    }
};

TEST(ParseToken, AcceptsSurroundingWhiteSpace) {
    TokenFixture f;
    ASSERT_EQ(k_fixed.size(), 66u);
    for (const std::string& text : {f.text, "  " + f.text + "\n", "\t" + f.text + "\r\n", "\u3000" + f.text}) {
        auto keys = zv::token::parse_token(text);
        ASSERT_TRUE(keys.has_value()) << keys.error().message();
        EXPECT_EQ(keys->token_id(), f.id);
        EXPECT_EQ(keys->vault_id(), f.vault);
        EXPECT_EQ(keys->secret(), f.secret);
    }
}

TEST(ParseToken, Refusals) {
    TokenFixture f;
    std::string altered = f.text;
    altered[50] = altered[50] == 'Z' ? 'Y' : 'Z';
    std::string version2 = f.text;
    version2[3] = '2';
    std::string inner = f.text;
    inner.insert(40, " ");
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {version2, "the token carries version 2, which this build does not know"},
        {altered, k_fixed},
        {f.text.substr(0, 96), k_fixed},
        {inner, k_fixed},
        {"", k_fixed},
        {"zvk1_" + f.text.substr(5), k_fixed},
    };
    for (const auto& c : cases) {
        auto r = zv::token::parse_token(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().message(), c.message) << c.text;
        EXPECT_EQ(r.error().code(), "invalid_token");
        EXPECT_EQ(r.error().kind(), zv::error::Kind::Auth);
    }
}

class TokenFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("zv-token-file-" + std::to_string(::getpid()) + "-" +
                                            std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path write(const std::string& name, const std::string& content, mode_t mode) {
        fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary) << content;
        ::chmod(p.c_str(), mode);
        return p;
    }
    fs::path dir_;
};

TEST_F(TokenFile, PrivateModesAreRead) {
    TokenFixture f;
    for (mode_t mode : {0600, 0400}) {
        auto p = write("t" + std::to_string(mode), "\n  " + f.text + "\n", mode);
        auto word = zv::token::read_token_file(p);
        ASSERT_TRUE(word.has_value()) << word.error().message();
        EXPECT_EQ(word->str(), f.text);
    }
}

TEST_F(TokenFile, OtherModesAreRefusedBeforeReading) {
    for (mode_t mode : {0640, 0644, 0700, 0200, 0604, 0000}) {
        char octal[8];
        std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
        auto p = write("m" + std::to_string(mode), "whatever", mode);
        auto r = zv::token::read_token_file(p);
        ASSERT_FALSE(r.has_value()) << octal;
        EXPECT_EQ(r.error().message(), "the token file " + p.string() + " has mode " + octal + "; it must be 0600 or 0400");
        EXPECT_EQ(r.error().code(), "invalid_token_file");
        EXPECT_EQ(r.error().kind(), zv::error::Kind::Invalid);
    }
}

TEST_F(TokenFile, ContentRefusals) {
    TokenFixture f;
    const std::string exactly_one =
        " must hold exactly one zvt1_ token and nothing else";
    struct Case {
        std::string content;
        std::string tail;  // after "the token file {path}" / "cannot read the token file {path}: "
        bool unreadable;
    };
    const Case cases[] = {
        {"", exactly_one, false},
        {" \n\t ", exactly_one, false},
        {f.text + "\n" + f.text + "\n", exactly_one, false},
        {"zvt1_abc def", exactly_one, false},
        {f.text + "\xff", "invalid data", true},
    };
    int i = 0;
    for (const auto& c : cases) {
        auto p = write("c" + std::to_string(i++), c.content, 0600);
        auto r = zv::token::read_token_file(p);
        ASSERT_FALSE(r.has_value()) << c.content;
        const std::string expected =
            c.unreadable ? "cannot read the token file " + p.string() + ": " + c.tail : "the token file " + p.string() + c.tail;
        EXPECT_EQ(r.error().message(), expected);
        EXPECT_EQ(r.error().code(), "invalid_token_file");
    }
    // A word that is not a token is the parser's business.
    auto p = write("word", "not-a-token\n", 0400);
    ASSERT_TRUE(zv::token::read_token_file(p).has_value());
    EXPECT_EQ(zv::token::parse_token(zv::token::read_token_file(p)->str()).error().code(), "invalid_token");
}

TEST_F(TokenFile, MissingFile) {
    const fs::path p = dir_ / "absent";
    auto r = zv::token::read_token_file(p);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "cannot read the token file " + p.string() + ": no such file or directory");
    EXPECT_EQ(r.error().code(), "invalid_token_file");
}

TEST(ReportLeakedToken, SignsItsOwnUnsignedReport) {
    TokenFixture f;
    for (bool listed : {true, false}) {
        Transcript transcript;
        auto api = transcript.api([&](const zv::vault::test::Sent&) {
            return zv::vault::test::response(200, listed ? "{\"revoked\":[\"" + f.id.to_hex() + "\"]}" : "{\"revoked\":[]}");
        });
        auto report = zv::token::report_leaked_token(api, " " + f.text + "\n");
        ASSERT_TRUE(report.has_value()) << report.error().message();
        EXPECT_EQ(report->token_id, f.id.to_hex());
        EXPECT_EQ(report->revoked, listed);

        const auto sent = transcript.sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].method, zv::client::transport::Method::Post);
        EXPECT_EQ(sent[0].path, "/v1/tokens/report");
        EXPECT_FALSE(sent[0].authorization.has_value());
        // {"token_id":..,"ts":..,"sig":..} in this order, signed by the token's own key.
        const auto body = nlohmann::json::parse(*sent[0].body);
        std::vector<std::string> keys;
        for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
        const std::string& raw = *sent[0].body;
        EXPECT_LT(raw.find("\"token_id\""), raw.find("\"ts\""));
        EXPECT_LT(raw.find("\"ts\""), raw.find("\"sig\""));
        EXPECT_EQ(keys.size(), 3u);
        EXPECT_EQ(body["token_id"], f.id.to_hex());
        const auto ts = body["ts"].get<std::int64_t>();
        zv::crypto::Bytes be(8);
        for (int i = 0; i < 8; ++i) be[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(ts) >> (56 - 8 * i));
        const auto message = zv::proto::frame::frame("zv/v1/report", {f.id.view(), be});
        auto sig = zv::proto::ids::Sig64::from_base64url(body["sig"].get<std::string>());
        ASSERT_TRUE(sig.has_value());
        auto keys_of_token = zv::token::parse_token(f.text);
        EXPECT_TRUE(zv::proto::integrity::verify_ed25519(keys_of_token->auth_pub(), message, *sig, "report").has_value());
    }
}

TEST(ReportLeakedToken, ErrorsPassThrough) {
    Transcript transcript;
    auto api = transcript.api([](const zv::vault::test::Sent&) {
        return zv::vault::test::response(401, "{\"error\":\"unauthorized\",\"message\":\"unknown token\"}");
    });
    TokenFixture f;
    auto r = zv::token::report_leaked_token(api, f.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), "unauthorized");
    EXPECT_EQ(r.error().message(), "the server refused (unauthorized): unknown token");
    EXPECT_EQ(zv::token::report_leaked_token(api, "nope").error().code(), "invalid_token");
    EXPECT_EQ(transcript.sent().size(), 1u);
}

}  // namespace
