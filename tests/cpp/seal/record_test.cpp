/*
 * Checks that sealed records survive a write and a read unchanged, and that altered ones are
 * refused with an exact error. A Writer seals and signs a record, served() turns it into the shape
 * a server returns, and the open functions check it against the descriptor and the bundle's keys.
 * The failure cases mostly change one thing in a valid record and compare the error, which pins
 * down the order of the checks as well as their presence.
 */
#include <gtest/gtest.h>

#include "crypto/sodium.hpp"
#include "keys/bundle.hpp"
#include "keys/node.hpp"
#include "seal/record.hpp"
#include "tests/cpp/seal/served.hpp"

using namespace zv;
using crypto::Bytes;
using proto::integrity::IntegrityError;
using proto::record::RecordKind;
using seal::SealError;
namespace rec = seal::record;

namespace {

// Members initialise in declaration order: descriptor reads vault and full, and both writers read
// descriptor and full, so these lines cannot be reordered. The bundle is made for generation 5,
// which is where the bare 5s in the tests come from.
struct Fixture {
    proto::ids::VaultId vault = keys::node::NodeKey::from_bytes(Bytes(32, 1)).owner().vault();
    keys::bundle::FullBundle full = keys::bundle::FullBundle::generate(5);
    proto::descriptor::Descriptor descriptor = full.descriptor(vault, proto::ids::Hash32(), 1700000000);
    rec::Writer secrets{descriptor, full.name_key, full.secret_writer};
    rec::Writer configs{descriptor, full.name_key, full.config_writer};

    auto open(const proto::api::SecretVersion& v) const {
        return rec::open_secret(descriptor, full.name_key, full.secret_key.view(), v);
    }
};

// Wraps the inner error so that it compares equal to what the open functions return.
SealError integrity(IntegrityError e) { return SealError(std::move(e)); }

}  // namespace

TEST(Records, WrittenSecretOpensUnchanged) {
    Fixture f;
    auto w = f.secrets.secret("db/password", crypto::as_bytes("hunter2"), 3, 1700000100);
    ASSERT_TRUE(w);
    auto put = w->put_request();
    ASSERT_TRUE(put);
    // The generation is not an argument of secret(); it comes from the fixture's descriptor and
    // keys.
    EXPECT_EQ(put->generation, 5u);
    EXPECT_EQ(put->version, 3u);
    EXPECT_EQ(put->written_at, 1700000100);
    auto opened = f.open(test::served(*w));
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->name, "db/password");
    EXPECT_EQ(opened->value->str(), "hunter2");
    EXPECT_EQ(opened->version, 3u);
    EXPECT_EQ(opened->written_at, 1700000100u);
    EXPECT_FALSE(opened->format);
}

TEST(Records, ConfigsCarryTheirFormat) {
    Fixture f;
    auto w = f.configs.config("app", seal::envelope::ConfigFormat::Toml, crypto::as_bytes("a = 1\n"), 1, 9);
    ASSERT_TRUE(w);
    auto opened = rec::open_config_record(f.descriptor, f.full.name_key, f.full.config_key.view(), test::served(*w));
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->format, seal::envelope::ConfigFormat::Toml);
    EXPECT_EQ(opened->value->str(), "a = 1\n");
    // A config served where a secret is expected fails at the signature (kind byte, writer key).
    EXPECT_EQ(f.open(test::served(*w)).error(), integrity(IntegrityError::BadSignature{"record"}));
}

