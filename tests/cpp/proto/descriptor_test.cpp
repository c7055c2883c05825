/*
 * Pins the fixed byte layouts that descriptors and records are signed over, and the order in which
 * a bad descriptor is refused. Descriptors are built from keys filled with one repeated byte,
 * encoded, decoded and signed with pairs made from fixed seeds, so each run works on the same
 * bytes. The record test builds a deleted and an empty record and compares their signing inputs
 * byte by byte.
 */
#include <gtest/gtest.h>

#include "crypto/sodium.hpp"
#include "proto/descriptor.hpp"
#include "proto/record.hpp"

using namespace zv;
using namespace zv::proto;
using descriptor::Descriptor;
using descriptor::SignedDescriptor;
using integrity::IntegrityError;

namespace {

ids::Key32 key(std::uint8_t seed) {
    std::array<std::uint8_t, 32> a{};
    a.fill(seed);
    return ids::Key32(a);
}

// The four keys differ, so a pair swapped between encode and decode would break the equality
// check. The vault id is a parameter because verify_for needs one derived from the owner key.
Descriptor sample(const ids::VaultId& vault) {
    Descriptor d;
    d.vault_id = vault;
    d.generation = 0x01020304;
    d.vault_pub = key(1);
    d.config_pub = key(2);
    d.secret_writer_pub = key(3);
    d.config_writer_pub = key(4);
    d.created_at = 0x0102030405060708ULL;
    return d;
}

}  // namespace

TEST(Descriptor, DecodeUndoesEncodeAndChecksVersionBeforeLength) {
    const Descriptor d = sample(*ids::VaultId::from_hex(std::string(32, 'a')));
    const auto bytes = d.encode();
    ASSERT_EQ(bytes.size(), 189u);
    EXPECT_EQ(Descriptor::decode(bytes), d);
    // Nothing that sample sets lands in these 32 bytes (181 - 149), and they are written as zeros
    // rather than left out, which keeps the total at 189.
    for (std::size_t i = 149; i < 181; ++i) EXPECT_EQ(bytes[i], 0) << i;

    // Five bytes starting with 0 are wrong in version and in length, and the version is what gets
    // reported. Empty input has no version byte to judge, so it is a length error, as are 190 and
    // 188 bytes behind an accepted version.
    struct Case {
        crypto::Bytes bytes;
        const char* message;
    } cases[] = {
        {{}, "the descriptor length is malformed"},
        {{0, 1, 1, 1, 1}, "the descriptor version is malformed"},
        {crypto::Bytes(190, 1), "the descriptor length is malformed"},
        {crypto::Bytes(bytes.begin(), bytes.end() - 1), "the descriptor length is malformed"},
    };
    for (const auto& c : cases) EXPECT_EQ(Descriptor::decode(c.bytes).error().message(), c.message);
}

TEST(Descriptor, VerifyForChecksTheOwnerKeyFirst) {
    auto owner = crypto::ed25519_from_seed(crypto::Bytes(32, 9));
    const auto vault = ids::VaultId::from_owner_sign_pub(owner.public_key);
    const Descriptor d = sample(vault);
    const SignedDescriptor sd{ids::B64(d.encode()), ids::Sig64(crypto::ed25519_sign(owner.secret_key, d.signing_input()))};
    EXPECT_EQ(sd.verify_for(vault, ids::Key32(owner.public_key)), d);

    // Another owner's key is refused before its signature is looked at.
    auto other = crypto::ed25519_from_seed(crypto::Bytes(32, 10));
    const SignedDescriptor by_other{sd.descriptor,
                                    ids::Sig64(crypto::ed25519_sign(other.secret_key, d.signing_input()))};
    EXPECT_EQ(by_other.verify(ids::Key32(other.public_key)), d);
    // The signature is valid under this key, as the check above proves, so only the mismatch
    // between key and vault id can refuse it.
    EXPECT_EQ(by_other.verify_for(vault, ids::Key32(other.public_key)).error(),
              IntegrityError(IntegrityError::ForeignVault{"owner signing key"}));
    EXPECT_EQ(by_other.verify(ids::Key32(owner.public_key)).error(),
              IntegrityError(IntegrityError::BadSignature{"descriptor"}));
}

TEST(Record, ContextHashesCiphertextsAndMarksDeletions) {
    const auto vault = *ids::VaultId::from_hex(std::string(32, '1'));
    const auto hmac = *ids::NameHmac::from_hex(std::string(64, '2'));
    const crypto::Bytes name = {1, 2, 3};
    const crypto::Bytes empty;
    // nullopt means the value was deleted, while an empty view is a value of zero bytes. Both hash
    // to the SHA-256 of nothing, so the flag alone keeps the two signing inputs apart.
    const auto deleted = record::RecordContext::make(vault, 1, record::RecordKind::Config, hmac, 2, -1, name, std::nullopt);
    const auto blank = record::RecordContext::make(vault, 1, record::RecordKind::Config, hmac, 2, -1, name,
                                                   crypto::ByteView(empty));
    EXPECT_TRUE(deleted.deleted);
    EXPECT_FALSE(blank.deleted);
    EXPECT_EQ(deleted.value_hash, blank.value_hash);
    EXPECT_EQ(deleted.value_hash, crypto::sha256({}));
    const auto a = deleted.signing_input(), b = blank.signing_input();
    ASSERT_EQ(a.size(), 147u);
    // Only the deletion flag differs; the kind code of a config is 2.
    std::vector<std::size_t> diffs;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) diffs.push_back(i);
    // The sum is 82, the offset of the flag; the first three terms give 33, the offset of the kind
    // byte.
    EXPECT_EQ(diffs, std::vector<std::size_t>{13 + 16 + 4 + 1 + 32 + 8 + 8});
    EXPECT_EQ(a[13 + 16 + 4], 2);
    EXPECT_EQ(record::kind_code(record::RecordKind::Secret), 1);
}
