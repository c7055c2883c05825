/*
 * Reads JSON texts into the API records for secret listings, versions, capabilities, vault status
 * and a token's view of itself, and writes several of them back for an exact text match. Valid
 * bodies are kept as tables of members: object joins a table into text, and with derives a variant
 * with a member changed, added or dropped, so that a refusal can be traced to that change. The
 * tests fix which members are required, which have defaults, where null counts as absent, and what
 * an error message names.
 */
#include <gtest/gtest.h>

#include <map>

#include "proto/api.hpp"
#include "tests/cpp/proto/wire_fixtures.hpp"

using namespace zv::proto;
using namespace zv::proto::api;
using namespace fixtures;

namespace {

// Builds an object text from members kept in declared order; a value of "" drops the member.
std::string object(const std::vector<std::pair<std::string, std::string>>& members) {
    std::string out = "{";
    for (const auto& [k, v] : members) {
        if (v.empty()) continue;
        // The text is longer than the opening brace only once a member has been written, so
        // dropping the first member leaves no stray comma.
        out += (out.size() > 1 ? "," : "") + q(k) + ":" + v;
    }
    return out + "}";
}

// Works on its own copy of the table, so the shared constants stay intact for later tests. A known
// key is replaced in place, which keeps the order that the exact text matches need; a new key goes
// to the end. It cannot produce a duplicate key, so bodies with duplicates are spelled out by
// hand.
std::vector<std::pair<std::string, std::string>> with(std::vector<std::pair<std::string, std::string>> m,
                                                      const std::string& key, const std::string& value) {
    for (auto& [k, v] : m) {
        if (k == key) {
            v = value;
            return m;
        }
    }
    m.emplace_back(key, value);
    return m;
}

// The members stand in the order in which write emits them, because the golden test compares whole
// texts. Values are raw JSON, so strings must already carry their quotes.
const std::vector<std::pair<std::string, std::string>> k_item = {
    {"name_hmac", h32(1)}, {"name_ct", k_b123}, {"version", "3"},        {"written_at", "-2"}, {"size", "10"},
    {"tombstone", "false"}, {"generation", "1"}, {"value_ct_hash", h32(2)}, {"sig", k_sig0}};

const std::vector<std::pair<std::string, std::string>> k_version = {
    {"name_hmac", h32(1)},  {"version", "3"},  {"name_ct", k_b123},
    {"value_ct", k_b123},   {"generation", "1"}, {"written_at", "5"},
    {"written_by", "{\"kind\":\"token\",\"id\":" + vid(7) + "}"}, {"tombstone", "false"}, {"sig", k_sig0}};

// A history entry, which carries hashes of the name and value in place of the ciphertexts that
// k_version holds.
const std::vector<std::pair<std::string, std::string>> k_meta = {
    {"version", "2"},    {"written_at", "5"}, {"written_by", R"({"kind":"owner"})"}, {"size", "0"},
    {"tombstone", "true"}, {"generation", "1"}, {"value_ct_hash", h32(3)}, {"name_ct_hash", h32(4)}, {"sig", k_sig0}};

// The record form of k_item, field for field. The two must be changed together, or the golden test
// fails in both directions.
SecretListItem item() {
    return SecretListItem{filled<ids::NameHmac>(1), b123(), 3, -2, 10, false, 1, filled<ids::Hash32>(2), ids::Sig64{}};
}

}  // namespace

TEST(Records, ListingPageGoldenText) {
    const std::string page = "{\"items\":[" + object(k_item) + "],\"next_cursor\":" + h32(0xFE) + "}";
    const SecretList want{{item()}, filled<ids::NameHmac>(0xFE)};
    EXPECT_EQ(read<SecretList>(page).value(), want);
    EXPECT_EQ(write(want).value(), page);
    // Last page: no cursor, or a null one.
    EXPECT_EQ(read<SecretList>(R"({"items":[]})")->next_cursor, std::nullopt);
    EXPECT_EQ(read<SecretList>(R"({"items":[],"next_cursor":null})")->next_cursor, std::nullopt);
    // An empty page may still carry a cursor, so an empty item list alone does not mean the end of
    // the listing.
    EXPECT_EQ(read<SecretList>("{\"items\":[],\"next_cursor\":" + h32(9) + "}")->items.size(), 0u);
}

