// Properties of the derivations that no oracle states: independence, shape and edge cases.
#include <gtest/gtest.h>

#include <vector>

#include "crypto/hkdf.hpp"
#include "crypto/sodium.hpp"
#include "keys/kdf.hpp"
#include "keys/node.hpp"
#include "keys/owner.hpp"
#include "keys/signing.hpp"
#include "keys/token.hpp"
#include "proto/codec.hpp"
#include "proto/frame.hpp"
#include "proto/sig.hpp"

using namespace zv;
using crypto::Bytes;
using crypto::Secret;

namespace {
// The result of make is dereferenced unchecked, so callers may pass only text that is a valid
// segment.
proto::path::Segment seg(const char* s) { return *proto::path::Segment::make(s); }
// A key of 32 equal bytes. Equal fills give equal keys, which lets a test rebuild the same key
// instead of keeping a copy.
keys::node::NodeKey key_of(std::uint8_t fill) { return keys::node::NodeKey::from_bytes(Bytes(32, fill)); }
}  // namespace

// A label with no fields is still framed: the info passed to the derivation is the label followed
// by one zero byte. Deriving with the bare label must give another key, so the two forms cannot be
// swapped without changing derived keys.
TEST(Kdf, EmptyFrameIsLabelAndZeroNotBareLabel) {
    Bytes ikm(32, 1);
    Secret framed = keys::kdf::derive_labelled(ikm, keys::kdf::k_owner_sign);
    Bytes info(keys::kdf::k_owner_sign.begin(), keys::kdf::k_owner_sign.end());
    EXPECT_FALSE(framed == keys::kdf::derive32(ikm, info));
    info.push_back(0);
    EXPECT_TRUE(framed == keys::kdf::derive32(ikm, info));
    // Any input key length: none, and longer than an HMAC block.
    EXPECT_EQ(keys::kdf::derive32({}, info).size(), 32u);
    EXPECT_EQ(keys::kdf::derive32(Bytes(100, 9), info).size(), 32u);
    // The same byte repeated 100 and 99 times. A derivation that cut its input to a fixed length
    // would return equal keys here.
    EXPECT_FALSE(keys::kdf::derive32(Bytes(100, 9), info) == keys::kdf::derive32(Bytes(99, 9), info));
}

TEST(Kdf, SaltIsTheFixedConstant) {
    Bytes ikm(32, 3);
    auto info = proto::frame::frame("zv/v1/child", {crypto::as_bytes("dev")});
    // The expected value goes through the general HKDF with the salt written out, so a change to
    // the constant inside keys::kdf fails here. Such a change would alter every key derived
    // through it.
    auto expected = crypto::hkdf::derive32(crypto::as_bytes("mirepoix.salt-7"), ikm, info);
    EXPECT_TRUE(keys::kdf::derive32(ikm, info) == expected);
}

TEST(X25519, ClampingHappensOnlyInsideTheOperation) {
    Secret a(32), b(32);
    // The cast wraps modulo 256, so byte 0 is 11 (0x0b) and byte 31 is 1158 mod 256 = 134 (0x86).
    // Both arrays start equal.
    for (std::size_t i = 0; i < 32; ++i) a[i] = b[i] = static_cast<std::uint8_t>(i * 37 + 11);
    // Sets bits that X25519 clamping clears, making byte 0 0x0f and leaving byte 31 at 0x86. The
    // array b is clamped by hand instead, to 0x08 and 0x46. Equal public keys then show that the
    // operation clamps its own copy of a.
    a[0] |= 0x07;
    a[31] |= 0x80;
    b[0] &= 0xf8;
    b[31] = static_cast<std::uint8_t>((b[31] & 0x3f) | 0x40);
    EXPECT_EQ(keys::x25519_public(a), keys::x25519_public(b));
    EXPECT_EQ(a[0] & 7, 7);  // the stored bytes are untouched
    EXPECT_EQ(a[31] & 0x80, 0x80);
}

TEST(NodeKeys, DescendIsRepeatedChild) {
    auto root = key_of(5);
    std::vector<proto::path::Segment> none;
    // An empty path derives nothing and yields the node's own key.
    EXPECT_TRUE(root.descend(none) == root);
    std::vector<proto::path::Segment> ab{seg("a"), seg("b")};
    EXPECT_TRUE(root.descend(ab) == root.child(seg("a")).child(seg("b")));
    EXPECT_FALSE(root.child(seg("a")) == root.child(seg("b")));
    // Segment boundaries count: the path a/b and the single segment "ab" lead to different keys.
    EXPECT_FALSE(root.child(seg("a")).child(seg("b")) == root.child(seg("ab")));
}

TEST(NodeKeys, OwnerKeysAreAFunctionOfTheNodeKey) {
    auto a = key_of(7).owner();
    auto b = key_of(7).owner();
    EXPECT_EQ(a.sign_pub(), b.sign_pub());
    EXPECT_TRUE(a.box() == b.box());
    EXPECT_EQ(a.vault(), b.vault());
    // The box key, the signing seed and a child key all come from the same node key, so these
    // comparisons check that each has its own derivation.
    EXPECT_FALSE(a.box() == a.signing_key().seed());
    EXPECT_FALSE(a.box() == key_of(7).child(seg("x")).bytes());
    // The vault id follows from the owner's public signing key, so a different node key also means
    // a different vault.
    EXPECT_EQ(a.vault(), proto::ids::VaultId::from_owner_sign_pub(a.sign_pub().bytes()));
    EXPECT_NE(key_of(8).owner().vault(), a.vault());
}

