/*
 * Covers the sealed record format from bytes to errors: the envelope layout, sizes around an age
 * chunk boundary, and the order in which faults are reported. encode_envelope builds the
 * plaintext, seal_value and seal_config encrypt it to an X25519 key, and the open functions
 * compare it with the EnvelopeContext and name the caller expects. Damaged ciphertext is reported
 * ahead of a malformed envelope, and a wrong kind ahead of wrong context fields. Box keys are
 * random, so ciphertexts are checked by opening them and not against fixed bytes.
 */
#include <gtest/gtest.h>

#include <string>

#include "crypto/age.hpp"
#include "crypto/sodium.hpp"
#include "seal/envelope.hpp"
#include "seal/keys.hpp"

using namespace zv;
using crypto::Bytes;
using seal::SealError;
using seal::envelope::ConfigFormat;
using seal::envelope::EnvelopeContext;
using seal::envelope::EnvelopeFault;
using seal::envelope::EnvelopeField;
using proto::record::RecordKind;
namespace env = seal::envelope;

namespace {

proto::ids::VaultId vault(std::uint8_t fill) { return *proto::ids::VaultId::from_bytes(Bytes(16, fill)); }

// pub is computed from secret, so secret must stay declared first: members are initialised in
// declaration order.
struct BoxKey {
    crypto::Secret secret = crypto::random_secret(32);
    crypto::Key32 pub = crypto::x25519_base(secret);
};

SealError fault(EnvelopeFault f) { return SealError(std::move(f)); }

// Bytes step by 13 modulo 256, so they run 1, 14, 27 and reach 1 again at index 256. Neighbouring
// bytes differ, which makes a lost or shifted byte show up in a comparison.
Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + 1);
    return b;
}

}  // namespace

TEST(Envelope, LayoutOfASecretAndAConfig) {
    // The numbers have distinct digits, so a swapped or little-endian field would show in the hex.
    // Generation takes 4 bytes, version and write time take 8 each.
    EnvelopeContext c{vault(0xaa), 0x01020304, 0x1122334455667788, 0x0000000065000000};
    auto secret = env::encode_envelope(RecordKind::Secret, std::nullopt, c, crypto::as_bytes("n"), Bytes{9, 8});
    ASSERT_TRUE(secret);
    // Format version, kind, 16 bytes of vault id, 4 + 8 + 8 bytes of numbers and 2 bytes of name
    // length make a fixed head of 40 bytes. The name and the value follow; the value has no length
    // field and runs to the end.
    EXPECT_EQ(crypto::to_hex(secret->view()),
              "0101" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" "01020304" "1122334455667788" "0000000065000000" "0001" "6e"
              "0908");
    auto config = env::encode_envelope(RecordKind::Config, ConfigFormat::Yaml, c, {}, {});
    ASSERT_TRUE(config);
    // A config has one more byte in its head, the format right after the kind. Kind 2 and yaml as
    // 3 give the prefix 010203.
    EXPECT_EQ(crypto::to_hex(config->view()).substr(0, 6), "010203");
    EXPECT_EQ(config->size(), 41u);
    auto empty = env::encode_envelope(RecordKind::Secret, std::nullopt, c, {}, {});
    EXPECT_EQ(empty->size(), 40u);
}