TEST(Records, ListingRefusals) {
    const std::string cursor = ",\"next_cursor\":" + h32(1);
    // Bodies that must fail as a whole: required members left out, numbers that are negative,
    // fractional or too large (4294967296 is one more than 32 bits hold), a hash of 63 hex digits
    // instead of 64, and a key where a signature belongs. A repeated member is refused even when
    // both values are the same, null included.
    const std::vector<std::string> bad = {
        "{\"items\":[" + object(with(k_item, "size", "")) + "]}",
        "{\"items\":[" + object(with(k_item, "tombstone", "")) + "]}",
        "{\"items\":[" + object(with(k_item, "value_ct_hash", "")) + "]}",
        "{\"items\":[" + object(with(k_item, "version", "-1")) + "]}",
        "{\"items\":[" + object(with(k_item, "version", "3.0")) + "]}",
        "{\"items\":[" + object(with(k_item, "size", "4294967296")) + "]}",
        "{\"items\":[" + object(with(k_item, "generation", "-1")) + "]}",
        "{\"items\":[" + object(with(k_item, "name_hmac", q(hex(1, 32).substr(0, 63)))) + "]}",
        "{\"items\":[" + object(with(k_item, "sig", k_key0)) + "]}",
        "{\"items\":[]" + cursor + cursor + "}",
        R"({"items":[],"next_cursor":null,"next_cursor":null})",
        R"({"items":[],"items":[]})",
        R"({"items":null})",
        R"({})",
    };
    for (const auto& body : bad) EXPECT_FALSE(read<SecretList>(body)) << body;
    // One bad entry fails the whole page, and the message says which.
    const auto second_bad = read<SecretList>("{\"items\":[" + object(k_item) + "," + object(with(k_item, "size", "")) + "]}");
    ASSERT_FALSE(second_bad);
    // The path counts entries from zero, so the second item is items[1].
    EXPECT_NE(second_bad.error().message.find("items[1].size"), std::string::npos) << second_bad.error().message;
    // A negative write time is fine; unknown members at any level are skipped.
    EXPECT_TRUE(read<SecretList>("{\"x\":{\"y\":[1]},\"items\":[" + object(with(k_item, "z", "[{}]")) + "]}"));
}

TEST(Records, VersionAndHistory) {
    const auto v = read<SecretVersion>(object(k_version));
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(v->value_ct, b123());
    EXPECT_EQ(v->written_by, TolerantActor::known(audit::Actor::token(filled<ids::TokenId>(7))));
    EXPECT_EQ(write(*v).value(), object(k_version));
    // A version without its value is valid, whether the member is missing or null; both read as an
    // empty optional. The author below is different: it must be present, must not be null, and
    // must have a kind.
    EXPECT_EQ(read<SecretVersion>(object(with(k_version, "value_ct", "")))->value_ct, std::nullopt);
    EXPECT_EQ(read<SecretVersion>(object(with(k_version, "value_ct", "null")))->value_ct, std::nullopt);
    EXPECT_FALSE(read<SecretVersion>(object(with(k_version, "written_by", ""))));
    EXPECT_FALSE(read<SecretVersion>(object(with(k_version, "written_by", "null"))));
    EXPECT_FALSE(read<SecretVersion>(object(with(k_version, "written_by", "{}"))));
    // An unknown kind keeps only its word. The numeric id would be no valid token id, but it does
    // not cause a refusal here.
    const auto robot = read<SecretVersion>(object(with(k_version, "written_by", R"({"kind":"robot","id":1})")));
    ASSERT_TRUE(robot);
    EXPECT_EQ(robot->written_by, TolerantActor::unknown("robot"));

    const std::string history = "{\"versions\":[" + object(k_meta) + "," + object(with(k_meta, "version", "1")) + "]}";
    const auto h = read<VersionList>(history);
    ASSERT_TRUE(h) << h.error().message;
    ASSERT_EQ(h->versions.size(), 2u);
    // The entries keep the order of the text, here version 2 before version 1; reading does not
    // sort them.
    EXPECT_EQ(h->versions[0].version, 2u);
    EXPECT_EQ(h->versions[1].version, 1u);
    EXPECT_TRUE(h->versions[0].tombstone);
    EXPECT_EQ(write(*h).value(), history);
    EXPECT_FALSE(read<VersionList>("{\"versions\":[" + object(with(k_meta, "written_by", "")) + "]}"));
    EXPECT_FALSE(read<VersionList>(R"({"versions":null})"));
    EXPECT_TRUE(read<VersionList>(R"({"versions":[]})")->versions.empty());
}