TEST(NodeKeys, TextFormRoundTrips) {
    auto k = key_of(0xab);
    Secret text = k.to_text();
    EXPECT_TRUE(text.str().starts_with("zvk1_"));
    // Leading and trailing white space is dropped before parsing, so a key pasted with a newline
    // still loads.
    auto back = keys::node::NodeKey::from_text("  " + std::string(text.str()) + "\n");
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == k);
    // The right prefix is not enough; a body this short is refused.
    EXPECT_FALSE(keys::node::NodeKey::from_text("zvk1_0"));
}

TEST(RequestSignatures, FreshNonceEachCall) {
    auto owner = key_of(1).owner();
    proto::sig::RequestParts req{"GET", "/v1/vault", {}, std::nullopt, std::nullopt};
    auto p1 = owner.sign_request(req, 1700000000);
    // The request and timestamp repeat exactly, so only a nonce drawn inside the call can make the
    // two signatures differ.
    auto p2 = owner.sign_request(req, 1700000000);
    EXPECT_NE(p1.nonce, p2.nonce);
    EXPECT_NE(p1.sig, p2.sig);
    EXPECT_TRUE(p1.actor.is_owner());
    EXPECT_EQ(p1.vault, owner.vault());
    // A verifier rebuilds the signed text from the returned actor, vault, timestamp and nonce plus
    // the request itself. All of them must match what was signed, or verification fails.
    auto text = proto::sig::signing_input(p1.actor, p1.vault, p1.ts, p1.nonce, req);
    EXPECT_TRUE(crypto::ed25519_verify(owner.sign_pub().bytes(), crypto::as_bytes(text), p1.sig.bytes()));

    auto tid = *proto::ids::TokenId::from_hex("0102030405060708090a0b0c0d0e0f10");
    auto token = keys::token::TokenKeys::from_parts(tid, owner.vault(), Bytes(32, 4));
    // A negative timestamp is signed and verified like any other.
    auto t1 = token.sign_request(req, -5);
    auto t2 = token.sign_request(req, -5);
    EXPECT_NE(t1.nonce, t2.nonce);
    EXPECT_EQ(t1.actor.token_id(), tid);
    auto ttext = proto::sig::signing_input(t1.actor, t1.vault, t1.ts, t1.nonce, req);
    EXPECT_TRUE(crypto::ed25519_verify(token.auth_pub().bytes(), crypto::as_bytes(ttext), t1.sig.bytes()));
}

TEST(TokenKeys, TokenTextRoundTripsAndIdsSeparateKeys) {
    auto tid = *proto::ids::TokenId::from_hex("ffeeddccbbaa99887766554433221100");
    auto vid = *proto::ids::VaultId::from_hex("00112233445566778899aabbccddeeff");
    Bytes secret(32);
    for (std::size_t i = 0; i < 32; ++i) secret[i] = static_cast<std::uint8_t>(255 - i);
    auto keys = keys::token::TokenKeys::from_parts(tid, vid, secret);
    Secret text = keys.token_string();
    EXPECT_EQ(text.size(), 97u);
    auto parsed = proto::codec::TokenString::parse(text.str());
    ASSERT_TRUE(parsed);
    // Rebuilding from the three parsed parts must give the same text and the same box key, so the
    // token string alone is enough to restore the keys.
    auto again = keys::token::TokenKeys::from_parts(parsed->token_id, parsed->vault_id, parsed->secret.view());
    EXPECT_EQ(again.token_string().str(), text.str());
    EXPECT_EQ(again.box_pub(), keys.box_pub());

    // Only the last byte differs, 01 instead of 00, while the vault and secret stay the same.
    // Different public keys therefore show that the token id enters both derivations.
    auto other_id = *proto::ids::TokenId::from_hex("ffeeddccbbaa99887766554433221101");
    auto other = keys::token::TokenKeys::from_parts(other_id, vid, secret);
    EXPECT_NE(other.auth_pub(), keys.auth_pub());
    EXPECT_NE(other.box_pub(), keys.box_pub());
}

TEST(Descriptors, OnlyTheOwnVaultIsSigned) {
    auto owner = key_of(2).owner();
    proto::descriptor::Descriptor d;
    d.vault_id = owner.vault();
    d.generation = 1;
    auto s = owner.sign_descriptor(d);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->descriptor.size(), proto::descriptor::k_encoded_size);
    // Verification needs the expected vault id and the owner's public key, and hands back the
    // decoded descriptor for comparison.
    auto verified = s->verify_for(owner.vault(), owner.sign_pub());
    ASSERT_TRUE(verified);
    EXPECT_EQ(*verified, d);

    // Only the vault id changes, to that of another owner. Signing refuses before producing
    // anything, so an owner key cannot vouch for a vault it does not define.
    d.vault_id = key_of(3).owner().vault();
    auto refused = owner.sign_descriptor(d);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the descriptor's vault id does not match the pinned vault");
}