TEST(Envelope, DecodeChecksInOrder) {
    EnvelopeContext c{vault(1), 2, 3, 4};
    auto encoded = env::encode_envelope(RecordKind::Secret, std::nullopt, c, {}, {});
    // With no name and no value this is just the 40-byte head, ready to be altered below. The name
    // length sits at offsets 38 and 39, high byte first.
    Bytes secret40(encoded->begin(), encoded->end());
    Bytes long_name = secret40;
    long_name[38] = 0x01;  // declares 257 bytes of name
    long_name[39] = 0x01;
    // 300 more bytes cover the 257 declared, so the refusal has to come from the name limit and
    // not from truncation.
    long_name.resize(long_name.size() + 300, 'a');
    Bytes bad_utf8 = secret40;
    bad_utf8[39] = 1;
    // 0xc3 opens a two-byte UTF-8 sequence, and the second byte is absent.
    bad_utf8.push_back(0xc3);
    struct Case {
        Bytes bytes;
        SealError error;
    };
    // Each byte is judged as soon as it is read: {2} is an unknown version and not a truncated
    // envelope, while {1} passes the version and then runs out. In the same way {1, 2, 5} is
    // refused for its format although the rest of the head is absent too, and {1, 2, 4} gets past
    // the format and is truncated.
    Case cases[] = {
        {{}, fault(EnvelopeFault::Truncated{})},
        {{2}, fault(EnvelopeFault::VersionNotKnown{2})},
        {{1}, fault(EnvelopeFault::Truncated{})},
        {{1, 3}, fault(EnvelopeFault::KindNotKnown{3})},
        {{1, 0}, fault(EnvelopeFault::KindNotKnown{0})},
        {{1, 2}, fault(EnvelopeFault::Truncated{})},
        {{1, 2, 0}, fault(EnvelopeFault::FormatNotKnown{0})},
        {{1, 2, 5}, fault(EnvelopeFault::FormatNotKnown{5})},
        {{1, 2, 4}, fault(EnvelopeFault::Truncated{})},
        {Bytes(secret40.begin(), secret40.end() - 1), fault(EnvelopeFault::Truncated{})},
        {long_name, fault(EnvelopeFault::NameLength{257})},
        {bad_utf8, fault(EnvelopeFault::NameNotUtf8{})},
    };
    for (auto& k : cases) {
        auto d = env::decode_envelope(k.bytes);
        ASSERT_FALSE(d) << crypto::to_hex(k.bytes);
        EXPECT_EQ(d.error(), k.error) << crypto::to_hex(k.bytes);
    }
    // The length says 2 and four bytes are appended, so "ok" becomes the name and 7, 7 the value.
    Bytes named = secret40;
    named[39] = 2;
    named.insert(named.end(), {'o', 'k', 7, 7});
    auto d = env::decode_envelope(named);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->name, "ok");
    EXPECT_EQ(crypto::to_hex(d->value.view()), "0707");
    EXPECT_EQ(d->vault_id, vault(1));
    EXPECT_EQ(d->generation, 2u);
    EXPECT_EQ(d->version, 3u);
    EXPECT_EQ(d->written_at, 4u);
}

TEST(Envelope, ValuesOfEverySizeAroundTheChunkOpen) {
    BoxKey box;
    // 256 is the longest name allowed. The name length matters for the sizes below because the
    // name is part of the encrypted plaintext.
    for (std::size_t name_len : {0u, 5u, 256u}) {
        std::string name(name_len, 'n');
        // age encrypts in chunks of 65536 bytes, and the head takes 40 plus the name. The third
        // size fills one chunk exactly and the fourth spills one byte into a second; for a 5-byte
        // name these are 65491 and 65492. 200001 needs four chunks. The list type is spelled out
        // because the elements mix int and size_t, which would not deduce.
        for (std::size_t size : std::initializer_list<std::size_t>{0, 1, 65536 - 40 - name_len, 65536 - 39 - name_len, 65536, 200001}) {
            EnvelopeContext c{vault(3), 7, 9, 1700000000};
            Bytes value = pattern(size);
            auto ct = env::seal_value(box.pub, c, name, value);
            ASSERT_TRUE(ct);
            auto opened = env::open_value(box.secret.view(), c, name, *ct);
            ASSERT_TRUE(opened) << opened.error().message();
            EXPECT_EQ(opened->name, name);
            EXPECT_TRUE(crypto::ct_equal(opened->value.view(), value)) << size;
            EXPECT_EQ(opened->written_at, 1700000000u);
            // The same plaintext through the plain decryption and the decoder.
            auto whole = crypto::age::decrypt(crypto::age::identity_from_secret(box.secret.view()), *ct);
            ASSERT_TRUE(whole);
            auto again = env::encode_envelope(RecordKind::Secret, std::nullopt, c, crypto::as_bytes(name), value);
            // Ciphertexts differ from one sealing to the next, but the plaintext inside must be
            // exactly what encode_envelope returns.
            EXPECT_TRUE(*whole == *again);
        }
    }
}

TEST(Envelope, NameLimit) {
    BoxKey box;
    EnvelopeContext c{vault(3), 1, 1, 1};
    EXPECT_TRUE(env::seal_value(box.pub, c, std::string(256, 'x'), {}));
    // Refused before any encryption: a low-order key would fail the encryption itself.
    crypto::Key32 low_order{};
    EXPECT_EQ(env::seal_value(low_order, c, std::string(257, 'x'), {}).error(), SealError(SealError::NameTooLong{}));
    // With a short name the same key gets past the length check, so age's own refusal comes
    // through, its text placed after a prefix.
    auto age_failure = env::seal_value(low_order, c, "x", {});
    ASSERT_FALSE(age_failure);
    EXPECT_EQ(age_failure.error().message(),
              "age encryption failed: " + std::string(crypto::age::k_low_order_recipient));
    // A key of the wrong length, 31 bytes for 32, has an error of its own, apart from a 32-byte
    // key that age refuses.
    EXPECT_EQ(env::seal_value(Bytes(31, 1), c, "x", {}).error(), SealError(SealError::BadRecipient{}));
}

