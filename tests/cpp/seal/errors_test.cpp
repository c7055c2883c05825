/*
 * Fixes the texts, tags and library codes that sealing errors turn into. Two tables list the
 * alternatives of EnvelopeFault and SealError in variant order and check tag and message by index.
 * The third table sends SealErrors through to_error with a label and checks the code, the labelled
 * message and, for integrity failures, the structured reason. That last test builds its expected
 * message from the SealError itself, so the wording is pinned by the second table.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "error/error.hpp"
#include "keys/key_error.hpp"
#include "seal/seal_error.hpp"

using zv::keys::KeyError;
using zv::proto::integrity::IntegrityError;
using zv::seal::SealError;
using zv::seal::envelope::EnvelopeFault;
using zv::seal::envelope::EnvelopeField;

namespace {
// Returns the code as a std::string, so that EXPECT_EQ against a const char* compares characters
// and not pointers.
std::string code_of(const zv::error::Error& e) { return e.code(); }
}  // namespace

TEST(SealErrors, EnvelopeFaultMessagesInTagOrder) {
    struct Case {
        EnvelopeFault fault;
        const char* message;
    };
    // A row's place is its expected tag, so rows must follow the order of the variant's
    // alternatives. A new alternative needs its row at the same index.
    std::vector<Case> cases = {
        {EnvelopeFault::VersionNotKnown{7}, "version 7 is not one this client knows"},
        {EnvelopeFault::KindNotKnown{3}, "record kind 3 is not one this client knows"},
        {EnvelopeFault::FormatNotKnown{5}, "config format 5 is not one this client knows"},
        {EnvelopeFault::Truncated{}, "it is truncated"},
        {EnvelopeFault::NameLength{300}, "its name is 300 bytes long"},
        {EnvelopeFault::NameNotUtf8{}, "its name is not UTF-8"},
    };
    // The loop runs over the rows alone, so without this count an alternative added at the end of
    // the variant would go untested.
    ASSERT_EQ(cases.size(), std::variant_size_v<EnvelopeFault::Variant>);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i].fault.tag(), i);
        EXPECT_EQ(cases[i].fault.message(), cases[i].message);
    }
}

TEST(SealErrors, MessagesInTagOrder) {
    // The id is parsed from capitals, while the messages that contain it print it in lower case.
    auto token = *zv::proto::ids::TokenId::from_hex("00112233445566778899AABBCCDDEEFF");
    struct Case {
        SealError error;
        const char* message;
    };
    // Wrapped errors show their inner text after a prefix, for example "the value's envelope is
    // malformed: " before an EnvelopeFault. Generation{5, 4} holds the generation of the keys and
    // then that of the record or vault. Unsupported carries its own sentence, and message() adds
    // the advice to upgrade.
    std::vector<Case> cases = {
        {SealError::NotAge{}, "the ciphertext is not age v1"},
        {SealError::Decrypt{}, "the value does not decrypt with this key"},
        {SealError(EnvelopeFault(EnvelopeFault::NameLength{300})), "the value's envelope is malformed: its name is 300 bytes long"},
        {SealError::NameSwapped{},
         "the value belongs to a different record name; the server may have swapped entries"},
        {SealError::EnvelopeMismatch{EnvelopeField::WriteTime}, "the value's envelope names a different write time than the record"},
        {SealError::NameTooLong{}, "record names are at most 256 bytes"},
        {SealError::BadRecipient{}, "the public key is not a valid X25519 key"},
        {SealError::Age{zv::crypto::age::Fault::LowOrderRecipient}, "age encryption failed: the X25519 recipient is a low-order point"},
        {SealError(KeyError(KeyError::NameDecrypt{})), "a record name does not decrypt with this name key"},
        {SealError(IntegrityError(IntegrityError::BadSignature{"record"})), "the record signature does not verify"},
        {SealError::Generation{5, 4}, "the keys are for generation 5, the record or vault is at generation 4"},
        {SealError::NoTokenList{}, "a rotation needs the vault's token list; request status as the owner"},
        {SealError::TokenNotInVault{token}, "token 00112233445566778899aabbccddeeff is not in this vault"},
        {SealError::KindSwapped{"config", "secret"},
         "the ciphertext holds a config, not a secret; the server may have swapped entries"},
        {SealError::Unsupported{"token 00 has scope \"owner\", which this client does not know, so it cannot "
                                "reseal its bundle"},
         "token 00 has scope \"owner\", which this client does not know, so it cannot reseal its bundle; upgrade "
         "this client to do this"},
        {SealError::NotIssued{token, "admin"},
         "integrity check failed: the server lists token 00112233445566778899aabbccddeeff with scope admin, but "
         "this owner never minted a token with that id, scope, box key and allow-list; no key was sealed to it (if "
         "the token is older than this client, revoke it and rotate again)"},
    };
    // Sixteen rows for sixteen alternatives, so the loop checks tags 0 to 15 without a gap.
    ASSERT_EQ(cases.size(), std::variant_size_v<SealError::Variant>);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i].error.tag(), i);
        EXPECT_EQ(cases[i].error.message(), cases[i].message);
    }
}

TEST(SealErrors, LibraryErrorCodesAndMessages) {
    using zv::error::IntegrityFailure;
    struct Case {
        SealError error;
        const char* code;
        // Set for the rows whose error becomes an Integrity error, and left empty for the others,
        // where the code and the message are checked.
        std::optional<IntegrityFailure> failure;
    };
    // Errors about swapped or wrongly bound data map to binding_mismatch, with a subject such as
    // "record name" or "version" for what did not match. A wrapped KeyError is mapped by its inner
    // error, hence its two rows: NameIndex gives binding_mismatch and NoKind gives
    // unsupported_by_client. Failures such as Decrypt or BadRecipient get the general code
    // "error".
    std::vector<Case> cases = {
        {SealError::NotAge{}, "error", {}},
        {SealError::Decrypt{}, "error", {}},
        {SealError(EnvelopeFault(EnvelopeFault::Truncated{})), "error", {}},
        {SealError::NameSwapped{}, "binding_mismatch", IntegrityFailure(IntegrityFailure::BindingMismatch{"record name"})},
        {SealError::EnvelopeMismatch{EnvelopeField::Version}, "binding_mismatch", IntegrityFailure(IntegrityFailure::BindingMismatch{"version"})},
        {SealError::NameTooLong{}, "error", {}},
        {SealError::BadRecipient{}, "error", {}},
        {SealError::Age{zv::crypto::age::Fault::LowOrderRecipient}, "error", {}},
        {SealError(KeyError(KeyError::NameIndex{})), "binding_mismatch", IntegrityFailure(IntegrityFailure::BindingMismatch{"record name"})},
        {SealError(KeyError(KeyError::NoKind{"x"})), "unsupported_by_client", {}},
        {SealError(IntegrityError(IntegrityError::BadSignature{"record"})), "bad_signature", IntegrityFailure(IntegrityFailure::BadSignature{"record"})},
        {SealError::Generation{5, 4}, "stale_generation", {}},
        {SealError::NoTokenList{}, "error", {}},
        {SealError::TokenNotInVault{zv::proto::ids::TokenId()}, "error", {}},
        {SealError::KindSwapped{"secret", "config"}, "binding_mismatch", IntegrityFailure(IntegrityFailure::BindingMismatch{"record kind"})},
        {SealError::Unsupported{"x"}, "unsupported_by_client", {}},
        {SealError::NotIssued{zv::proto::ids::TokenId(), "read"}, "binding_mismatch",
         IntegrityFailure(IntegrityFailure::BindingMismatch{"token list"})},
    };
    for (auto& c : cases) {
        auto e = zv::seal::to_error(c.error, "acme/dev");
        EXPECT_EQ(code_of(e), c.code) << c.error.message();
        // to_error puts the label, a colon and a space in front and leaves the SealError's own
        // message unchanged behind them.
        EXPECT_EQ(e.message(), "acme/dev: " + c.error.message());
        if (c.failure) {
            // Several errors share the code binding_mismatch, so the failure is compared by
            // content: "record kind" and "token list" differ here though their codes do not.
            EXPECT_EQ(e.get_if<zv::error::Error::Integrity>()->failure, *c.failure) << c.error.message();
        }
    }
    // A stale generation becomes an alternative of its own and not an Integrity error. It keeps
    // the label as a separate field, so a caller can read it without taking the message apart.
    auto stale = zv::seal::to_error(SealError::Generation{5, 4}, "acme/dev");
    ASSERT_TRUE(stale.is<zv::error::Error::StaleGeneration>());
    EXPECT_EQ(stale.get_if<zv::error::Error::StaleGeneration>()->label, "acme/dev");
}