TEST(Records, OpeningChecksInOrder) {
    Fixture f;
    auto w = *f.secrets.secret("a", crypto::as_bytes("1"), 2, 100);
    auto other = *f.secrets.secret("b", crypto::as_bytes("2"), 2, 100);

    // Each case starts from a fresh served copy, so earlier edits do not carry over.
    auto flipped = test::served(w);
    flipped.tombstone = true;
    flipped.sig = proto::ids::Sig64();  // the flag is checked before the signature
    EXPECT_EQ(f.open(flipped).error(), integrity(IntegrityError::Mismatch{"tombstone flag"}));

    // The signature was made for generation 5, yet the error is Generation, so that check runs
    // before the signature. The pair is the descriptor's generation, then the record's.
    auto old = test::served(w);
    old.generation = 4;
    EXPECT_EQ(f.open(old).error(), SealError(SealError::Generation{5, 4}));

    // Both values are well-formed ciphertexts with the same version and time; only the value hash
    // under the signature tells them apart.
    auto swapped_value = test::served(w);
    swapped_value.value_ct = test::served(other).value_ct;
    EXPECT_EQ(f.open(swapped_value).error(), integrity(IntegrityError::BadSignature{"record"}));

    // Correctly signed, but the envelope was sealed for another version.
    auto ct = *seal::envelope::seal_value(f.descriptor.vault_pub.view(), {f.vault, 5, 3, 100}, "a", Bytes{1});
    // finish() signs version 2 around an envelope sealed for version 3. The signature therefore
    // holds, and the version inside the envelope is what disagrees.
    auto misfiled = *f.secrets.finish(RecordKind::Secret, "a", ct, 2, 100);
    EXPECT_EQ(f.open(test::served(misfiled)).error(), SealError(SealError::EnvelopeMismatch{seal::envelope::EnvelopeField::Version}));

    // Correctly signed, but filed under another name's index.
    auto moved = test::served(w);
    moved.name_hmac = other.name_hmac;
    auto ctx = proto::record::RecordContext::make(f.vault, 5, RecordKind::Secret, moved.name_hmac, 2, 100,
                                                  moved.name_ct.view(), moved.value_ct->view());
    // Signing again over the moved index gets past the signature check. What remains is that the
    // encrypted name is still "a" while the index belongs to "b".
    moved.sig = f.full.secret_writer.sign(ctx);
    EXPECT_EQ(f.open(moved).error(), SealError(keys::KeyError(keys::KeyError::NameIndex{})));
}

TEST(Records, WrongWriterIsRefusedBeforeEncrypting) {
    Fixture f;
    // Building the mismatched writer succeeds; the refusal comes from the write itself.
    rec::Writer wrong{f.descriptor, f.full.name_key, f.full.config_writer};
    auto r = wrong.secret("a", {}, 1, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the writer key does not match the pinned vault");
    EXPECT_FALSE(f.secrets.config("a", seal::envelope::ConfigFormat::Json, {}, 1, 1));
    EXPECT_TRUE(f.configs.check_writer(RecordKind::Config));
}

TEST(Records, TombstonesSignTheEmptyValueHash) {
    Fixture f;
    auto t = f.secrets.finish(RecordKind::Secret, "gone", std::nullopt, 4, 200);
    ASSERT_TRUE(t);
    // A tombstone has no value to put, so no put request can be made from it.
    EXPECT_FALSE(t->put_request());
    auto ctx = proto::record::RecordContext::make(f.vault, 5, RecordKind::Secret, t->name_hmac, 4, 200, t->name_ct,
                                                  std::nullopt);
    EXPECT_TRUE(ctx.deleted);
    // With no value, the context is marked deleted and hashes empty input.
    EXPECT_EQ(ctx.value_hash, crypto::sha256({}));
    EXPECT_TRUE(ctx.verify(f.descriptor.secret_writer_pub, t->sig));
    auto opened = f.open(test::served(*t));
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->name, "gone");
    EXPECT_FALSE(opened->value);
}

TEST(Records, ListedItemsAreCheckedWithoutValues) {
    Fixture f;
    auto w = *f.configs.config("app", seal::envelope::ConfigFormat::Json, crypto::as_bytes("{}"), 7, 300);
    proto::api::SecretListItem item;
    item.name_hmac = w.name_hmac;
    item.name_ct = proto::ids::B64(w.name_ct);
    item.version = 7;
    item.written_at = 300;
    item.generation = 5;
    // The hash is over the ciphertext, so a listing can be checked without the value or its key.
    item.value_ct_hash = proto::ids::Hash32(crypto::sha256(*w.value_ct));
    item.sig = w.sig;
    EXPECT_TRUE(rec::verify_listed(f.descriptor, RecordKind::Config, item));
    EXPECT_EQ(rec::verify_listed(f.descriptor, RecordKind::Secret, item).error(),
              integrity(IntegrityError::BadSignature{"record"}));
    // The signature is left as it was, so a Generation error shows again that the generation is
    // compared first.
    item.generation = 6;
    EXPECT_EQ(rec::verify_listed(f.descriptor, RecordKind::Config, item).error(),
              SealError(SealError::Generation{5, 6}));
}