TEST(Envelope, OpeningChecksInOrder) {
    BoxKey box, other;
    // The context both ciphertexts are sealed under: vault id, generation, version and write time,
    // in that order. Mismatch rows change one or more of these.
    EnvelopeContext c{vault(1), 5, 10, 1000};
    auto secret_ct = *env::seal_value(box.pub, c, "name", Bytes{1});
    auto config_ct = *env::seal_config(box.pub, c, "name", ConfigFormat::Json, Bytes{'{', '}'});
    struct Case {
        const char* what;
        Bytes ct;
        EnvelopeContext context;
        std::string name;
        // Selects open_config instead of open_value. KindSwapped names the kind found first and
        // the kind asked for second.
        bool as_config;
        SealError error;
    };
    Bytes short_ct(21, 'a');
    // The text form of an age file is expected to be refused as NotAge, just like bytes that are
    // no age file at all.
    std::string armored = "-----BEGIN AGE ENCRYPTED FILE-----\nYWdl\n-----END AGE ENCRYPTED FILE-----\n";
    Bytes damaged = secret_ct;
    damaged.back() ^= 1;
    // Two chunks: the first one whole and good.
    auto big_ct = *env::seal_value(box.pub, c, "name", pattern(100000));
    // The plaintext is 40 + 4 + 100000 = 100044 bytes: 65536 in the first chunk and 34508 in the
    // second, each chunk with a 16-byte tag. Cutting 100 bytes spoils the second chunk. Cutting
    // all 34524 of its bytes leaves a first chunk that is whole but not marked as the last one,
    // which age detects.
    Bytes big_cut(big_ct.begin(), big_ct.end() - 100);
    Bytes big_first_only(big_ct.begin(), big_ct.end() - (44 + 100000 - 65536 + 16));  // a 44-byte head
    Bytes big_damaged = big_ct;
    // 50 bytes from the end lies in the second chunk, ahead of its tag, so the first chunk stays
    // intact.
    big_damaged[big_damaged.size() - 50] ^= 1;
    Bytes big_trailing = big_ct;
    big_trailing.push_back(0);
    // Some rows are wrong in several ways to fix the order. "secret as config" also has a false
    // vault, generation, version, write time and name, yet the kind is reported; "vault before
    // version" has two wrong fields and reports the vault.
    Case cases[] = {
        {"21 bytes", short_ct, c, "name", false, SealError::NotAge{}},
        {"armored", Bytes(armored.begin(), armored.end()), c, "name", false, SealError::NotAge{}},
        {"other recipient", *env::seal_value(other.pub, c, "name", Bytes{1}), c, "name", false, SealError::Decrypt{}},
        {"damaged", damaged, c, "name", false, SealError::Decrypt{}},
        {"two chunks, the last cut", big_cut, c, "name", false, SealError::Decrypt{}},
        {"two chunks, the last gone", big_first_only, c, "name", false, SealError::Decrypt{}},
        {"two chunks, the last damaged", big_damaged, c, "name", false, SealError::Decrypt{}},
        {"two chunks, a byte trailing", big_trailing, c, "name", false, SealError::Decrypt{}},
        {"secret as config", secret_ct, {vault(2), 6, 11, 1}, "x", true, SealError::KindSwapped{"secret", "config"}},
        {"config as secret", config_ct, c, "name", false, SealError::KindSwapped{"config", "secret"}},
        {"vault before version", secret_ct, {vault(2), 5, 11, 1000}, "name", false, SealError::EnvelopeMismatch{EnvelopeField::VaultId}},
        {"generation", secret_ct, {vault(1), 6, 10, 1000}, "name", false, SealError::EnvelopeMismatch{EnvelopeField::Generation}},
        {"version", secret_ct, {vault(1), 5, 11, 1000}, "name", false, SealError::EnvelopeMismatch{EnvelopeField::Version}},
        {"write time", secret_ct, {vault(1), 5, 10, 1001}, "name", false, SealError::EnvelopeMismatch{EnvelopeField::WriteTime}},
        {"name", secret_ct, c, "nam", false, SealError::NameSwapped{}},
        {"longer name", secret_ct, c, "names", false, SealError::NameSwapped{}},
    };
    // The key's bytes and the identity made from them once refuse alike.
    auto identity = *seal::keys::identity_of(box.secret.view());
    for (bool prepared : {false, true}) {
        for (auto& k : cases) {
            // open_config and open_value have different result types, so the error is copied into
            // one optional that the shared checks below can read.
            std::optional<SealError> got;
            if (k.as_config) {
                auto r = prepared ? env::open_config(identity, k.context, k.name, k.ct)
                                  : env::open_config(box.secret.view(), k.context, k.name, k.ct);
                if (!r) got = r.error();
            } else {
                auto r = prepared ? env::open_value(identity, k.context, k.name, k.ct)
                                  : env::open_value(box.secret.view(), k.context, k.name, k.ct);
                if (!r) got = r.error();
            }
            ASSERT_TRUE(got) << k.what << (prepared ? " (prepared)" : "");
            EXPECT_EQ(*got, k.error) << k.what << (prepared ? " (prepared): " : ": ") << got->message();
        }
        // The unaltered ciphertexts must open with the same keys and context, which shows that the
        // refusals above come from the changes made in the rows.
        auto cfg = prepared ? env::open_config(identity, c, "name", config_ct)
                            : env::open_config(box.secret.view(), c, "name", config_ct);
        ASSERT_TRUE(cfg);
        EXPECT_EQ(cfg->format, ConfigFormat::Json);
        EXPECT_EQ(cfg->body.str(), "{}");
        auto big = prepared ? env::open_value(identity, c, "name", big_ct)
                            : env::open_value(box.secret.view(), c, "name", big_ct);
        ASSERT_TRUE(big);
        EXPECT_TRUE(crypto::ct_equal(big->value.view(), pattern(100000)));
    }
}

