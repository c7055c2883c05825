// What the Python cases cannot reach: values built in C++, the runners called directly, and the
// failure names of errors no input produces.
#include <gtest/gtest.h>

#include <string>

#include "keys/key_error.hpp"
#include "keys/vectors.hpp"
#include "proto/audit_chain.hpp"
#include "proto/codec.hpp"
#include "proto/integrity.hpp"
#include "proto/vectors.hpp"
#include "seal/seal_error.hpp"
#include "seal/vectors.hpp"
#include "vectors/vectors.hpp"

using namespace zv;
using proto::vectors::Inputs;
using proto::vectors::Outcome;

// Accessors judge a number by its value within the integer types: a signed 5 serves as u64 and an
// unsigned 5 as u8.
TEST(Vectors, IntegersBuiltInCodeReadLikeParsedOnes) {
    // A value made in code holds a positive number as signed; the parser never does.
    const json::Value in = {{"a", 5}, {"b", -5}, {"c", 5u}, {"d", 2.0}};
    const Inputs inputs(in);
    EXPECT_EQ(inputs.u64("a").value(), 5u);
    EXPECT_EQ(inputs.u8("c").value(), 5u);
    EXPECT_EQ(inputs.i64("b").value(), -5);
    // A negative number is refused as u64 instead of wrapping to a huge one.
    EXPECT_EQ(inputs.u64("b").error().result, "runner error: input \"b\" is not a u64");
    // A floating-point value is refused even when it is whole, as 2.0 is.
    EXPECT_EQ(inputs.i64("d").error().result, "runner error: input \"d\" is not an i64");
}

// The inputs are null, yet the answer names the construct, so an unknown construct is reported
// ahead of any complaint about inputs. Each runner puts its own library's name in the message.
TEST(Vectors, EachRunnerRefusesAConstructItDoesNotRun) {
    const json::Value none;
    EXPECT_EQ(vectors::protocol("keys", "x", none).result, "runner error: zemlar-vault-proto does not run keys");
    EXPECT_EQ(keys::vectors::run("pow", "x", none).result, "runner error: zemlar-vault-keys does not run pow");
    EXPECT_EQ(seal::vectors::run("kits", "x", none).result, "runner error: zemlar-vault-seal does not run kits");
}

// A case that is a bare string has no operation to read, so the operation counts as empty. The
// caller still gets a normal answer with null outputs rather than an exception.
TEST(Vectors, TheAnswerOfANonObjectCase) {
    const json::Value answer = vectors::run("paths", json::Value("parse"));
    EXPECT_EQ(vectors::to_text(answer), R"({"outputs":null,"result":"runner error: paths has no operation \"\""})");
}

// A failure has null outputs, a partial outcome keeps its outputs beside a result other than
// "success", and a success without values has an empty object, not null.
TEST(Vectors, OutcomeForms) {
    EXPECT_EQ(vectors::to_text(Outcome::failure("fork").to_json()), R"({"outputs":null,"result":"fork"})");
    json::Value out = proto::vectors::object();
    // The keys are inserted out of order on purpose. The text sorts them by byte value, so "Alpha"
    // comes before "alpha" and "zeta" last, which makes equal answers compare equal as text.
    out["zeta"] = 1;
    // The two UTF-8 bytes are written out as they are, while the newline is escaped.
    out["Alpha"] = "\xc3\xa9\n";
    out["alpha"] = json::Value::array();
    EXPECT_EQ(vectors::to_text(Outcome::partial("unverifiable_newer_format", out).to_json()),
              "{\"outputs\":{\"Alpha\":\"\xc3\xa9\\n\",\"alpha\":[],\"zeta\":1},"
              "\"result\":\"unverifiable_newer_format\"}");
    EXPECT_EQ(vectors::to_text(Outcome::success(proto::vectors::object()).to_json()),
              R"({"outputs":{},"result":"success"})");
}

// The failure name depends on the text inside the error as well as its type, so rewording such a
// text in the library can change the name.
TEST(Vectors, IntegrityFailureNames) {
    using E = proto::integrity::IntegrityError;
    // For ForeignVault, the vault id text gives vault_mismatch and other texts here give
    // key_mismatch. Mismatch has no such general answer: "record name" comes out as unmapped.
    const std::pair<E, std::string> cases[] = {
        {E::BadSignature{"record"}, "bad_signature"},
        {E::ForeignVault{"descriptor's vault id"}, "vault_mismatch"},
        {E::ForeignVault{"owner signing key"}, "key_mismatch"},
        {E::ForeignVault{"anything"}, "key_mismatch"},
        {E::Mismatch{"descriptor's vault id"}, "vault_mismatch"},
        {E::Mismatch{"descriptor's generation"}, "generation_mismatch"},
        {E::Mismatch{"previous descriptor hash"}, "chain_break"},
        {E::Mismatch{"record name"}, "unmapped integrity error"},
        {E::VersionRollback{5, 4}, "rollback"},
        {E::GenerationRollback{5, 4}, "rollback"},
        {E::Malformed{"descriptor length"}, "bad_length"},
        {E::Malformed{"descriptor version"}, "unknown_version"},
        {E::Malformed{"bundle"}, "bad_encoding"},
    };
    // The name is streamed into the assertion so a failure shows which row broke.
    for (const auto& [error, name] : cases) EXPECT_EQ(proto::vectors::integrity_failure(error), name) << name;
}

