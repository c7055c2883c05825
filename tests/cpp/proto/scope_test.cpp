/*
 * Pins the wire words of Scope and ErrorCode, the numbers tied to those words, and the display
 * text of Tolerant values. The parse tests go from text to value and compare the position, code or
 * text with what is expected, so renumbering a scope or renaming its word fails here. Tolerant
 * comes last, as the wrapper that keeps a word this client cannot parse.
 */
#include <gtest/gtest.h>

#include "proto/api_scope.hpp"
#include "proto/audit.hpp"
#include "proto/tolerant.hpp"

using namespace zv::proto;
using api::ErrorCode;
using api::Scope;

TEST(Scope, ParseIsExactAndCaseSensitive) {
    const struct {
        const char* text;
        std::optional<Scope> want;
    } cases[] = {
        {"meta", Scope::Meta},          {"append", Scope::Append},
        {"read", Scope::Read},          {"admin", Scope::Admin},
        {"config", Scope::Config},      {"config-write", Scope::ConfigWrite},
        {"Config-Write", std::nullopt}, {"CONFIG-WRITE", std::nullopt},
        {"config_write", std::nullopt}, {" config-write", std::nullopt},
        {"config-write ", std::nullopt}, {"", std::nullopt},
        {"superuser", std::nullopt},    {"Admin", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = Scope::parse(c.text);
        // Both sides must agree on presence first, because the rows that want nullopt hold no
        // value to compare.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
        if (got) {
            EXPECT_EQ(got->value(), c.want->value()) << c.text;
        }
    }
}

TEST(Scope, PositionsAndBundleCodesAreFixed) {
    // The index in this list is the expected position, and the bundle code is one more: "append"
    // sits at 1 and has code 2. Inserting a word in the middle would shift every code after it.
    const char* words[] = {"meta", "append", "read", "admin", "config", "config-write"};
    for (std::size_t i = 0; i < 6; ++i) {
        const auto s = Scope::parse(words[i]);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->position(), i);
        EXPECT_EQ(s->bundle_code(), i + 1);
        EXPECT_EQ(s->to_string(), words[i]);
    }
    // The loop reaches scopes through their text, so these two tie the named constants themselves
    // to codes 1 and 6.
    EXPECT_EQ(Scope(Scope::Meta).bundle_code(), 1);
    EXPECT_EQ(Scope(Scope::ConfigWrite).bundle_code(), 6);
}

TEST(ErrorCode, PositionsAndWords) {
    // Literal positions catch a shifted word list, which the loop below cannot do because it
    // compares the list with itself.
    EXPECT_EQ(ErrorCode::parse("unauthorized")->position(), 0);
    EXPECT_EQ(ErrorCode::parse("generation_rollback")->position(), 30);
    EXPECT_EQ(ErrorCode::parse("invalid_proof_of_work")->value(), ErrorCode::InvalidProofOfWork);
    EXPECT_EQ(ErrorCode::parse("version_mismatch")->value(), ErrorCode::VersionMismatch);
    EXPECT_FALSE(ErrorCode::parse("teapot"));
    EXPECT_FALSE(ErrorCode::parse("Forbidden"));
    EXPECT_FALSE(ErrorCode::parse("forbidden "));
    // Every word is distinct and reads back to its own position.
    for (std::size_t i = 0; i < ErrorCode::k_words.size(); ++i) {
        const auto c = ErrorCode::parse(ErrorCode::k_words[i]);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->position(), i);
    }
}

TEST(Tolerant, DisplayMarksUnknownWords) {
    using T = tolerant::Tolerant<Scope>;
    EXPECT_EQ(T::known(Scope::Admin).to_string(), "admin");
    EXPECT_EQ(T::unknown("superuser").to_string(), "superuser (unknown to this client)");
    EXPECT_TRUE(T::known(Scope::Admin).is_known());
    EXPECT_EQ(*T::unknown("superuser").unknown_word(), "superuser");
    // A known scope and an unknown word with the same spelling stay unequal, so an unrecognised
    // word cannot pass for the real scope in a comparison.
    EXPECT_NE(T::known(Scope::Admin), T::unknown("admin"));
    using C = tolerant::Tolerant<ErrorCode>;
    EXPECT_EQ(C::known(ErrorCode::NotFound).to_string(), "not_found");
    EXPECT_EQ(C::unknown("teapot").to_string(), "teapot (unknown to this client)");
}
