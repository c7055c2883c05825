// Relative node paths, the stored rekey keys and the existence test, without a server.
#include <gtest/gtest.h>

#include "tests/cpp/owner/rekey/rekey_home.hpp"
#include "proto/codec.hpp"
#include "tests/cpp/owner/owner_steps.hpp"

namespace zv::owner {
namespace {

using test::path;
using test::seg;

// Flattens segments to plain strings, so a child list can be compared with a literal vector, order
// included.
std::vector<std::string> texts(const std::vector<proto::path::Segment>& segments) {
    std::vector<std::string> out;
    for (const auto& s : segments) out.push_back(s.text());
    return out;
}

// derive splits the relative path at slashes and takes one child step per segment, so its result
// must equal chained child() calls on the same root.
TEST(RekeyPaths, DeriveWalksTheSegments) {
    const auto root = keys::node::NodeKey::generate();
    const auto ab = root.child(seg("a")).child(seg("b"));
    // A path with no segments takes no step and gives back the key it started from.
    for (const char* same : {"", "/"}) EXPECT_TRUE(*rekey::derive(root, same) == root) << same;
    // Empty pieces are skipped: "a//b" and "/a/b/" both reduce to the steps a, then b.
    for (const char* text : {"a/b", "a//b", "/a/b/"}) EXPECT_TRUE(*rekey::derive(root, text) == ab) << text;
    // Order counts: b then a ends at another key than a then b.
    EXPECT_FALSE(*rekey::derive(root, "b/a") == ab);
    // The first step, a, is fine; the error quotes the piece that failed, "Bad", and not the whole
    // path.
    auto bad = rekey::derive(root, "a/Bad");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code(), "invalid_path");
    EXPECT_TRUE(bad.error().message().starts_with("\"Bad\" is not a path segment: ")) << bad.error().message();
}

TEST(RekeyPaths, NodePathAndLastSegment) {
    // An empty relative path means the rekeyed root itself, so the base comes back unchanged.
    EXPECT_EQ(rekey::node_path(path("acme"), "")->to_string(), "acme");
    EXPECT_EQ(rekey::node_path(path("acme/dev"), "eu/x")->to_string(), "acme/dev/eu/x");
    // acme plus four more segments makes five, one deeper than the accepted acme/dev/eu/x above.
    // The message names the joined path, not the relative part.
    auto deep = rekey::node_path(path("acme"), "a/b/c/d");
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().code(), "invalid_path");
    EXPECT_TRUE(deep.error().message().starts_with("acme/a/b/c/d is not an environment path: "));

    EXPECT_EQ(rekey::last_segment("eu/x")->text(), "x");
    EXPECT_EQ(rekey::last_segment("eu")->text(), "eu");
    // The root has no last segment, so a caller gets an error for it and not an empty segment.
    auto root = rekey::last_segment("");
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().code(), "invalid_path");
    EXPECT_TRUE(root.error().message().starts_with("\"\" is not a path segment: "));
}

