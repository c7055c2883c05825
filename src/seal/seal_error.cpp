/*
 * Gives sealing errors their text and maps them to the library's error kinds. Both message methods
 * visit a variant with one handler per case and no catch-all, so a new case without a text does
 * not compile. An envelope fault's text is nested in the seal error's, and to_error puts the
 * caller's context in front before it picks the kind.
 */
#include "seal/seal_error.hpp"

#include "base/overload.hpp"
#include "error/error.hpp"

#include <string>

namespace zv::seal {

// These words also serve as the binding noun in to_error, so rewording one changes the message and
// the reported noun together.
std::string_view envelope::to_string(EnvelopeField field) noexcept {
    switch (field) {
        case EnvelopeField::VaultId: return "vault id";
        case EnvelopeField::Generation: return "generation";
        case EnvelopeField::Version: return "version";
        case EnvelopeField::WriteTime: return "write time";
    }
    // Reached only by a value outside the enumerators. With no default in the switch, compilers
    // can still warn about an enumerator left out.
    return "write time";
}

std::string envelope::EnvelopeFault::message() const {
    // std::visit needs one return type from all handlers, which is why the fixed texts are wrapped
    // in std::string.
    return std::visit(
        base::Overload{
            [](const VersionNotKnown& f) {
                // to_string promotes the byte to int, so byte 2 prints as the digit 2 and not as a
                // character.
                return "version " + std::to_string(f.byte) + " is not one this client knows";
            },
            [](const KindNotKnown& f) {
                return "record kind " + std::to_string(f.byte) + " is not one this client knows";
            },
            [](const FormatNotKnown& f) {
                return "config format " + std::to_string(f.byte) + " is not one this client knows";
            },
            [](const Truncated&) { return std::string("it is truncated"); },
            [](const NameLength& f) { return "its name is " + std::to_string(f.length) + " bytes long"; },
            [](const NameNotUtf8&) { return std::string("its name is not UTF-8"); },
        },
        v_);
}

// Carries no context of its own. An Envelope holding VersionNotKnown{2} reads "the value's
// envelope is malformed: version 2 is not one this client knows".
std::string SealError::message() const {
    return std::visit(
        base::Overload{
            [](const NotAge&) { return std::string("the ciphertext is not age v1"); },
            [](const Decrypt&) { return std::string("the value does not decrypt with this key"); },
            [](const Envelope& e) { return "the value's envelope is malformed: " + e.fault.message(); },
            [](const NameSwapped&) {
                return std::string(
                    "the value belongs to a different record name; the server may have swapped entries");
            },
            [](const EnvelopeMismatch& e) {
                return "the value's envelope names a different " + std::string(envelope::to_string(e.field)) +
                       " than the record";
            },
            [](const NameTooLong&) {
                // The limit is printed from the constant, 256 at present, so the text follows a
                // change to it.
                return "record names are at most " + std::to_string(k_max_name_len) + " bytes";
            },
            [](const BadRecipient&) { return std::string("the public key is not a valid X25519 key"); },
            [](const Age& e) { return "age encryption failed: " + std::string(crypto::age::message(e.fault)); },
            [](const Key& e) { return e.error.message(); },
            [](const Integrity& e) { return e.error.message(); },
            [](const Generation& e) {
                // The order of the two numbers matters: Generation{4, 5} says the keys are for 4
                // and the record or vault is at 5.
                return "the keys are for generation " + std::to_string(e.keys) +
                       ", the record or vault is at generation " + std::to_string(e.found);
            },
            [](const NoTokenList&) {
                return std::string("a rotation needs the vault's token list; request status as the owner");
            },
            [](const TokenNotInVault& e) { return "token " + e.token.to_hex() + " is not in this vault"; },
            [](const KindSwapped& e) {
                return "the ciphertext holds a " + e.held + ", not a " + e.expected +
                       "; the server may have swapped entries";
            },
            [](const Unsupported& e) { return e.what + "; upgrade this client to do this"; },
            [](const NotIssued& e) {
                // The claim that no key was sealed holds because build_rotation raises this in its
                // first pass, before new keys are made. Raising it after sealing has begun would
                // make the text false.
                return "integrity check failed: the server lists token " + e.token.to_hex() + " with scope " + e.scope +
                       ", but this owner never minted a token with that id, scope, box key and allow-list; no key "
                       "was sealed to it (if the token is older than this client, revoke it and rotate again)";
            },
        },
        v_);
}

// Tests the cases one by one, so a new case that is not added here ends up as Other.
error::Error to_error(const SealError& e, std::string_view context) {
    // Key errors leave before the message is built, because the keys module adds the context
    // itself.
    if (const auto* k = e.get_if<SealError::Key>()) return ::zv::keys::to_error(k->error, context);
    std::string message = std::string(context) + ": " + e.message();
    using error::IntegrityFailure;
    // Moves the shared message out, so it can be called only once; each use returns at once.
    auto binding = [&](std::string noun) {
        return error::Error::Integrity{IntegrityFailure::BindingMismatch{std::move(noun)}, std::move(message)};
    };
    // Keeps the specific integrity cause, where the swapped and mismatched cases below are reduced
    // to a noun.
    if (const auto* i = e.get_if<SealError::Integrity>())
        return error::Error::Integrity{IntegrityFailure::from(i->error), std::move(message)};
    if (e.is<SealError::NameSwapped>()) return binding("record name");
    if (const auto* m = e.get_if<SealError::EnvelopeMismatch>()) return binding(std::string(envelope::to_string(m->field)));
    if (e.is<SealError::KindSwapped>()) return binding("record kind");
    if (e.is<SealError::Generation>())
        return error::Error::StaleGeneration{std::string(context), std::move(message)};
    if (e.is<SealError::Unsupported>()) return error::Error::Invalid{"unsupported_by_client", std::move(message)};
    // Reported as an integrity failure and not as Other, so callers can tell a token list that
    // contradicts the owner's keys from an ordinary error.
    if (e.is<SealError::NotIssued>()) return binding("token list");
    // Left for this are NotAge, Decrypt, Envelope, NameTooLong, BadRecipient, Age, NoTokenList and
    // TokenNotInVault.
    return error::Error::Other{std::move(message)};
}

}  // namespace zv::seal
