/*
 * Gives key errors their wording and translates them into the library's error type. message()
 * picks a text by the case held, and to_error puts the caller's context before it and chooses a
 * category, so callers can tell failed integrity from a client that lacks support.
 */
#include "keys/key_error.hpp"

#include "base/overload.hpp"
#include "error/error.hpp"

#include <string>


namespace zv::keys {

std::string_view to_string(BundleField field) noexcept {
    switch (field) {
        case BundleField::VaultId: return "vault id";
        case BundleField::TokenId: return "token id";
        case BundleField::Generation: return "generation";
    }
    return "generation";
}

// Each case of the variant needs a branch here, or the visit does not compile.
std::string KeyError::message() const {
    return std::visit(
        base::Overload{
            [](const Format& e) { return e.error.message(); },
            [](const Integrity& e) { return e.error.message(); },
            [](const Unseal&) { return std::string("the sealed bundle does not open with this key"); },
            [](const VersionNotKnown& e) {
                // The byte is promoted to int, so version 2 prints as the digit 2 and not as a
                // character.
                return "the bundle is version " + std::to_string(e.version) + ", which this client does not know";
            },
            [](const KindNotKnown& e) {
                return "the bundle is of kind " + std::to_string(e.kind) + ", which this client does not know";
            },
            [](const BadLength& e) { return "a " + e.kind + " bundle cannot hold " + std::to_string(e.bytes) + " bytes of keys"; },
            [](const ShortHeader&) { return std::string("the bundle is shorter than its header"); },
            [](const NoKind& e) { return "scope " + e.scope + " has no bundle kind in this client"; },
            [](const Mismatch& e) {
                // The qualification is required: inside the class, plain to_string would find the
                // member function, which takes no argument.
                return "the bundle names a different " + std::string(keys::to_string(e.field)) + " than expected";
            },
            [](const WrongKind& e) {
                return "expected a " + e.expected + " bundle, found a " + e.found + " bundle";
            },
            [](const NameDecrypt&) { return std::string("a record name does not decrypt with this name key"); },
            [](const NameIndex&) {
                return std::string(
                    "a record name does not match its index; the server may have swapped entries");
            },
            [](const Children& e) { return "the children record is invalid: " + e.error.message(); },
            [](const Encrypt& e) { return "encrypting " + e.what + " failed"; },
        },
        v_);
}

// With context "open" and a ShortHeader, the text is "open: the bundle is shorter than its
// header".
error::Error to_error(const KeyError& e, std::string_view context) {
    // Built once up front; at most one of the returns below runs, so each may move it.
    std::string message = std::string(context) + ": " + e.message();
    using error::IntegrityFailure;
    if (const auto* i = e.get_if<KeyError::Integrity>())
        return error::Error::Integrity{IntegrityFailure::from(i->error), std::move(message)};
    if (const auto* m = e.get_if<KeyError::Mismatch>())
        return error::Error::Integrity{IntegrityFailure::BindingMismatch{std::string(to_string(m->field))}, std::move(message)};
    // The detail is a fixed phrase; which kinds were expected and found appears only in the
    // message.
    if (e.is<KeyError::WrongKind>())
        return error::Error::Integrity{IntegrityFailure::BindingMismatch{"bundle kind"}, std::move(message)};
    if (e.is<KeyError::NameIndex>())
        return error::Error::Integrity{IntegrityFailure::BindingMismatch{"record name"}, std::move(message)};
    if (e.is<KeyError::NoKind>())
        return error::Error::Invalid{"unsupported_by_client", std::move(message)};
    // Takes the remaining cases, among them Unseal, BadLength and an unknown version or kind,
    // which therefore do not count as integrity failures.
    return error::Error::Other{std::move(message)};
}

}  // namespace zv::keys
