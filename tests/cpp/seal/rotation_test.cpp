/*
 * Builds rotation plans that move a vault from generation 4 to 5, then opens the results with the
 * new keys. The Vault helper holds both sides: the owner's real keys, and a status standing for
 * what the server reports. rotate() hands both to build_rotation, along with the served records
 * and the tokens to revoke. Tests either open what the plan contains, or falsify the status or a
 * record and compare the error that stops it. The status must match the descriptor's generation
 * and carry a token list before records are opened.
 */
#include <gtest/gtest.h>

#include <vector>

#include "crypto/sodium.hpp"
#include "keys/bundle.hpp"
#include "keys/node.hpp"
#include "keys/token.hpp"
#include "seal/record.hpp"
#include "tests/cpp/seal/served.hpp"
#include "seal/rotation.hpp"

using namespace zv;
using crypto::Bytes;
using proto::api::Scope;
using proto::record::RecordKind;
using seal::SealError;
namespace rec = seal::record;

namespace {

// Repeats one byte sixteen times, so tid(2) prints in hex as 02 sixteen times over, the form the
// unknown-scope message below expects.
proto::ids::TokenId tid(std::uint8_t n) { return *proto::ids::TokenId::from_bytes(Bytes(16, n)); }

// Declaration order matters: descriptor is built from owner and full, so both must be initialised
// before it. The bundle's generation and status.generation are both 4, and a test that changes one
// alone makes the plan fail.
struct Vault {
    keys::owner::OwnerKeys owner = keys::node::NodeKey::from_bytes(Bytes(32, 1)).owner();
    keys::bundle::FullBundle full = keys::bundle::FullBundle::generate(4);
    proto::descriptor::Descriptor descriptor = full.descriptor(owner.vault(), proto::ids::Hash32(), 100);
    // What the server claims. Tests edit this while owner and tokens keep the true keys.
    proto::api::VaultStatus status;
    // The real token keys in the order they were added, so that tests can open the bundles a plan
    // makes for them.
    std::vector<keys::token::TokenKeys> tokens;

    Vault() {
        status.vault_id = owner.vault();
        status.generation = 4;
        status.revision = 17;
        // An empty list is not the same as no list: a vault without tokens can rotate, while a
        // missing list is refused.
        status.tokens.emplace();
    }
    // A token as the owner mints it.
    void add_token(std::uint8_t n, proto::api::TolerantScope scope,
                   std::optional<std::vector<proto::ids::NameHmac>> allow = std::nullopt) {
        // Read before scope is moved into the summary below. An unknown scope has no bundle code,
        // so 0 stands in to let the token be made at all.
        const std::uint8_t code = scope.get() ? scope.get()->bundle_code() : 0;
        // The owner derives the token secret from the id, the scope code and the allow-list. The
        // box key listed below thus belongs to exactly that combination, which is what the false
        // listings further down run into. allow is used here before it is moved.
        tokens.push_back(
            keys::token::TokenKeys::from_parts(tid(n), owner.vault(), owner.token_secret(tid(n), code, allow).view()));
        proto::api::TokenSummary t;
        t.token_id = tid(n);
        t.scope = std::move(scope);
        t.box_pub = tokens.back().box_pub();
        t.allow_list = std::move(allow);
        status.tokens->push_back(t);
    }
    // Plans are stamped with time 200, which becomes the new descriptor's created_at.
    auto rotate(std::span<const proto::api::SecretVersion> secrets, std::span<const proto::api::SecretVersion> configs,
                std::span<const proto::ids::TokenId> revoke) const {
        return seal::rotation::build_rotation(owner, status, descriptor, full, secrets, configs, revoke, 200);
    }
};

// Gives a rotated record the shape the open functions take. The generation comes from the caller,
// and a missing value marks a tombstone, as in served().
proto::api::SecretVersion as_served(const proto::api::RotatedVersion& r, std::uint32_t generation) {
    proto::api::SecretVersion v;
    v.name_hmac = r.name_hmac;
    v.version = r.version;
    v.name_ct = r.name_ct;
    v.value_ct = r.value_ct;
    v.generation = generation;
    v.written_at = r.written_at;
    v.tombstone = !r.value_ct;
    v.sig = r.sig;
    return v;
}

}  // namespace

