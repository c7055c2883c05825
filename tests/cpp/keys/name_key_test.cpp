/*
 * Checks how record names are hidden: a keyed index for looking a name up, and an encrypted form
 * for reading it back. Both start from one 32-byte name key, and the encryption is also bound to a
 * context of vault, generation and record kind. Opening a listed name decrypts it in that context
 * and then recomputes the index to compare with the one supplied. A failure to decrypt and a
 * mismatched index give different errors, and the tests rely on that distinction.
 */
#include <gtest/gtest.h>

#include "crypto/sodium.hpp"
#include "keys/kdf.hpp"
#include "keys/name_key.hpp"

using namespace zv;
using keys::KeyError;
using keys::name_key::NameContext;
using keys::name_key::NameKey;
using proto::record::RecordKind;

namespace {
proto::ids::VaultId vault(std::uint8_t fill) { return *proto::ids::VaultId::from_bytes(crypto::Bytes(16, fill)); }
NameKey key(std::uint8_t fill) { return NameKey::from_bytes(crypto::Bytes(32, fill)); }
}  // namespace

TEST(NameKeys, IndexDependsOnKeyKindAndNameOnly) {
    auto k = key(1);
    auto name = crypto::as_bytes("db/password");
    EXPECT_NE(k.index(RecordKind::Secret, name), k.index(RecordKind::Config, name));
    EXPECT_NE(k.index(RecordKind::Secret, name), key(2).index(RecordKind::Secret, name));
    // The index message is the kind byte then the name, under the derived index key.
    crypto::Bytes msg{1};
    msg.insert(msg.end(), name.begin(), name.end());
    // The MAC key is derived from the name key under its own label; the name key itself is not
    // used to compute the index.
    auto mac_key = keys::kdf::derive_labelled(k.bytes().view(), keys::kdf::k_name_index);
    EXPECT_EQ(k.index(RecordKind::Secret, name).bytes(), crypto::hmac_sha256(mac_key.view(), msg));
}

TEST(NameKeys, AadIsThirtyTwoBytes) {
    NameContext c{vault(9), 0x01020304, RecordKind::Config};
    auto aad = c.aad();
    // 10 label bytes + 1 zero + 16 vault id + 4 generation + 1 kind = 32. Each part has a fixed
    // width, so no two contexts can encode to the same bytes.
    ASSERT_EQ(aad.size(), 32u);
    // "zv/v1/name", a zero byte, the vault id, the generation big-endian, the kind plus 1.
    EXPECT_EQ(crypto::to_hex(aad), "7a762f76312f6e616d6500" "09090909090909090909090909090909" "01020304" "02");
}

TEST(NameKeys, EncryptedNamesOpenOnlyInTheirContext) {
    auto k = key(3);
    NameContext c{vault(1), 3, RecordKind::Secret};
    auto a = k.encrypt_name(c, "api-key");
    auto b = k.encrypt_name(c, "api-key");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);  // fresh nonces
    // The 40 extra bytes are the 24-byte nonce stored in front and the 16-byte authentication tag.
    EXPECT_EQ(a->size(), 7u + 40u);
    EXPECT_EQ(*k.decrypt_name(c, *a), "api-key");
    EXPECT_EQ(*k.decrypt_name(c, *b), "api-key");

    // Each context differs from c in exactly one field: the generation, the vault, then the kind.
    // This shows that each field is authenticated by itself.
    NameContext others[] = {{vault(1), 4, RecordKind::Secret}, {vault(2), 3, RecordKind::Secret},
                            {vault(1), 3, RecordKind::Config}};
    for (auto& o : others) EXPECT_EQ(k.decrypt_name(o, *a).error(), KeyError(KeyError::NameDecrypt{}));
    // A wrong key gives the same error as a wrong context, so a caller cannot tell the two apart.
    EXPECT_EQ(key(4).decrypt_name(c, *a).error(), KeyError(KeyError::NameDecrypt{}));

    auto empty = k.encrypt_name(c, "");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size(), 40u);
    EXPECT_EQ(*k.decrypt_name(c, *empty), "");
    // Lengths around the boundaries: nothing, one byte short of a nonce, a nonce alone, and one
    // byte short of nonce plus tag. The length has to be checked before the input is split.
    for (std::size_t len : {0u, 23u, 24u, 39u})
        EXPECT_EQ(k.decrypt_name(c, crypto::ByteView(*a).first(len)).error(), KeyError(KeyError::NameDecrypt{}));
}

TEST(NameKeys, NonUtf8PlaintextIsRefused) {
    auto k = key(5);
    NameContext c{vault(1), 1, RecordKind::Secret};
    crypto::Bytes nonce(24, 7);
    // Encrypts directly with the real cipher key and context, so authentication passes and only
    // the UTF-8 check can refuse. The byte 0xff never occurs in valid UTF-8.
    crypto::Bytes ct = crypto::xchacha_encrypt(k.cipher().view(), nonce, c.aad(), crypto::Bytes{0xff, 0xfe});
    // From here the variable holds nonce then ciphertext, the layout that decrypt_name expects.
    nonce.insert(nonce.end(), ct.begin(), ct.end());
    EXPECT_EQ(k.decrypt_name(c, nonce).error(), KeyError(KeyError::NameDecrypt{}));
}

TEST(NameKeys, OpenNameCatchesASwappedIndex) {
    auto k = key(6);
    NameContext c{vault(1), 1, RecordKind::Secret};
    auto ct = *k.encrypt_name(c, "alpha");
    EXPECT_EQ(*k.open_name(c, k.index(RecordKind::Secret, crypto::as_bytes("alpha")), ct), "alpha");
    // The ciphertext is genuine and decrypts to "alpha"; only the comparison with the index of
    // "beta" fails. Decryption alone would miss a server pairing one record's name with another's
    // index.
    EXPECT_EQ(k.open_name(c, k.index(RecordKind::Secret, crypto::as_bytes("beta")), ct).error(),
              KeyError(KeyError::NameIndex{}));
}
