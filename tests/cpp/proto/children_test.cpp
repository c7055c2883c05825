/*
 * Checks the children record in memory and the signature over its encoded form. The record tests
 * go through insert, set_mode, remove and get, which keep the children sorted and unique by
 * segment and report misuse as errors. The blob test first fixes the byte layout of the signing
 * input, then signs one and shows that altering what was signed makes verify() fail.
 */
#include <gtest/gtest.h>

#include "crypto/sodium.hpp"
#include "proto/children.hpp"

using namespace zv;
using namespace zv::proto;
using namespace zv::proto::children;

namespace {

// value() throws on a refused segment, so tests must pass valid names here.
path::Segment seg(std::string_view s) { return path::Segment::make(s).value(); }

ChildEntry entry(std::string_view s, std::int64_t at = 0) { return ChildEntry{seg(s), at, ChildMode::derived()}; }

// Keeps the stored order, so comparing the result also checks the sorting.
std::vector<std::string> segments(const ChildrenRecord& r) {
    std::vector<std::string> out;
    for (const auto& c : r.children) out.push_back(c.seg.text());
    return out;
}

ids::VaultId vault(std::uint8_t b) {
    ids::VaultId::Array a{};
    a.fill(b);
    return ids::VaultId(a);
}

}  // namespace

TEST(ChildrenRecord, InsertKeepsByteOrder) {
    auto r = ChildrenRecord::empty();
    // The names go in unsorted, so insert itself has to find the place for each one.
    for (const char* s : {"b", "abc", "a0", "ab", "a-b", "z", "0"}) ASSERT_TRUE(r.insert(entry(s)));
    EXPECT_EQ(segments(r), (std::vector<std::string>{"0", "a-b", "a0", "ab", "abc", "b", "z"}));
    // The time 5 differs from the stored 0 to show that a refused insert leaves the existing entry
    // untouched instead of replacing it.
    const auto again = r.insert(entry("ab", 5));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "\"ab\" is already a child of this node");
    EXPECT_EQ(r.get(seg("ab"))->created_at, 0);
    EXPECT_EQ(r.children.size(), 7u);
}

TEST(ChildrenRecord, RemoveAndSetMode) {
    auto r = ChildrenRecord::empty();
    ASSERT_TRUE(r.insert(entry("dev", 11)));
    ASSERT_TRUE(r.insert(entry("prod", 12)));
    ASSERT_TRUE(r.set_mode(seg("dev"), ChildMode::sealed(ids::B64(crypto::Bytes{1, 2, 3}))));
    // Changing the mode keeps the creation time.
    EXPECT_EQ(r.get(seg("dev"))->created_at, 11);
    ASSERT_TRUE(r.get(seg("dev"))->mode.key_ct());
    EXPECT_EQ(r.get(seg("dev"))->mode.key_ct()->bytes(), (crypto::Bytes{1, 2, 3}));
    EXPECT_EQ(r.set_mode(seg("qa"), ChildMode::derived()).error().message(), "\"qa\" is not a child of this node");
    const auto removed = r.remove(seg("prod"));
    ASSERT_TRUE(removed);
    // remove() hands back the entry it took out, so its data is still available to the caller. A
    // second removal is an error, and get() then returns a null pointer.
    EXPECT_EQ(removed->created_at, 12);
    EXPECT_EQ(r.remove(seg("prod")).error(), ChildrenError(ChildrenError::NotChild{"prod"}));
    EXPECT_EQ(segments(r), std::vector<std::string>{"dev"});
    EXPECT_EQ(r.get(seg("prod")), nullptr);
}

TEST(ChildrenError, Messages) {
    EXPECT_EQ(ChildrenError(ChildrenError::UnsupportedVersion{2}).message(), "children record version 2 is not supported");
    EXPECT_EQ(ChildrenError(ChildrenError::Duplicate{"dev"}).message(), "children record lists \"dev\" more than once");
    EXPECT_EQ(ChildrenError(ChildrenError::InvalidJson{"oops"}).message(), "children record is not valid JSON: oops");
}

TEST(ChildrenBlob, SigningInputLayoutAndVerify) {
    const crypto::Bytes ct = {9, 8, 7, 6};
    const auto input = children_signing_input(vault(0xAB), 0x0102030405060708, ct);
    // The ciphertext enters only as a digest, so the input has a fixed length however long ct is.
    ASSERT_EQ(input.size(), k_children_signing_input_len);
    EXPECT_EQ(std::string(input.begin(), input.begin() + 14), "zv/v1/children");
    // A zero byte ends the label. The vault id fills bytes 15 to 30, the version bytes 31 to 38,
    // and the digest starts at byte 39.
    EXPECT_EQ(input[14], 0);
    EXPECT_TRUE(std::all_of(input.begin() + 15, input.begin() + 31, [](std::uint8_t b) { return b == 0xAB; }));
    // The version is written with its most significant byte first. Its eight bytes all differ, so
    // a wrong byte order would show.
    EXPECT_EQ(crypto::Bytes(input.begin() + 31, input.begin() + 39), (crypto::Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    const auto digest = crypto::sha256(ct);
    EXPECT_TRUE(std::equal(digest.begin(), digest.end(), input.begin() + 39));

    const crypto::Bytes seed(32, 7);
    const auto pair = crypto::ed25519_from_seed(seed);
    const ids::Key32 pub(pair.public_key);
    ChildrenBlob blob{3, ids::B64(ct), ids::Sig64{}};
    // Signing needs the same vault, version and ct that verify() will use; the value-initialised
    // signature above only holds the place until then.
    blob.sig = ids::Sig64(crypto::ed25519_sign(pair.secret_key, children_signing_input(vault(1), 3, ct)));
    EXPECT_TRUE(blob.verify(vault(1), pub));

    // Each copy keeps the old signature and changes one signed part: the version here, one byte of
    // ct below. Checking under vault 2 covers the third part, so a blob cannot be moved to another
    // vault.
    auto raised = blob;
    raised.version = 4;
    auto changed = blob;
    changed.ct = ids::B64(crypto::Bytes{9, 8, 7, 7});
    ids::Key32::Array not_a_point{};
    not_a_point.fill(0xFF);
    const char* want = "the children record signature does not verify";
    EXPECT_EQ(blob.verify(vault(2), pub).error().message(), want);
    EXPECT_EQ(raised.verify(vault(1), pub).error().message(), want);
    EXPECT_EQ(changed.verify(vault(1), pub).error().message(), want);
    // An unusable public key gives the same error as a wrong signature, so callers have a single
    // failure to handle.
    EXPECT_EQ(blob.verify(vault(1), ids::Key32(not_a_point)).error().message(), want);
}