TEST(Capabilities, EmptyObjectTakesEveryDefault) {
    const auto c = read<Capabilities>("{}");
    ASSERT_TRUE(c);
    // A missing protocols member means protocol "1", which is why an empty object still counts as
    // speaking the protocol. An explicit empty list, tested further down, gets no such default.
    EXPECT_EQ(c->protocols, std::vector<std::string>{"1"});
    EXPECT_TRUE(c->speaks_protocol());
    EXPECT_FALSE(c->formats || c->proof_of_work || c->idle_expiry_days || c->server);
    EXPECT_EQ(c->limits, (Limits{200, 16384, 20, 4194304, 128, 64, 262144, 20}));
    EXPECT_TRUE(c->features.empty());
    // Writing spells out the defaults and emits absent optionals as null, so the text is longer
    // than the "{}" it was read from.
    EXPECT_EQ(write(*c).value(),
              R"({"protocols":["1"],"formats":null,"proof_of_work":null,"idle_expiry_days":null,"limits":{"max_names":200,)"
              R"("max_value_bytes":16384,"max_versions":20,"max_vault_bytes":4194304,"max_tokens":128,"max_configs":64,)"
              R"("max_config_bytes":262144,"max_config_versions":20},"features":[],"server":null})");
}

TEST(Capabilities, MembersAndTheirRefusals) {
    EXPECT_TRUE(read<Capabilities>(R"({"protocols":[]})")->protocols.empty());
    EXPECT_FALSE(read<Capabilities>(R"({"protocols":[]})")->speaks_protocol());
    EXPECT_FALSE(read<Capabilities>(R"({"protocols":["2"]})")->speaks_protocol());
    // An empty object is a present Formats with its defaults, which is not the same as a null or
    // missing member.
    EXPECT_EQ(read<Capabilities>(R"({"formats":{}})")->formats, Formats{});
    EXPECT_EQ(read<Capabilities>(R"({"formats":{"envelope":2}})")->formats->envelope, 2u);
    // 255 is the largest difficulty accepted; 256 is among the refused bodies below.
    EXPECT_EQ(read<Capabilities>(R"({"proof_of_work":{"difficulty":255}})")->proof_of_work->difficulty, 255);
    // Zero days is a real value and must stay distinct from an absent member.
    EXPECT_EQ(read<Capabilities>(R"({"idle_expiry_days":0})")->idle_expiry_days, 0u);
    // A partial limits object changes only what it names; the other limits keep their defaults.
    EXPECT_EQ(read<Capabilities>(R"({"limits":{"max_tokens":5}})")->limits, (Limits{.max_tokens = 5}));
    // The vault size takes 2^32, a value that max_names refuses below, so the limits do not share
    // one integer width.
    EXPECT_EQ(read<Capabilities>(R"({"limits":{"max_vault_bytes":4294967296}})")->limits.max_vault_bytes, 4294967296u);
    const auto nulls = read<Capabilities>(R"({"formats":null,"proof_of_work":null,"idle_expiry_days":null,"server":null})");
    ASSERT_TRUE(nulls);
    EXPECT_FALSE(nulls->formats || nulls->proof_of_work || nulls->idle_expiry_days || nulls->server);
    EXPECT_TRUE(read<Capabilities>(R"({"unknown":{"deep":[[{}]]},"server":"zv-server 1"})"));
    // Members with a default may be left out but not set to null: protocols, features and limits
    // all refuse it. Null inside a list, a repeated member and a second value after the first are
    // refused too.
    for (const char* body : {R"({"protocols":null})", R"({"features":null})", R"({"limits":null})",
                             R"({"proof_of_work":{}})", R"({"proof_of_work":{"difficulty":256}})",
                             R"({"limits":{"max_names":4294967296}})", R"({"formats":{"bundle":null}})",
                             R"({"protocols":[1]})", R"({"features":["a",null]})", R"({"server":"a","server":"a"})",
                             R"({} {})", R"([])"}) {
        EXPECT_FALSE(read<Capabilities>(body)) << body;
    }
    // When the body is not an object there is no member to blame, so the message names the record.
    EXPECT_NE(read<Capabilities>("[]").error().message.find("Capabilities"), std::string::npos);
}

