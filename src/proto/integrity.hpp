#pragma once
// The failure of every integrity check, and the strict Ed25519 check all signed records use.
#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "base/one_of.hpp"
#include "crypto/secret.hpp"
#include "proto/ids.hpp"

namespace zv::proto::integrity {

struct IntegrityErrorCases {
    // A subject is a short fixed noun phrase chosen by the caller, such as "record".
    struct BadSignature {
        std::string subject;
        friend bool operator==(const BadSignature&, const BadSignature&) = default;
    };
    struct ForeignVault {
        std::string subject;
        friend bool operator==(const ForeignVault&, const ForeignVault&) = default;
    };
    struct Mismatch {
        std::string subject;
        friend bool operator==(const Mismatch&, const Mismatch&) = default;
    };
    struct VersionRollback {
        std::uint64_t known;
        std::uint64_t got;
        friend bool operator==(const VersionRollback&, const VersionRollback&) = default;
    };
    struct GenerationRollback {
        std::uint32_t known;
        std::uint32_t got;
        friend bool operator==(const GenerationRollback&, const GenerationRollback&) = default;
    };
    struct Malformed {
        std::string subject;
        friend bool operator==(const Malformed&, const Malformed&) = default;
    };
    using Variant =
        std::variant<BadSignature, ForeignVault, Mismatch, VersionRollback, GenerationRollback, Malformed>;
};

class IntegrityError : public base::OneOf<IntegrityErrorCases> {
public:
    using OneOf::OneOf;

    std::string message() const;
};

inline std::string to_string(const IntegrityError& e) { return e.message(); }

// Strict Ed25519 over the unhashed message: a key that is no curve point, a small-order key or R,
// a non-canonical S and a wrong signature all fail alike as BadSignature(subject).
[[nodiscard]] std::expected<void, IntegrityError> verify_ed25519(const ids::Key32& public_key, crypto::ByteView message,
                                                   const ids::Sig64& signature, std::string_view subject);

}  // namespace zv::proto::integrity