TEST(Rotation, EmptyVaultMovesOneGeneration) {
    Vault v;
    auto r = v.rotate({}, {}, {});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->request.secrets.empty() && r->request.configs.empty() && r->request.tokens.empty());
    // The request names the generation and revision it was planned from, both copied from the
    // status.
    EXPECT_EQ(r->request.from_generation, 4u);
    EXPECT_EQ(r->request.from_revision, 17u);
    EXPECT_EQ(r->descriptor.generation, 5u);
    // The new descriptor points back at the old one by hash, which links the generations into a
    // chain.
    EXPECT_EQ(r->descriptor.prev_hash, v.descriptor.hash());
    EXPECT_EQ(r->descriptor.created_at, 200u);
    EXPECT_TRUE(r->bundle.matches(r->descriptor));
    // The descriptor in the request is signed; checking it with the owner's public key must give
    // back the very descriptor the plan returned.
    auto d = r->request.descriptor.verify_for(v.owner.vault(), v.owner.sign_pub());
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, r->descriptor);
    // The owner must be able to recover the new keys from the request alone, so its own bundle is
    // opened at generation 5 and matched with the new descriptor.
    auto owner_bundle = v.owner.open_own_bundle(r->request.owner_bundle, 5);
    ASSERT_TRUE(owner_bundle);
    EXPECT_TRUE(owner_bundle->matches(r->descriptor));
}

TEST(Rotation, RecordsAreResealedUnderTheNewKeys) {
    Vault v;
    rec::Writer secrets{v.descriptor, v.full.name_key, v.full.secret_writer};
    rec::Writer configs{v.descriptor, v.full.name_key, v.full.config_writer};
    // One name with a live version 1 and a tombstone at version 2. Both must come through, since a
    // rotation carries the history and not just the latest version.
    std::vector<proto::api::SecretVersion> s = {
        test::served(*secrets.secret("a", crypto::as_bytes("one"), 1, 10)),
        test::served(*secrets.finish(RecordKind::Secret, "a", std::nullopt, 2, 11)),
    };
    std::vector<proto::api::SecretVersion> c = {
        test::served(*configs.config("app", seal::envelope::ConfigFormat::Yaml, crypto::as_bytes("k: v"), 1, 12)),
        test::served(*configs.finish(RecordKind::Config, "app", std::nullopt, 2, 13)),
    };
    auto r = v.rotate(s, c, {});
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->request.secrets.size(), 2u);
    ASSERT_EQ(r->request.configs.size(), 2u);

    const auto& live = r->request.secrets[0];
    EXPECT_EQ(live.old_name_hmac, s[0].name_hmac);
    // The index depends on the name key, which is new, so "a" gets another index. old_name_hmac
    // ties the resealed version to the one it replaces.
    EXPECT_NE(live.name_hmac, s[0].name_hmac);
    EXPECT_EQ(live.version, 1u);
    EXPECT_EQ(live.written_at, 10);
    // Opened with the new descriptor and keys at generation 5, which also checks the new signature
    // and envelope.
    auto opened = rec::open_secret(r->descriptor, r->bundle.name_key, r->bundle.secret_key.view(), as_served(live, 5));
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->name, "a");
    EXPECT_EQ(opened->value->str(), "one");

    const auto& gone = r->request.secrets[1];
    EXPECT_FALSE(gone.value_ct);
    EXPECT_EQ(gone.old_name_hmac, s[1].name_hmac);
    // The tombstone keeps its version 2 and time 11 but is signed by the new secret writer for
    // generation 5.
    auto ctx = proto::record::RecordContext::make(v.owner.vault(), 5, RecordKind::Secret, gone.name_hmac, 2, 11,
                                                  gone.name_ct.view(), std::nullopt);
    EXPECT_TRUE(ctx.verify(r->descriptor.secret_writer_pub, gone.sig));

    auto cfg = rec::open_config_record(r->descriptor, r->bundle.name_key, r->bundle.config_key.view(),
                                       as_served(r->request.configs[0], 5));
    ASSERT_TRUE(cfg) << cfg.error().message();
    // The format must survive resealing, since a config carries it along with its value.
    EXPECT_EQ(cfg->format, seal::envelope::ConfigFormat::Yaml);
    EXPECT_EQ(cfg->value->str(), "k: v");
    auto cfg_gone = rec::open_config_record(r->descriptor, r->bundle.name_key, r->bundle.config_key.view(),
                                            as_served(r->request.configs[1], 5));
    ASSERT_TRUE(cfg_gone);
    EXPECT_FALSE(cfg_gone->value);
}

