/*
 * Checks how an owner seals, signs and reopens the list of its children. Opening verifies the
 * signature, then unseals, then parses, and each failing case is valid up to the step it targets.
 * To get there, the tests seal and sign by hand with the same signing input that the owner uses.
 */
#include <gtest/gtest.h>

#include "crypto/sodium.hpp"
#include "keys/node.hpp"
#include "keys/owner.hpp"
#include "proto/children.hpp"

using namespace zv;
using keys::KeyError;

namespace {
// Each fill byte gives a different but repeatable owner.
keys::owner::OwnerKeys owner_of(std::uint8_t fill) {
    return keys::node::NodeKey::from_bytes(crypto::Bytes(32, fill)).owner();
}

// Holds one child of each mode, derived and sealed. Its contents are fixed, so two separate calls
// compare equal.
proto::children::ChildrenRecord sample() {
    proto::children::ChildrenRecord r;
    EXPECT_TRUE(r.insert({*proto::path::Segment::make("dev"), 1700000000, proto::children::ChildMode::derived()}));
    EXPECT_TRUE(r.insert({*proto::path::Segment::make("prod"), 1700000001,
                          proto::children::ChildMode::sealed(proto::ids::B64(crypto::Bytes{1, 2, 3}))}));
    return r;
}
}  // namespace

TEST(ChildLists, SealedListOpensOnlyForItsVersionAndOwner) {
    auto owner = owner_of(1);
    auto blob = owner.seal_children(7, sample());
    ASSERT_TRUE(blob);
    EXPECT_EQ(blob->version, 7u);
    auto opened = owner.open_children(*blob);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, sample());

    auto moved = *blob;
    // The version is part of the signed input, so changing 7 to 8 breaks the signature although
    // the sealed bytes are untouched.
    moved.version = 8;
    auto refused = owner.open_children(moved);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the children record signature does not verify");

    // Sealed to another owner's box key but signed by this owner: the box does not open.
    auto other = owner_of(2);
    auto plain = sample().to_bytes();
    crypto::Bytes ct = crypto::box_seal(other.box_pub().bytes(), plain->view());
    proto::children::ChildrenBlob foreign{7, proto::ids::B64(ct),
                                          owner.sign(proto::children::children_signing_input(owner.vault(), 7, ct))};
    auto unsealed = owner.open_children(foreign);
    ASSERT_FALSE(unsealed);
    EXPECT_TRUE(unsealed.error().is<KeyError::Unseal>());
}

TEST(ChildLists, UnparsableListIsAChildrenError) {
    auto owner = owner_of(3);
    // The box key and the signature are both right, so only the parsing of the contents can fail.
    crypto::Bytes ct = crypto::box_seal(owner.box_pub().bytes(), crypto::as_bytes("not json"));
    proto::children::ChildrenBlob blob{1, proto::ids::B64(ct),
                                       owner.sign(proto::children::children_signing_input(owner.vault(), 1, ct))};
    auto r = owner.open_children(blob);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<KeyError::Children>());
    // Only the prefix is compared; the rest is detail from the parser.
    EXPECT_TRUE(r.error().message().starts_with("the children record is invalid: "));
}
