/*
 * Seals key bundles to a token or to the owner, opens them again, and checks that each wrong input
 * is refused with the right error. Well-formed bundles go through the seal functions; malformed
 * ones are assembled by hand with header(), sealed with seal_raw() and, where a signature is
 * involved, signed by the real owner. This lets a case pass the earlier checks and reach the one
 * under test. Several cases are wrong in more than one way, so they fix the order of the checks,
 * and reordering them in the implementation would change the reported error.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "crypto/sodium.hpp"
#include "keys/bundle.hpp"
#include "keys/node.hpp"
#include "keys/token.hpp"

using namespace zv;
using crypto::Bytes;
using keys::BundleField;
using keys::KeyError;
using keys::bundle::BundleKind;
using keys::bundle::FullBundle;
using proto::api::Scope;

namespace {

// Members are initialised in declaration order, and token needs token_id and the owner's vault, so
// both must stay above it. Owner and token come from fixed bytes and are the same on each run. The
// bundle is of generation 3, which is why the tests open with 3.
struct Fixture {
    keys::owner::OwnerKeys owner = keys::node::NodeKey::from_bytes(Bytes(32, 1)).owner();
    proto::ids::TokenId token_id = *proto::ids::TokenId::from_hex("0f0e0d0c0b0a09080706050403020100");
    keys::token::TokenKeys token = keys::token::TokenKeys::from_parts(token_id, owner.vault(), Bytes(32, 2));
    FullBundle full = FullBundle::generate(3);
};

const Scope k_scopes[] = {Scope::Meta, Scope::Append, Scope::Read, Scope::Admin, Scope::Config, Scope::ConfigWrite};

// A plaintext sealed to `box_pub` as it is, for the malformed cases.
Bytes seal_raw(const proto::ids::Key32& box_pub, const Bytes& plain) { return crypto::box_seal(box_pub.bytes(), plain); }

// Builds a plaintext by hand: version, kind, vault id, token id and generation make a 38-byte
// header, followed by key_bytes of filler. Nothing is checked, so a case can combine any kind with
// any key length.
Bytes header(std::uint8_t version, std::uint8_t kind, const proto::ids::VaultId& vault, const proto::ids::TokenId& token,
             std::uint32_t generation, std::size_t key_bytes) {
    Bytes p{version, kind};
    p.insert(p.end(), vault.bytes().begin(), vault.bytes().end());
    p.insert(p.end(), token.bytes().begin(), token.bytes().end());
    // The generation is written with its highest byte first, so 3 becomes 00 00 00 03.
    for (int i = 3; i >= 0; --i) p.push_back(static_cast<std::uint8_t>(generation >> (8 * i)));
    p.resize(p.size() + key_bytes, 0x42);
    return p;
}

}  // namespace

TEST(Bundles, EveryScopeSealsAndOpensToItsKeys) {
    Fixture f;
    auto d = f.full.descriptor(f.owner.vault(), proto::ids::Hash32(), 1700000000);
    EXPECT_TRUE(f.full.matches(d));
    for (Scope s : k_scopes) {
        auto signed_bundle = keys::bundle::seal_for_scope(f.owner, f.token.box_pub(), f.token_id, s, f.full);
        ASSERT_TRUE(signed_bundle);
        // Opening needs the same scope and generation that were used for sealing, since both are
        // covered by the signature.
        auto opened = f.token.open_bundle(*signed_bundle, f.owner.sign_pub(), s, 3);
        ASSERT_TRUE(opened) << s.word() << ": " << opened.error().message();
        EXPECT_EQ(opened->kind(), keys::bundle::kind_for_scope(s));
        // A libsodium sealed box adds 48 bytes: a 32-byte ephemeral public key and a 16-byte
        // authentication tag.
        EXPECT_EQ(signed_bundle->sealed.size(), keys::bundle::plaintext_len(opened->kind()) + 48);
        auto expected = f.full.for_scope(s);
        auto got_keys = opened->keys(), want_keys = expected.keys();
        // The sizes must agree before the loop, which indexes both lists with one counter.
        ASSERT_EQ(got_keys.size(), want_keys.size());
        for (std::size_t i = 0; i < got_keys.size(); ++i) EXPECT_TRUE(crypto::ct_equal(got_keys[i], want_keys[i]));
        EXPECT_TRUE(opened->matches(d)) << s.word();
    }
}

TEST(Bundles, OwnerBundleRoundTripAndChecks) {
    Fixture f;
    auto sb = keys::bundle::seal_owner_bundle(f.owner, f.full);
    ASSERT_TRUE(sb);
    // The owner path takes no scope or token id: an owner bundle is signed with a default token id
    // and scope code 0, as the hand-made one below shows.
    auto back = f.owner.open_own_bundle(*sb, 3);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->matches(f.full.descriptor(f.owner.vault(), proto::ids::Hash32(), 0)));
    EXPECT_TRUE(back->name_key == f.full.name_key);

    // Another generation fails at the signature, before anything is unsealed.
    EXPECT_EQ(f.owner.open_own_bundle(*sb, 4).error().message(), "the bundle signature does not verify");
    // A correctly signed owner bundle that is not full.
    std::vector<crypto::ByteView> names{f.full.name_key.bytes().view()};
    // Kind 1 is a names bundle and holds a single key. Its signature is valid for an owner bundle,
    // so the refusal can come only from the kind.
    auto p = keys::bundle::plaintext(1, f.owner.vault(), proto::ids::TokenId(), 3, names);
    Bytes sealed = seal_raw(f.owner.box_pub(), Bytes(p.begin(), p.end()));
    proto::api::SignedBundle names_bundle{proto::ids::B64(sealed), f.owner.sign_bundle(proto::ids::TokenId(), 0, 3, sealed)};
    EXPECT_EQ(f.owner.open_own_bundle(names_bundle, 3).error(), KeyError(KeyError::WrongKind{"full", "names"}));
}

TEST(Bundles, TokenOpeningStepsInOrder) {
    Fixture f;
    auto read = *keys::bundle::seal_for_scope(f.owner, f.token.box_pub(), f.token_id, Scope::Read, f.full);
    // Step 1: an owner key of another vault, whatever the signature.
    auto stranger = keys::node::NodeKey::from_bytes(Bytes(32, 9)).owner();
    EXPECT_EQ(f.token.open_bundle(read, stranger.sign_pub(), Scope::Read, 3).error().message(),
              "the owner signing key does not match the pinned vault");
    // Step 2: the scope code is signed, so a read bundle opened as config fails here.
    EXPECT_EQ(f.token.open_bundle(read, f.owner.sign_pub(), Scope::Config, 3).error().message(),
              "the bundle signature does not verify");
    // Step 4: a names bundle signed with the read scope's code.
    std::vector<crypto::ByteView> names{f.full.name_key.bytes().view()};
    auto p = keys::bundle::plaintext(1, f.owner.vault(), f.token_id, 3, names);
    Bytes sealed = seal_raw(f.token.box_pub(), Bytes(p.begin(), p.end()));
    // The signature covers the sealed bytes and the read scope's code, so it verifies. The
    // mislabelling comes to light only after unsealing, when the kind found is compared with the
    // kind the scope calls for.
    proto::api::SignedBundle mislabelled{proto::ids::B64(sealed),
                                         f.owner.sign_bundle(f.token_id, Scope(Scope::Read).bundle_code(), 3, sealed)};
    EXPECT_EQ(f.token.open_bundle(mislabelled, f.owner.sign_pub(), Scope::Read, 3).error(),
              KeyError(KeyError::WrongKind{"read", "names"}));
    // The owner bundle's code does not verify for a token.
    auto owner_coded = read;
    // The sealed bytes are unchanged and signed again by the right owner; the scope code, 0 in
    // place of the read code, is the only difference.
    owner_coded.sig = f.owner.sign_bundle(f.token_id, 0, 3, read.sealed.view());
    EXPECT_FALSE(f.token.open_bundle(owner_coded, f.owner.sign_pub(), Scope::Read, 3));
}

TEST(Bundles, OpenBundleChecksInOrder) {
    Fixture f;
    auto vault = f.owner.vault();
    auto other_vault = keys::node::NodeKey::from_bytes(Bytes(32, 8)).owner().vault();
    proto::ids::TokenId zero;
    // Removing one byte from a bare 38-byte header leaves the longest input that is still too
    // short.
    Bytes short_header = header(1, 1, vault, zero, 3, 0);
    short_header.pop_back();
    struct Case {
        const char* what;
        Bytes plain;
        KeyError error;
    };
    // A lone version byte of 2 reports the version, so that check precedes the header length. The
    // child kind is refused before the bindings are compared, but an unknown kind only after the
    // vault id. Key lengths come last: read holds three 32-byte keys, so 97 is one byte over, and
    // full holds five, so 128 is one key short.
    Case cases[] = {
        {"empty", {}, KeyError::ShortHeader{}},
        {"one byte of version 2", {2}, KeyError::VersionNotKnown{2}},
        {"version 2 with a whole header", header(2, 1, vault, zero, 3, 32), KeyError::VersionNotKnown{2}},
        {"37 bytes", short_header, KeyError::ShortHeader{}},
        {"child key with every binding wrong", header(1, 7, other_vault, f.token_id, 9, 32),
         KeyError::WrongKind{"token or owner", "child"}},
        {"kind 9 of another vault", header(1, 9, other_vault, zero, 3, 32), KeyError::Mismatch{BundleField::VaultId}},
        {"token", header(1, 1, vault, f.token_id, 3, 32), KeyError::Mismatch{BundleField::TokenId}},
        {"generation", header(1, 1, vault, zero, 4, 32), KeyError::Mismatch{BundleField::Generation}},
        {"kind 9", header(1, 9, vault, zero, 3, 32), KeyError::KindNotKnown{9}},
        {"kind 0", header(1, 0, vault, zero, 3, 32), KeyError::KindNotKnown{0}},
        {"read with an extra byte", header(1, 5, vault, zero, 3, 97), KeyError::BadLength{"read", 97}},
        {"full short a key", header(1, 6, vault, zero, 3, 128), KeyError::BadLength{"full", 128}},
    };
    for (auto& c : cases) {
        // Each plaintext is properly sealed to the owner, so unsealing succeeds and the error
        // comes from the checks on the contents.
        auto r = keys::bundle::open_bundle(f.owner.box(), seal_raw(f.owner.box_pub(), c.plain), vault, zero, 3);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.error) << c.what << ": " << r.error().message();
    }
    // Sixty bytes exceed the 48-byte overhead of a sealed box, so the input is long enough to be
    // tried and fails on authentication.
    auto garbage = keys::bundle::open_bundle(f.owner.box(), Bytes(60, 1), vault, zero, 3);
    EXPECT_EQ(garbage.error(), KeyError(KeyError::Unseal{}));
}

TEST(Bundles, ChildKeys) {
    Fixture f;
    auto vault = f.owner.vault();
    auto child = keys::node::NodeKey::from_bytes(Bytes(32, 0x5c));
    // A child key travels with a default token id and generation 0. Passing those same values to
    // open_bundle below makes the bindings agree, leaving the kind as the only reason to refuse.
    auto sealed = keys::bundle::seal_child_key(f.owner.box_pub(), vault, child);
    ASSERT_TRUE(sealed);
    // 38 bytes of header and a 32-byte key make 70, and the sealed box adds 48.
    EXPECT_EQ(sealed->size(), 70u + 48u);
    auto back = keys::bundle::open_child_key(f.owner.box(), *sealed, vault);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == child);
    // A child key is never a bundle.
    EXPECT_EQ(keys::bundle::open_bundle(f.owner.box(), *sealed, vault, proto::ids::TokenId(), 0).error(),
              KeyError(KeyError::WrongKind{"token or owner", "child"}));

    proto::ids::TokenId zero;
    struct Case {
        const char* what;
        Bytes plain;
        KeyError error;
    };
    // Here an unknown kind is reported as WrongKind with the word "unknown", whereas open_bundle
    // answers KindNotKnown for the same byte. The full bundle has a valid length of 160 bytes, so
    // its kind alone is at fault.
    Case cases[] = {
        {"full bundle", header(1, 6, vault, zero, 0, 160), KeyError::WrongKind{"child", "full"}},
        {"kind 0", header(1, 0, vault, zero, 0, 32), KeyError::WrongKind{"child", "unknown"}},
        {"generation 1", header(1, 7, vault, zero, 1, 32), KeyError::Mismatch{BundleField::Generation}},
        {"token id", header(1, 7, vault, f.token_id, 0, 32), KeyError::Mismatch{BundleField::TokenId}},
        {"long", header(1, 7, vault, zero, 0, 33), KeyError::BadLength{"child", 33}},
        {"version", {3}, KeyError::VersionNotKnown{3}},
    };
    for (auto& c : cases) {
        auto r = keys::bundle::open_child_key(f.owner.box(), seal_raw(f.owner.box_pub(), c.plain), vault);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.error) << c.what << ": " << r.error().message();
    }
    // The box still opens, as the recipient is the same; the vault id in the header then differs
    // from the one expected.
    auto elsewhere = keys::bundle::open_child_key(f.owner.box(), *sealed, keys::node::NodeKey::from_bytes(Bytes(32, 8)).owner().vault());
    EXPECT_EQ(elsewhere.error(), KeyError(KeyError::Mismatch{BundleField::VaultId}));
}

TEST(Bundles, MatchesChecksEveryPublicKeyTheBundleHolds) {
    Fixture f;
    auto d = f.full.descriptor(f.owner.vault(), proto::ids::Hash32(), 0);
    // Both bundles are of generation 3 but hold different keys, so comparing generations cannot
    // tell them apart.
    auto other = FullBundle::generate(3);
    auto foreign_writer = other.descriptor(f.owner.vault(), proto::ids::Hash32(), 0);
    // Only the config writer's public key is foreign here. Append and full bundles hold the
    // matching key and must notice; a read bundle does not, and still matches.
    auto mixed = d;
    mixed.config_writer_pub = foreign_writer.config_writer_pub;
    EXPECT_TRUE(f.full.for_scope(Scope::Meta).matches(foreign_writer));  // names: generation alone
    EXPECT_FALSE(f.full.for_scope(Scope::Append).matches(mixed));
    EXPECT_TRUE(f.full.for_scope(Scope::Read).matches(mixed));
    EXPECT_FALSE(f.full.matches(mixed));
    auto later = d;
    // A names bundle has no public key to compare, so the generation is its only protection
    // against a later descriptor.
    later.generation = 4;
    EXPECT_FALSE(f.full.for_scope(Scope::Meta).matches(later));
}

TEST(Bundles, SealingToASmallOrderKeyFails) {
    Fixture f;
    // The recipient is a default-constructed key. The failure must come back as an error from the
    // seal call, before there is any bundle to sign or send.
    auto r = keys::bundle::seal_for_scope(f.owner, proto::ids::Key32(), f.token_id, Scope::Read, f.full);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "encrypting a sealed box failed");
}
