/*
 * Fixes the exact text of the request bodies a client sends, and checks that reading the text
 * gives the same record back. Most tests fill a record and hand it with its golden text to
 * expect_golden, which runs both directions. Absence is written differently from request to
 * request: some members are left out, others become null, and rotation lists stay as empty lists.
 * The last test feeds malformed bodies to the reading side.
 */
#include <gtest/gtest.h>

#include "proto/api.hpp"
#include "tests/cpp/proto/wire_fixtures.hpp"

using namespace zv::proto;
using namespace zv::proto::api;
using namespace fixtures;

namespace {

SignedBundle bundle() { return SignedBundle{b123(), ids::Sig64{}}; }
// The text form of bundle(); the two describe the same record and must change together.
const std::string k_bundle = "{\"sealed\":" + k_b123 + ",\"sig\":" + k_sig0 + "}";

// Writes the record, compares with the golden text, and reads the text back to the same record.
template <class R>
void expect_golden(const R& record, const std::string& golden) {
    // A failed ASSERT leaves only this helper, so the calling test carries on with its next
    // record.
    const auto text = write(record);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, golden);
    const auto back = read<R>(golden);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, record);
}

}  // namespace

TEST(Requests, ChallengeRequestIsAlwaysTheSame26Bytes) {
    const auto text = write(ChallengeRequest{});
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"purpose":"create_vault"})");
    // Two braces, 9 characters for the quoted key, a colon and 14 for the quoted word make 26.
    EXPECT_EQ(text->size(), 26u);
    // The purpose is not free text: a word other than the fixed one is refused on reading.
    EXPECT_FALSE(read<ChallengeRequest>(R"({"purpose":"delete_vault"})"));
}

TEST(Requests, CreateVaultLeavesOutAnUnaskedChallenge) {
    CreateVaultRequest r;
    r.vault_id = filled<ids::VaultId>(0xAB);
    r.descriptor = signed_descriptor();
    r.owner_bundle = bundle();
    // Shared by both cases, because the challenge and its nonce come first in the text and are
    // left out entirely when unset.
    const std::string tail = "\"vault_id\":" + vid(0xAB) + ",\"owner_sign_pub\":" + k_key0 + ",\"owner_box_pub\":" +
                             k_key0 + ",\"descriptor\":" + k_signed_descriptor + ",\"owner_bundle\":" + k_bundle + "}";
    expect_golden(r, "{" + tail);
    // The slash and the accented letter are written as they are; only the quote is escaped.
    r.challenge = "c/h\"é";
    // The largest nonce must survive exactly. Passed through a double, 2^64 - 1 would round to
    // 2^64.
    r.nonce = UINT64_MAX;
    expect_golden(r, "{\"challenge\":\"c/h\\\"é\",\"nonce\":18446744073709551615," + tail);
}

TEST(Requests, RegisterTokenWritesAnAbsentAllowListAsNull) {
    RegisterTokenRequest r;
    r.token_id = filled<ids::TokenId>(0x01);
    r.scope = Scope::ConfigWrite;
    r.ttl_secs = 3600;
    r.generation = 2;
    r.bundle = bundle();
    const auto golden = [&](const std::string& allow) {
        return "{\"token_id\":" + vid(0x01) + ",\"auth_pub\":" + k_key0 + ",\"box_pub\":" + k_key0 +
               ",\"scope\":\"config-write\",\"ttl_secs\":3600,\"allow_list\":" + allow +
               ",\"generation\":2,\"bundle\":" + k_bundle + "}";
    };
    expect_golden(r, golden("null"));
    // An empty list is a value of its own and must not collapse into null when written or read
    // back.
    r.allow_list = std::vector<ids::NameHmac>{};
    expect_golden(r, golden("[]"));
    // 0xCD stands before 0x0E to show that the order is kept and nothing is sorted.
    r.allow_list = std::vector<ids::NameHmac>{filled<ids::NameHmac>(0xCD), filled<ids::NameHmac>(0x0E)};
    expect_golden(r, golden("[" + h32(0xCD) + "," + h32(0x0E) + "]"));
}