TEST(VaultStatus, RequiredDefaultedAndOptionalMembers) {
    // Holds just the required members, which the loop below relies on: it drops them one at a time
    // and expects a refusal each time. An optional member added here would break that loop.
    const std::vector<std::pair<std::string, std::string>> status = {
        {"vault_id", q(std::string(32, 'F'))}, {"generation", "2"}, {"revision", "9"}, {"owner_sign_pub", k_key0},
        {"owner_box_pub", k_key0}, {"descriptor", k_signed_descriptor}, {"created_at", "-1"},
        {"last_active_at", "3"}, {"bytes_used", "0"}, {"limits", "{}"}};
    const auto s = read<VaultStatus>(object(status));
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->vault_id, filled<ids::VaultId>(0xFF));
    EXPECT_EQ(s->config_count, 0u);
    EXPECT_EQ(s->limits, Limits{});
    EXPECT_FALSE(s->expires_at || s->tokens || s->owner_bundle);
    // The count defaults to 0 when missing, yet an explicit null is refused.
    EXPECT_FALSE(read<VaultStatus>(object(with(status, "config_count", "null"))));
    for (const auto& [key, _] : status) {
        const auto r = read<VaultStatus>(object(with(status, key, "")));
        ASSERT_FALSE(r) << key;
        // The quotes are part of the search, so the key cannot match as a piece of a longer word
        // in the message.
        EXPECT_NE(r.error().message.find("\"" + key + "\""), std::string::npos) << r.error().message;
    }
    auto full = with(status, "tokens", "[]");
    // An empty token list is kept apart from a missing one, which reads as an empty optional.
    EXPECT_EQ(read<VaultStatus>(object(full))->tokens, std::vector<TokenSummary>{});
    const std::string summary = "{\"token_id\":" + vid(4) + ",\"scope\":\"warden\",\"created_at\":1,\"expires_at\":2," +
                                "\"box_pub\":" + k_key0 + ",\"allow_list\":[]}";
    full = with(full, "tokens", "[" + summary + "]");
    // The signature comes before the sealed bytes, with an unknown member in between, to show that
    // reading depends on neither order nor a closed set of members.
    full = with(full, "owner_bundle", "{\"sig\":" + k_sig0 + ",\"x\":1,\"sealed\":" + k_b123 + "}");
    full = with(full, "expires_at", "100");
    const auto f = read<VaultStatus>(object(full));
    ASSERT_TRUE(f) << f.error().message;
    ASSERT_EQ(f->tokens->size(), 1u);
    EXPECT_EQ((*f->tokens)[0].scope, TolerantScope::unknown("warden"));
    EXPECT_EQ((*f->tokens)[0].allow_list, std::vector<ids::NameHmac>{});
    EXPECT_EQ(f->owner_bundle, (SignedBundle{b123(), ids::Sig64{}}));
    // A copy outlives its source.
    std::optional<VaultStatus> source = *f;
    const VaultStatus copy = source->clone();
    source.reset();
    EXPECT_EQ(copy, *f);
    // Cuts the 15 characters of "created_at":1, (quotes and comma included) out of a copy of the
    // summary. The missing member is then one level down, inside a token, and must still be named
    // in the error.
    const auto no_created = with(full, "tokens", "[" + std::string(summary).replace(summary.find("\"created_at\":1,"), 15, "") + "]");
    const auto r = read<VaultStatus>(object(no_created));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("created_at"), std::string::npos) << r.error().message;
}

TEST(TokenSelf, ReadsWithItsAllowList) {
    const std::vector<std::pair<std::string, std::string>> self = {
        {"token_id", vid(1)}, {"vault_id", vid(2)}, {"scope", "\"read\""}, {"expires_at", "-1"},
        {"owner_sign_pub", k_key0}, {"descriptor", k_signed_descriptor},
        {"bundle", "{\"sealed\":" + k_b123 + ",\"sig\":" + k_sig0 + "}"}};
    // The newline after the object is accepted as white space, while a second object, tested
    // below, is not.
    const auto t = read<TokenSelf>(object(self) + "\n");
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(t->scope, TolerantScope::known(Scope::Read));
    EXPECT_EQ(t->expires_at, -1);
    EXPECT_FALSE(t->allow_list);
    EXPECT_FALSE(read<TokenSelf>(object(with(self, "allow_list", "null")))->allow_list);
    // The list is kept as sent: the same entry given twice counts twice.
    EXPECT_EQ(read<TokenSelf>(object(with(self, "allow_list", "[" + h32(5) + "," + h32(5) + "]")))->allow_list->size(), 2u);
    EXPECT_EQ(read<TokenSelf>(object(with(self, "scope", "\"root\"")))->scope.to_string(), "root (unknown to this client)");
    EXPECT_FALSE(read<TokenSelf>(object(with(self, "expires_at", "1.5"))));
    EXPECT_FALSE(read<TokenSelf>(object(with(self, "expires_at", "\"1\""))));
    EXPECT_FALSE(read<TokenSelf>(object(self) + object(self)));
    // With two required members missing, the message names vault_id and not bundle, so reading
    // stops at the first one it misses.
    auto neither = with(with(self, "vault_id", ""), "bundle", "");
    const auto r = read<TokenSelf>(object(neither));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("vault_id"), std::string::npos) << r.error().message;
    EXPECT_EQ(r.error().message.find("bundle"), std::string::npos) << r.error().message;
    // The token's own bundle must carry a 64-byte signature.
    EXPECT_FALSE(read<TokenSelf>(object(with(self, "bundle", "{\"sealed\":\"\",\"sig\":" + k_key0 + "}"))));
}
