// Kit files: the exact text written, what reading refuses and with which message.
#include <gtest/gtest.h>

#include <string>

#include <toml++/toml.h>

#include "crypto/secret.hpp"
#include "owner/kit.hpp"
#include "proto/codec.hpp"
#include "proto/path.hpp"

using namespace zv;
using owner::kit::Kit;
using owner::kit::KitKind;

namespace {

// Dereferences the parse result unchecked, so pass only text that is a valid path.
proto::path::EnvPath path(const char* text) { return *proto::path::EnvPath::parse(text); }

// A 32-byte key of one repeated byte, so tests can tell keys apart by their fill and rebuild the
// same key later for comparison.
crypto::Bytes key_bytes(std::uint8_t fill) { return crypto::Bytes(32, fill); }

// The text form of `key_bytes(fill)`, built straight from the codec so that expected values do not
// come from the kit code under test.
std::string key_text(std::uint8_t fill) {
    return std::string(proto::codec::encode_checked(proto::codec::k_key_prefix, key_bytes(fill)).str());
}

// Assembles a kit body by hand, with the keys in the order rendering writes them. Nothing is
// escaped, so the arguments must not contain quotes, backslashes or newlines. `v` goes in without
// quotes, which lets a case pass "-1" or "2" and have it read as a TOML integer.
std::string body(const std::string& kind, const std::string& p, const std::string& server, const std::string& key,
                 const std::string& v = "1") {
    return "v = " + v + "\nkind = \"" + kind + "\"\npath = \"" + p + "\"\nserver = \"" + server + "\"\nkey = \"" +
           key + "\"\n";
}

}  // namespace

// Compares the whole recovery text, so a change to any word, space or line order in the header or
// body fails here.
TEST(Kit, RendersTheHeaderAndBodyExactly) {
    const Kit recovery = Kit::make(KitKind::Recovery, path("acme"), "https://vault.example.com/", key_bytes(7));
    const auto text = recovery.render_with_header("zemlar-vault");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->str(),
              "# zemlar-vault recovery kit (v1)\n"
              "#\n"
              "# Whoever holds this file owns the project \"acme\" and every environment in it.\n"
              "# There is no account and no reset: lose every copy of this key and\n"
              "# the secrets are gone. Keep it offline or in a password manager,\n"
              "# and never commit it.\n"
              "v = 1\n"
              "kind = \"recovery\"\n"
              "path = \"acme\"\n"
              "server = \"https://vault.example.com/\"\n"
              "key = \"" +
                  key_text(7) + "\"\n");

    // Only the opening is compared for the delegation kit: the lines that differ by kind, and the
    // program name, which comes from the argument. The path stands without quotes here, unlike the
    // project name in the recovery header.
    const Kit delegation = Kit::make(KitKind::Delegation, path("acme/dev/api"), "https://v.example.com", key_bytes(1));
    const auto d = delegation.render_with_header("Other");
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->str().starts_with("# Other delegation kit (v1)\n#\n"
                                     "# Whoever holds this file owns acme/dev/api and everything beneath it.\n"));
}

// Rendering puts comment lines above the body, so this also shows that `check` accepts a file with
// its header still in place.
TEST(Kit, WhatIsRenderedChecksBackToTheSameKit) {
    const Kit kit = Kit::make(KitKind::Delegation, path("acme/dev"), "http://127.0.0.1:8080/", key_bytes(9));
    const auto text = kit.render_with_header("zemlar-vault");
    ASSERT_TRUE(text);
    const auto back = Kit::check(text->str());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->kind, KitKind::Delegation);
    EXPECT_EQ(back->path, path("acme/dev"));
    EXPECT_EQ(back->server, "http://127.0.0.1:8080/");
    // The kit holds its key as text and `key()` decodes it on request, so the result has to be
    // tested before use.
    const auto key = back->key();
    ASSERT_TRUE(key);
    EXPECT_EQ(crypto::Bytes(key->view().begin(), key->view().end()), key_bytes(9));
}

TEST(Kit, AServerNeedingEscapesStillReadsBack) {
    // `make` checks nothing; the body must stay valid TOML whatever it is given.
    const Kit kit = Kit::make(KitKind::Delegation, path("a"), "https://x/\"q\\\n", key_bytes(2));
    const auto text = kit.render_with_header("p");
    ASSERT_TRUE(text);
    // Read with the TOML library rather than `Kit`, so that a matching mistake in writing and
    // reading cannot cancel out.
    const toml::table table = toml::parse(text->str());
    EXPECT_EQ(table["server"].value<std::string>(), "https://x/\"q\\\n");
    // Exactly the five keys of the body: the quote and newline inside the server value must not
    // end the string early or start another entry.
    EXPECT_EQ(table.size(), 5u);
}