TEST(RekeyPaths, DirectChildrenFollowTheList) {
    // The number passed to direct_children is an index into this list: 0 is the root, 1 is "a", 3
    // is "a/x". Results are last segments in list order, and "a/x" is no direct child of the root.
    const std::vector<std::string> nodes = {"", "a", "b", "a/x", "a/y"};
    EXPECT_EQ(texts(*rekey::direct_children(nodes, 0)), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(texts(*rekey::direct_children(nodes, 1)), (std::vector<std::string>{"x", "y"}));
    // A leaf is a success with an empty list, not an error.
    EXPECT_TRUE(rekey::direct_children(nodes, 3)->empty());
    // "ab" is no child of "a": parents compare whole.
    EXPECT_TRUE(rekey::direct_children({"", "a", "ab/x"}, 1)->empty());
}

// The record naming where a rekey's new vault came from is believed only when the owner of that
// very vault signed it as it stands.
TEST(RekeySource, OnlyTheVaultsOwnerSaysWhereItCameFrom) {
    // mine owns the new vault the record is written for, old is the vault it names as the source,
    // and other is a stranger to both.
    const auto mine = keys::node::NodeKey::generate();
    const auto other = keys::node::NodeKey::generate();
    const auto old = keys::node::NodeKey::generate();
    const rekey::From from{old.owner().vault(), proto::ids::B64(crypto::as_bytes(std::string_view("sealed key")))};
    const std::string text = rekey::write_from(mine.owner(), from);
    auto read = rekey::read_from(mine.owner(), text);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->old_root, old.owner().vault());
    EXPECT_EQ(read->sealed_key.bytes(), from.sealed_key.bytes());

    // Edits one field in a copy of the signed text and leaves the signature as it was. The text
    // replaced must occur in the record, since replace throws when find comes back with npos.
    const auto swap = [&](std::string_view was, std::string_view now) {
        std::string out = text;
        out.replace(out.find(was), was.size(), now);
        return out;
    };
    // The first entry is well formed and properly signed, but by the wrong owner. The three swaps
    // change a signed field under the old signature, and the rest change the number of fields: "
    // x" adds one, and cutting at the last space drops one.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"signed by another vault's owner", rekey::write_from(other.owner(), from)},
        {"naming another old vault", swap(old.owner().vault().to_hex(), other.owner().vault().to_hex())},
        {"another sealed key", swap(from.sealed_key.to_base64url(), proto::ids::B64(
                                                                           crypto::as_bytes(std::string_view("other key")))
                                                                           .to_base64url())},
        {"a claim's head", swap("zv-rekey-from/1", "zv-rekey-claim/1")},
        {"a field more", text + " x"},
        {"a field less", text.substr(0, text.rfind(' '))},
        {"empty", ""},
    };
    for (const auto& [what, forged] : refused) EXPECT_FALSE(rekey::read_from(mine.owner(), forged)) << what;
    // Read in another vault, the same text is no one's.
    EXPECT_FALSE(rekey::read_from(other.owner(), text));
}

// The three ways a key can fail to load keep separate codes: no_key when there is no entry, error
// when its text does not decode, store when the credential store itself fails.
TEST(RekeyKeys, StoredKeysAndTheirFailures) {
    test::MemoryKeys keys;
    const auto key = keys::node::NodeKey::generate();
    const keystore::KeyName old_name = keystore::KeyName::RekeyOld{path("acme")};
    auto missing = OwnerSteps::rekey_key(keys, old_name);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), "no_key");
    EXPECT_EQ(missing.error().message(), "rekey-old:acme is missing from the credential store");

    ASSERT_TRUE(keys.set(old_name, key.to_text().str()));
    EXPECT_TRUE(*OwnerSteps::rekey_key(keys, old_name) == key);
    // The text is the checked node-key text the codec accepts.
    EXPECT_TRUE(keys::node::decode_node_key(keys.entries.at("rekey-old:acme")));

    const keystore::KeyName new_name = keystore::KeyName::RekeyNew{path("acme/dev")};
    // Written straight into the map, past the key encoder, so the entry exists but holds text that
    // cannot be decoded.
    keys.entries["rekey-new:acme/dev"] = "not a key";
    auto damaged = OwnerSteps::rekey_key(keys, new_name);
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().code(), "error");
    EXPECT_EQ(damaged.error().message(), "the stored key rekey-new:acme/dev is damaged");

    // The entry for old_name is still there and valid. A failed read must not turn into no_key,
    // which would claim that the key is gone.
    keys.fail_get = true;
    auto locked = OwnerSteps::rekey_key(keys, old_name);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().code(), "store");
}

// Making the connector succeeds here, and the failure first shows at the open. open_if_exists may
// report absence only when the server says so; if a failed connection counted as absence, a vault
// that exists would be taken for a missing one.
TEST(RekeyKeys, AnUnreachableServerIsNoMissingVault) {
    auto api = default_connector("http://127.0.0.1:1");
    ASSERT_TRUE(api);
    auto found = rekey::open_if_exists(*api, keys::node::NodeKey::generate(), "acme");
    ASSERT_FALSE(found);
    EXPECT_FALSE(found.error().is<error::Error::VaultNotFound>());
}

}  // namespace
}  // namespace zv::owner