TEST(Rotation, OneForgedVersionBlocksTheRotation) {
    Vault v;
    rec::Writer secrets{v.descriptor, v.full.name_key, v.full.secret_writer};
    auto forged = test::served(*secrets.secret("a", crypto::as_bytes("x"), 1, 10));
    // Changed after signing, so the signature made for version 1 no longer fits. The whole plan
    // fails rather than leaving this record out.
    forged.version = 2;
    std::vector<proto::api::SecretVersion> s{forged};
    EXPECT_EQ(v.rotate(s, {}, {}).error().message(), "the record signature does not verify");
}

TEST(Rotation, TokensKeptRevokedAndUnknown) {
    Vault v;
    v.add_token(1, proto::api::TolerantScope::known(Scope::Read));
    v.add_token(2, proto::api::TolerantScope::unknown("owner"));
    v.add_token(3, proto::api::TolerantScope::known(Scope::Meta));

    // An unknown scope stops the plan unless that token is being revoked.
    auto stopped = v.rotate({}, {}, {});
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(),
              "token 02020202020202020202020202020202 has scope \"owner\", which this client does not know, so it "
              "cannot reseal its bundle; upgrade this client to do this");

    // The id is given twice on purpose: a repeat is accepted, and the request carries the list on
    // as given.
    std::vector<proto::ids::TokenId> revoke{tid(2), tid(2)};
    auto r = v.rotate({}, {}, revoke);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->request.revoke, revoke);
    ASSERT_EQ(r->request.tokens.size(), 2u);
    EXPECT_EQ(r->request.tokens[0].token_id, tid(1));
    // Token 2 is left out, so positions shift: the request's entry 1 belongs to v.tokens[2].
    EXPECT_EQ(r->request.tokens[1].token_id, tid(3));
    auto read = v.tokens[0].open_bundle(r->request.tokens[0].bundle, v.owner.sign_pub(), Scope::Read, 5);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_TRUE(read->matches(r->descriptor));
    EXPECT_TRUE(v.tokens[2].open_bundle(r->request.tokens[1].bundle, v.owner.sign_pub(), Scope::Meta, 5));

    // Token 2 is in the list and 9 is not; the error names the one that is missing.
    std::vector<proto::ids::TokenId> stranger{tid(2), tid(9)};
    EXPECT_EQ(v.rotate({}, {}, stranger).error(), SealError(SealError::TokenNotInVault{tid(9)}));
}

TEST(Rotation, PreconditionsComeFirst) {
    Vault v;
    proto::api::SecretVersion junk;  // would fail to open
    // If records were opened first, this empty one would give a different error from the two
    // expected below.
    std::vector<proto::api::SecretVersion> s{junk};
    v.status.generation = 5;  // the bundle and descriptor are of generation 4
    // The pair is the descriptor's generation, then the status's.
    EXPECT_EQ(v.rotate(s, {}, {}).error(), SealError(SealError::Generation{4, 5}));
    // Restored so that the plan gets past the generation check and reaches the missing token list.
    v.status.generation = 4;
    v.status.tokens.reset();
    EXPECT_EQ(v.rotate(s, {}, {}).error(), SealError(SealError::NoTokenList{}));
}