// Gaps, broken links, altered rows and a wrong head all share chain_break. Rollback, fork, a newer
// format and an unknown value keep names of their own.
TEST(Vectors, ChainFailureNames) {
    using E = proto::audit::ChainError;
    const std::pair<E, std::string> cases[] = {
        {E::NotContiguous{2, 4}, "chain_break"},
        {E::BrokenLink{3}, "chain_break"},
        {E::Altered{3}, "chain_break"},
        {E::Rollback{9, 3}, "rollback"},
        {E::Fork{4}, "fork"},
        {E::HeadMismatch{}, "chain_break"},
        {E::NewerFormat{3, 2}, "unverifiable_newer_format"},
        {E::UnknownValue{3, "action", "x"}, "unknown_value"},
    };
    for (const auto& [error, name] : cases) EXPECT_EQ(proto::vectors::chain_failure(error), name) << name;
}

// Errors that wrap another are named by what they contain: a bad signature inside Integrity is
// still bad_signature, and Children splits into unknown_version and bad_encoding.
TEST(Vectors, KeyFailureNames) {
    using E = keys::KeyError;
    using F = proto::codec::FormatError;
    // The order of the two lengths matters: {49, 48} is truncated and {49, 50} is bad_length.
    // BadLength does not make this distinction here.
    const std::pair<E, std::string> cases[] = {
        {E::Format{F::WrongPrefix{"zvk1_"}}, "kind_mismatch"},
        {E::Format{F::UnknownVersion{'2'}}, "unknown_version"},
        {E::Format{F::Length{49, 48}}, "truncated"},
        {E::Format{F::Length{49, 50}}, "bad_length"},
        {E::Format{F::Checksum{}}, "checksum_mismatch"},
        {E::Format{F::Overflow{}}, "bad_encoding"},
        {E::Format{F::HexLength{32}}, "bad_encoding"},
        {E::Format{F::Base64{}}, "bad_encoding"},
        {E::Integrity{proto::integrity::IntegrityError::BadSignature{"bundle"}}, "bad_signature"},
        {E::Unseal{}, "decrypt_failed"},
        {E::VersionNotKnown{2}, "unknown_version"},
        {E::KindNotKnown{9}, "unknown_kind"},
        {E::BadLength{"full", 10}, "bad_length"},
        {E::ShortHeader{}, "truncated"},
        {E::NoKind{"owner"}, "unknown_kind"},
        {E::Mismatch{keys::BundleField::VaultId}, "vault_mismatch"},
        {E::Mismatch{keys::BundleField::TokenId}, "token_mismatch"},
        {E::Mismatch{keys::BundleField::Generation}, "generation_mismatch"},
        {E::WrongKind{"full", "read"}, "kind_mismatch"},
        {E::NameDecrypt{}, "decrypt_failed"},
        {E::NameIndex{}, "name_mismatch"},
        {E::Children{proto::children::ChildrenError::UnsupportedVersion{2}}, "unknown_version"},
        {E::Children{proto::children::ChildrenError::Duplicate{"a"}}, "bad_encoding"},
        {E::Encrypt{"a sealed box"}, "encrypt_failed"},
    };
    for (const auto& [error, name] : cases) EXPECT_EQ(keys::vectors::key_failure(error), name) << name;
}

// Key and Integrity errors inside a seal error keep the names they have on their own: a wrapped
// NameIndex is name_mismatch and a wrapped VersionRollback is rollback.
TEST(Vectors, SealFailureNames) {
    using E = seal::SealError;
    using F = seal::envelope::EnvelopeFault;
    using Field = seal::envelope::EnvelopeField;
    // Some errors are expected to be unmapped, and these rows hold that fixed. E::Generation is
    // one of them, although an envelope whose Generation field differs is generation_mismatch.
    const std::pair<E, std::string> cases[] = {
        {E::NotAge{}, "unknown_version"},
        {E::Decrypt{}, "decrypt_failed"},
        {E::Envelope{F::VersionNotKnown{2}}, "unknown_version"},
        {E::Envelope{F::KindNotKnown{3}}, "unknown_kind"},
        {E::Envelope{F::FormatNotKnown{5}}, "unknown_format"},
        {E::Envelope{F::Truncated{}}, "truncated"},
        {E::Envelope{F::NameLength{300}}, "bad_length"},
        {E::Envelope{F::NameNotUtf8{}}, "bad_encoding"},
        {E::NameSwapped{}, "name_mismatch"},
        {E::EnvelopeMismatch{Field::Version}, "version_mismatch"},
        {E::EnvelopeMismatch{Field::VaultId}, "vault_mismatch"},
        {E::EnvelopeMismatch{Field::Generation}, "generation_mismatch"},
        {E::EnvelopeMismatch{Field::WriteTime}, "written_at_mismatch"},
        {E::NameTooLong{}, "bad_length"},
        {E::BadRecipient{}, "unmapped seal error"},
        {E::Age{crypto::age::Fault::LowOrderRecipient}, "unmapped seal error"},
        {E::Key{keys::KeyError::NameIndex{}}, "name_mismatch"},
        {E::Integrity{proto::integrity::IntegrityError::VersionRollback{2, 1}}, "rollback"},
        {E::Generation{1, 2}, "unmapped seal error"},
        {E::NoTokenList{}, "unmapped seal error"},
        {E::TokenNotInVault{proto::ids::TokenId{}}, "unmapped seal error"},
        {E::KindSwapped{"secret", "config"}, "kind_mismatch"},
        {E::Unsupported{"x"}, "unmapped seal error"},
    };
    for (const auto& [error, name] : cases) EXPECT_EQ(seal::vectors::seal_failure(error), name) << name;
}