TEST(Requests, ReportPutAndDelete) {
    expect_golden(ReportTokenRequest{filled<ids::TokenId>(0x22), -1, ids::Sig64{}},
                  "{\"token_id\":" + vid(0x22) + ",\"ts\":-1,\"sig\":" + k_sig0 + "}");
    // A present but empty value is written as "", unlike the delete below, which has no such key.
    // Generation and write time sit at the ends of their ranges, 2^32 - 1 and -2^63.
    expect_golden(PutSecretRequest{b123(), ids::B64{}, 4294967295u, 7, INT64_MIN, ids::Sig64{}},
                  "{\"name_ct\":" + k_b123 + ",\"value_ct\":\"\",\"generation\":4294967295,\"version\":7," +
                      "\"written_at\":-9223372036854775808,\"sig\":" + k_sig0 + "}");
    // A tombstone written by a delete has no value key at all.
    expect_golden(DeleteRecordRequest{b123(), 1, 8, 0, ids::Sig64{}},
                  "{\"name_ct\":" + k_b123 + ",\"generation\":1,\"version\":8,\"written_at\":0,\"sig\":" + k_sig0 + "}");
}

TEST(Requests, RotationWritesEveryListEvenEmpty) {
    RotationRequest r;
    r.from_generation = 3;
    r.from_revision = 41;
    r.descriptor = signed_descriptor();
    r.owner_bundle = bundle();
    const std::string head = "{\"from_generation\":3,\"from_revision\":41,\"descriptor\":" + k_signed_descriptor +
                             ",\"owner_bundle\":" + k_bundle;
    expect_golden(r, head + ",\"secrets\":[],\"configs\":[],\"tokens\":[],\"revoke\":[]}");

    // A tombstone inside a rotation carries its value as null.
    r.secrets.push_back(RotatedVersion{filled<ids::NameHmac>(1), 5, filled<ids::NameHmac>(2), b123(), std::nullopt, -7,
                                       ids::Sig64{}});
    r.configs.push_back(
        RotatedVersion{filled<ids::NameHmac>(3), 1, filled<ids::NameHmac>(4), b123(), b123(), 9, ids::Sig64{}});
    // The last field of the resealed bundle is unset and leaves no trace in the text, whereas the
    // unset value of the secret above is written as null.
    r.tokens.push_back(ResealedBundle{filled<ids::TokenId>(5), bundle(), std::nullopt});
    r.revoke = {filled<ids::TokenId>(6), filled<ids::TokenId>(7)};
    // Builds the golden text of one rotated version. The value and time come as raw JSON, so the
    // same lambda serves for null and for a quoted string.
    const auto rotated = [&](std::uint8_t old_i, std::uint64_t v, std::uint8_t new_i, const std::string& value,
                             const std::string& at) {
        return "{\"old_name_hmac\":" + h32(old_i) + ",\"version\":" + std::to_string(v) + ",\"name_hmac\":" + h32(new_i) +
               ",\"name_ct\":" + k_b123 + ",\"value_ct\":" + value + ",\"written_at\":" + at + ",\"sig\":" + k_sig0 + "}";
    };
    expect_golden(r, head + ",\"secrets\":[" + rotated(1, 5, 2, "null", "-7") + "],\"configs\":[" +
                         rotated(3, 1, 4, k_b123, "9") + "],\"tokens\":[{\"token_id\":" + vid(5) + ",\"bundle\":" +
                         k_bundle + "}],\"revoke\":[" + vid(6) + "," + vid(7) + "]}");
}

TEST(Requests, ServerSideReadingIsStrictAboutTypes) {
    // Lacks the version, so that the cases below can supply it as valid, missing, fractional,
    // negative or repeated while the rest stays valid.
    const std::string base = "\"name_ct\":" + k_b123 + ",\"generation\":1,\"written_at\":0,\"sig\":" + k_sig0;
    EXPECT_TRUE(read<DeleteRecordRequest>("{" + base + ",\"version\":1,\"extra\":[1,{\"a\":null}]}"));
    EXPECT_FALSE(read<DeleteRecordRequest>("{" + base + "}"));
    EXPECT_FALSE(read<DeleteRecordRequest>("{" + base + ",\"version\":1.0}"));
    EXPECT_FALSE(read<DeleteRecordRequest>("{" + base + ",\"version\":-1}"));
    EXPECT_FALSE(read<DeleteRecordRequest>("{" + base + ",\"version\":1,\"version\":1}"));
    // A scope word only a newer client knows is refused where the scope is not read tolerantly.
    EXPECT_FALSE(read<RegisterTokenRequest>(
        "{\"token_id\":" + vid(1) + ",\"auth_pub\":" + k_key0 + ",\"box_pub\":" + k_key0 +
        ",\"scope\":\"superuser\",\"ttl_secs\":1,\"generation\":1,\"bundle\":" + k_bundle + "}"));
}