TEST(Envelope, MalformedEnvelopeInsideAGoodFile) {
    BoxKey box;
    Bytes plain{1, 1, 0};  // a secret envelope cut short
    // Encrypts the raw bytes with age directly, since seal_value would wrap them in a complete
    // envelope.
    auto ct = crypto::age::encrypt(crypto::age::Recipient{box.pub}, plain);
    auto id = crypto::age::identity_from_secret(box.secret.view());
    EXPECT_EQ(env::decrypt(id, *ct).error(), fault(EnvelopeFault::Truncated{}));
    Bytes damaged = *ct;
    damaged.back() ^= 1;  // a damaged payload wins over the envelope
    EXPECT_EQ(env::decrypt(id, damaged).error(), SealError(SealError::Decrypt{}));
    // Also when the damage is in a later chunk than the head's.
    Bytes long_plain(100000, 0);
    long_plain[0] = 1;
    long_plain[1] = 1;
    // Offset 39 is still zero, so the length reads as 0xff00, which is 65280 against a limit of
    // 256.
    long_plain[38] = 0xff;  // a name longer than the limit
    auto long_ct = *crypto::age::encrypt(crypto::age::Recipient{box.pub}, long_plain);
    EXPECT_EQ(env::decrypt(id, long_ct).error(), fault(EnvelopeFault::NameLength{0xff00}));
    // 100000 bytes take two chunks, and this flips a bit in the tag of the second. The bad name
    // length is already readable in the first chunk, so decrypt must hold that fault back until
    // the whole payload has been verified.
    long_ct.back() ^= 1;
    EXPECT_EQ(env::decrypt(id, long_ct).error(), SealError(SealError::Decrypt{}));
}

TEST(ConfigFormats, ExactlyTheFourTexts) {
    for (const char* t : {"toml", "json", "yaml", "text"}) {
        auto f = ConfigFormat::parse(t);
        ASSERT_TRUE(f) << t;
        EXPECT_EQ(f->to_string(), t);
    }
    // The code is the format byte stored in the envelope, the 03 seen in the config prefix of the
    // layout test.
    EXPECT_EQ(ConfigFormat::parse("yaml")->code(), 3);
    // "toml " and "tomlx" would get through a prefix match, "yml" through a list of aliases, and
    // "TOML" through a comparison that ignores case.
    for (const char* t : {"TOML", "yml", "toml ", "", "tomlx"}) EXPECT_FALSE(ConfigFormat::parse(t)) << t;
}