// The token list is the server's word. Each lie below would hand new keys to someone the owner
// never gave them to; the plan stops before any key is made, naming the token.
TEST(Rotation, ATokenTheOwnerNeverIssuedGetsNothing) {
    // Keys made from a fixed secret instead of one the owner derived, so this box key fits no
    // token of the vault.
    const auto attacker = keys::token::TokenKeys::from_parts(tid(7), proto::ids::VaultId(), Bytes(32, 7));
    const proto::ids::NameHmac allowed(std::array<std::uint8_t, 32>{1});
    struct Lie {
        const char* what;
        std::function<void(proto::api::TokenSummary&)> edit;
    };
    // Each edit changes the last listed token, a read token allowed one name. The allow-list cases
    // cover none, empty and longer. The longer one repeats the name already there, so even a
    // duplicate entry counts as a different list.
    const std::vector<Lie> lies = {
        {"an invented token", [&](auto& t) { t.token_id = tid(7); t.box_pub = attacker.box_pub(); }},
        {"the attacker's box key", [&](auto& t) { t.box_pub = attacker.box_pub(); }},
        {"a read token listed as admin", [](auto& t) { t.scope = proto::api::TolerantScope::known(Scope::Admin); }},
        {"a read token listed as config", [](auto& t) { t.scope = proto::api::TolerantScope::known(Scope::Config); }},
        {"its allow-list dropped", [](auto& t) { t.allow_list.reset(); }},
        {"its allow-list emptied", [](auto& t) { t.allow_list.emplace(); }},
        {"its allow-list widened", [&](auto& t) { t.allow_list->push_back(allowed); }},
    };
    for (const auto& lie : lies) {
        // A new vault for each lie, so one edit cannot affect the next. Token 1 stays honest and
        // must still be served once the other is revoked.
        Vault v;
        v.add_token(1, proto::api::TolerantScope::known(Scope::Meta));
        v.add_token(2, proto::api::TolerantScope::known(Scope::Read), std::vector<proto::ids::NameHmac>{allowed});
        lie.edit(v.status.tokens->back());
        // Copied after the edit, because the error names the token as the server lists it. The
        // invented token is reported as tid(7) with scope read, and the one listed as admin with
        // scope admin.
        const auto listed = v.status.tokens->back();
        auto r = v.rotate({}, {}, {});
        ASSERT_FALSE(r) << lie.what;
        EXPECT_EQ(r.error(), SealError(SealError::NotIssued{listed.token_id, std::string(listed.scope.get()->word())}))
            << lie.what;
        // The caller sees a general error whose code and text mark it as an integrity failure, not
        // as a plain refusal.
        const auto e = seal::to_error(r.error(), "acme/dev: preparing the rotation");
        EXPECT_EQ(e.code(), "binding_mismatch") << lie.what;
        EXPECT_NE(e.message().find("integrity check failed: the server lists token " + listed.token_id.to_hex()),
                  std::string::npos)
            << e.message();
        // Revoking the token it lied about lets the rotation go on, without a bundle for it.
        const std::vector<proto::ids::TokenId> revoke{listed.token_id};
        auto revoked = v.rotate({}, {}, revoke);
        ASSERT_TRUE(revoked) << lie.what << ": " << revoked.error().message();
        ASSERT_EQ(revoked->request.tokens.size(), 1u);
        EXPECT_EQ(revoked->request.tokens[0].token_id, tid(1));
    }
}

// The counterpart of the false listings: a list with one name, an empty list and no list at all
// are each accepted when they match what the token was made with.
TEST(Rotation, AnHonestListKeepsEveryTokenWithItsOwnScope) {
    Vault v;
    const std::vector<proto::ids::NameHmac> allow{proto::ids::NameHmac(std::array<std::uint8_t, 32>{3})};
    v.add_token(1, proto::api::TolerantScope::known(Scope::Read), allow);
    v.add_token(2, proto::api::TolerantScope::known(Scope::Read), std::vector<proto::ids::NameHmac>{});
    v.add_token(3, proto::api::TolerantScope::known(Scope::Admin));
    auto r = v.rotate({}, {}, {});
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->request.tokens.size(), 3u);
    const Scope scopes[] = {Scope::Read, Scope::Read, Scope::Admin};
    for (std::size_t i = 0; i < 3; ++i) {
        // Bundles come in listing order, so index i picks the same token in the request, in
        // v.tokens and in scopes.
        auto opened = v.tokens[i].open_bundle(r->request.tokens[i].bundle, v.owner.sign_pub(), scopes[i], 5);
        ASSERT_TRUE(opened) << i << ": " << opened.error().message();
        EXPECT_TRUE(opened->matches(r->descriptor));
    }
}