// Apart from the first, which lacks four of the five keys, each case spoils one thing in an
// otherwise good body, so the message shows which check refused it.
TEST(Kit, ParseRefusalsCarryTheirCodesAndMessages) {
    struct Case {
        std::string text;
        std::string code;
        std::string message;
    };
    const std::string good = key_text(3);
    // A well-formed token with its own correct checksum but the wrong prefix; as a kit key it gets
    // the same message as a damaged one.
    std::string token = std::string(proto::codec::encode_checked(proto::codec::k_token_prefix, crypto::Bytes(64, 1)).str());
    std::string damaged = good;
    // Picks a letter that differs from the present one, so the text changes whatever the checksum
    // ended in.
    damaged.back() = damaged.back() == 'A' ? 'B' : 'A';
    std::string newer = good;
    // Index 3 is the version digit: "zvk1_" becomes "zvk7_". The rest stays as it was, and the
    // refusal must name the version, not the checksum.
    newer[3] = '7';
    // Version -1 counts as an invalid file while 2 is reported as an unsupported version. Kind
    // names are case-sensitive and unknown keys are refused.
    const Case cases[] = {
        {"v = 1\n", "invalid_kit", "not a valid kit file"},
        {body("Recovery", "acme", "https://x", good), "invalid_kit", "not a valid kit file"},
        {body("delegation", "acme", "https://x", good) + "extra = 1\n", "invalid_kit", "not a valid kit file"},
        {body("delegation", "acme", "https://x", good, "-1"), "invalid_kit", "not a valid kit file"},
        {body("delegation", "acme", "https://x", good, "2"), "invalid_kit", "kit version 2 is not supported"},
        {body("delegation", "acme", "ftp://x", good), "invalid_server", "the server URL must start with https://"},
        {body("delegation", "acme", "https://x", newer), "invalid_kit",
         "the kit's key carries version 7, which this build does not know"},
        {body("delegation", "acme", "https://x", damaged), "invalid_kit",
         "the kit's key is damaged (its checksum does not match)"},
        {body("delegation", "acme", "https://x", token), "invalid_kit",
         "the kit's key is damaged (its checksum does not match)"},
        {body("delegation", "acme", "https://x", good.substr(0, 50)), "invalid_kit",
         "the kit's key is damaged (its checksum does not match)"},
        {body("recovery", "acme/dev", "https://x", good), "invalid_kit", "a recovery kit is for a project, not acme/dev"},
    };
    for (const auto& c : cases) {
        const auto kit = Kit::parse(c.text);
        ASSERT_FALSE(kit) << c.text;
        // Must be checked for null before the code is read; the assertion ends the whole test, so
        // later cases do not run after such a failure.
        const auto* invalid = kit.error().get_if<error::Error::Invalid>();
        ASSERT_NE(invalid, nullptr) << c.text;
        EXPECT_EQ(invalid->code, c.code) << c.text;
        EXPECT_EQ(kit.error().message(), c.message) << c.text;
    }
}

// Both trailing slashes must survive, since the server text is kept and not normalised, while the
// blanks inside the key's quotes must not stop it from decoding.
TEST(Kit, CheckKeepsTheServerAsWrittenAndToleratesBlanksAroundTheKey) {
    const auto kit = Kit::check(body("delegation", "acme", "https://v.example.com//", "  " + key_text(4) + " "));
    ASSERT_TRUE(kit);
    EXPECT_EQ(kit->server, "https://v.example.com//");
    EXPECT_EQ(kit->v, 1u);
    ASSERT_TRUE(kit->key());
}

TEST(Kit, KeyOfAKitWhoseTextDoesNotDecode) {
    Kit kit = Kit::make(KitKind::Recovery, path("acme"), "https://x", key_bytes(5));
    // Replaces the text after `make`, so decoding is first attempted in `key()`. The prefix is
    // right but far too little follows it for a 32-byte key, and that must come back as an error
    // value.
    kit.key_text = crypto::Secret::from_string("zvk1_short");
    const auto key = kit.key();
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().code(), "invalid_kit");
}

// Slashes become dashes and the kind is appended in lower case. The last line names a recovery kit
// for a nested path, which `parse` would refuse: naming a file does not check that kind and path
// fit.
TEST(Kit, DefaultFileNames) {
    EXPECT_EQ(owner::kit::default_file_name(path("acme/dev/api"), KitKind::Delegation), "acme-dev-api-delegation.zvkit");
    EXPECT_EQ(owner::kit::default_file_name(path("acme"), KitKind::Recovery), "acme-recovery.zvkit");
    EXPECT_EQ(owner::kit::default_file_name(path("a/b/c/d"), KitKind::Recovery), "a-b-c-d-recovery.zvkit");
}
