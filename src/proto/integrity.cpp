/*
 * Builds the readable message for each kind of integrity failure and wraps Ed25519 verification so
 * that a refused signature becomes such a failure. The subject passed to the verifier is carried
 * in the error and ends up in the message.
 */
#include "proto/integrity.hpp"

#include "crypto/sodium.hpp"

namespace zv::proto::integrity {

std::string IntegrityError::message() const {
    // std::visit needs an overload for every alternative, so a new failure kind does not compile
    // until it has its text here. Subjects are noun phrases without an article: "descriptor
    // length" gives "the descriptor length is malformed".
    struct Visitor {
        std::string operator()(const BadSignature& e) const { return "the " + e.subject + " signature does not verify"; }
        std::string operator()(const ForeignVault& e) const {
            return "the " + e.subject + " does not match the pinned vault";
        }
        std::string operator()(const Mismatch& e) const { return "the " + e.subject + " does not match what was signed"; }
        std::string operator()(const VersionRollback& e) const {
            return "version rollback: this client saw version " + std::to_string(e.known) +
                   ", the server now shows " + std::to_string(e.got);
        }
        std::string operator()(const GenerationRollback& e) const {
            // Equal numbers mean two different descriptors claim one generation, which a plain
            // comparison text would hide: known 5 and got 5 take this branch, known 5 and got 3
            // the one below.
            if (e.known == e.got)
                return "generation rollback: this client saw another descriptor at generation " +
                       std::to_string(e.known) + " than the one the server now shows";
            return "generation rollback: this client saw generation " + std::to_string(e.known) +
                   ", the server now shows " + std::to_string(e.got);
        }
        std::string operator()(const Malformed& e) const { return "the " + e.subject + " is malformed"; }
    };
    return std::visit(Visitor{}, v_);
}

[[nodiscard]] std::expected<void, IntegrityError> verify_ed25519(const ids::Key32& public_key, crypto::ByteView message,
                                                   const ids::Sig64& signature, std::string_view subject) {
    // libsodium's verifier is the strict one: it refuses non-canonical S, small-order A and R and
    // keys that do not decode, before it compares [S]B - [k]A with R.
    if (crypto::ed25519_verify(public_key.bytes(), message, signature.bytes())) return {};
    return std::unexpected(IntegrityError::BadSignature{std::string(subject)});
}

}  // namespace zv::proto::integrity
