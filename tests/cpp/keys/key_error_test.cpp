/*
 * Pins what callers see of a KeyError: its tag and message, and the library error that to_error
 * makes of it. The first table has one row for each alternative of the variant, in order. The
 * second looks at the mapping to code strings, where one alternative can lead to several codes.
 * The closing checks look inside the converted error, because different causes share a code.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "error/error.hpp"
#include "keys/key_error.hpp"

using zv::keys::BundleField;
using zv::keys::KeyError;
using zv::proto::integrity::IntegrityError;

namespace {
// Returning std::string makes the comparison with the table's const char* go by content and not by
// pointer.
std::string code_of(const zv::error::Error& e) { return e.code(); }
}  // namespace

TEST(KeyErrors, MessagesInTagOrder) {
    struct Case {
        KeyError error;
        const char* message;
    };
    // The row order matters: row i must hold the alternative with index i. BadLength, for example,
    // is sixth and so has tag 5.
    std::vector<Case> cases = {
        {KeyError::Format{zv::proto::codec::FormatError::HexLength{32}}, "expected 32 hexadecimal characters"},
        {KeyError::Integrity{IntegrityError::BadSignature{"bundle"}}, "the bundle signature does not verify"},
        {KeyError::Unseal{}, "the sealed bundle does not open with this key"},
        {KeyError::VersionNotKnown{2}, "the bundle is version 2, which this client does not know"},
        {KeyError::KindNotKnown{9}, "the bundle is of kind 9, which this client does not know"},
        {KeyError::BadLength{"read", 97}, "a read bundle cannot hold 97 bytes of keys"},
        {KeyError::ShortHeader{}, "the bundle is shorter than its header"},
        {KeyError::NoKind{"owner"}, "scope owner has no bundle kind in this client"},
        {KeyError::Mismatch{BundleField::TokenId}, "the bundle names a different token id than expected"},
        {KeyError::WrongKind{"full", "names"}, "expected a full bundle, found a names bundle"},
        {KeyError::NameDecrypt{}, "a record name does not decrypt with this name key"},
        {KeyError::NameIndex{}, "a record name does not match its index; the server may have swapped entries"},
        {KeyError::Children{zv::proto::children::ChildrenError::NotChild{"dev"}},
         "the children record is invalid: \"dev\" is not a child of this node"},
        {KeyError::Encrypt{"a sealed box"}, "encrypting a sealed box failed"},
    };
    // The table must grow with the variant: a new alternative fails here until it gets a row, and
    // one inserted in the middle shifts the tags of those after it.
    ASSERT_EQ(cases.size(), std::variant_size_v<KeyError::Variant>);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i].error.tag(), i);
        EXPECT_EQ(cases[i].error.message(), cases[i].message);
    }
}

TEST(KeyErrors, LibraryErrorCodesAndMessages) {
    struct Case {
        KeyError error;
        const char* code;
    };
    // The code of an Integrity error depends on the error inside it, hence its six rows. Mismatch
    // and Malformed both become binding_mismatch, while the two rollbacks keep separate codes.
    // Failures without a specific code, such as Unseal or ShortHeader, become the plain "error".
    std::vector<Case> cases = {
        {KeyError::Format{zv::proto::codec::FormatError::Checksum{}}, "error"},
        {KeyError::Integrity{IntegrityError::BadSignature{"bundle"}}, "bad_signature"},
        {KeyError::Integrity{IntegrityError::ForeignVault{"owner signing key"}}, "key_mismatch"},
        {KeyError::Integrity{IntegrityError::Mismatch{"x"}}, "binding_mismatch"},
        {KeyError::Integrity{IntegrityError::Malformed{"x"}}, "binding_mismatch"},
        {KeyError::Integrity{IntegrityError::VersionRollback{3, 2}}, "version_rollback"},
        {KeyError::Integrity{IntegrityError::GenerationRollback{3, 2}}, "generation_rollback"},
        {KeyError::Unseal{}, "error"},
        {KeyError::VersionNotKnown{2}, "error"},
        {KeyError::KindNotKnown{9}, "error"},
        {KeyError::BadLength{"read", 97}, "error"},
        {KeyError::ShortHeader{}, "error"},
        {KeyError::NoKind{"owner"}, "unsupported_by_client"},
        {KeyError::Mismatch{BundleField::Generation}, "binding_mismatch"},
        {KeyError::WrongKind{"full", "read"}, "binding_mismatch"},
        {KeyError::NameDecrypt{}, "error"},
        {KeyError::NameIndex{}, "binding_mismatch"},
        {KeyError::Children{zv::proto::children::ChildrenError::NotChild{"a"}}, "error"},
        {KeyError::Encrypt{"a record name"}, "error"},
    };
    for (auto& c : cases) {
        // The second argument says where the error happened and goes in front of the unchanged
        // message, separated by a colon and a space.
        auto e = zv::keys::to_error(c.error, "acme/dev");
        EXPECT_EQ(code_of(e), c.code) << c.error.message();
        EXPECT_EQ(e.message(), "acme/dev: " + c.error.message());
    }
    using zv::error::IntegrityFailure;
    // WrongKind, NameIndex and Mismatch all have the code binding_mismatch, so the text inside the
    // failure is what tells them apart: "bundle kind", "record name" or the name of the field.
    auto kind = zv::keys::to_error(KeyError::WrongKind{"full", "read"}, "x");
    EXPECT_EQ(kind.get_if<zv::error::Error::Integrity>()->failure, IntegrityFailure(IntegrityFailure::BindingMismatch{"bundle kind"}));
    auto name = zv::keys::to_error(KeyError::NameIndex{}, "x");
    EXPECT_EQ(name.get_if<zv::error::Error::Integrity>()->failure, IntegrityFailure(IntegrityFailure::BindingMismatch{"record name"}));
    auto vault = zv::keys::to_error(KeyError::Mismatch{BundleField::VaultId}, "x");
    // For a Mismatch the text follows the field, so BundleField::VaultId gives "vault id".
    EXPECT_EQ(vault.get_if<zv::error::Error::Integrity>()->failure, IntegrityFailure(IntegrityFailure::BindingMismatch{"vault id"}));
}
