#pragma once
// The error of sealing, opening and verifying values and records. The message is the whole text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/one_of.hpp"
#include "crypto/age.hpp"
#include "error/error.hpp"
#include "keys/key_error.hpp"
#include "proto/ids.hpp"
#include "proto/integrity.hpp"

namespace zv::seal {

namespace envelope {

// What is wrong with a value's envelope; inside a SealError it follows
// "the value's envelope is malformed: ".
struct EnvelopeFaultCases {
    struct VersionNotKnown {
        std::uint8_t byte;
        friend bool operator==(const VersionNotKnown&, const VersionNotKnown&) = default;
    };
    struct KindNotKnown {
        std::uint8_t byte;
        friend bool operator==(const KindNotKnown&, const KindNotKnown&) = default;
    };
    struct FormatNotKnown {
        std::uint8_t byte;
        friend bool operator==(const FormatNotKnown&, const FormatNotKnown&) = default;
    };
    struct Truncated {
        friend bool operator==(const Truncated&, const Truncated&) = default;
    };
    struct NameLength {
        std::uint16_t length;
        friend bool operator==(const NameLength&, const NameLength&) = default;
    };
    struct NameNotUtf8 {
        friend bool operator==(const NameNotUtf8&, const NameNotUtf8&) = default;
    };
    using Variant = std::variant<VersionNotKnown, KindNotKnown, FormatNotKnown, Truncated, NameLength, NameNotUtf8>;
};

class EnvelopeFault : public base::OneOf<EnvelopeFaultCases> {
public:
    using OneOf::OneOf;

    std::string message() const;
    std::string to_string() const { return message(); }
};

// A field of a value's envelope that can differ from what its record says.
enum class EnvelopeField : std::uint8_t { VaultId, Generation, Version, WriteTime };
// "vault id", "generation", "version", "write time".
std::string_view to_string(EnvelopeField field) noexcept;

}  // namespace envelope

inline constexpr std::size_t k_max_name_len = 256;

struct SealErrorCases {
    struct NotAge {
        friend bool operator==(const NotAge&, const NotAge&) = default;
    };
    struct Decrypt {
        friend bool operator==(const Decrypt&, const Decrypt&) = default;
    };
    struct Envelope {
        envelope::EnvelopeFault fault;
        friend bool operator==(const Envelope&, const Envelope&) = default;
    };
    struct NameSwapped {
        friend bool operator==(const NameSwapped&, const NameSwapped&) = default;
    };
    struct EnvelopeMismatch {
        envelope::EnvelopeField field;
        friend bool operator==(const EnvelopeMismatch&, const EnvelopeMismatch&) = default;
    };
    struct NameTooLong {
        friend bool operator==(const NameTooLong&, const NameTooLong&) = default;
    };
    struct BadRecipient {
        friend bool operator==(const BadRecipient&, const BadRecipient&) = default;
    };
    struct Age {
        crypto::age::Fault fault;
        friend bool operator==(const Age&, const Age&) = default;
    };
    struct Key {
        ::zv::keys::KeyError error;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct Integrity {
        proto::integrity::IntegrityError error;
        friend bool operator==(const Integrity&, const Integrity&) = default;
    };
    // The keys' generation, then the record's or the vault's.
    struct Generation {
        std::uint32_t keys;
        std::uint32_t found;
        friend bool operator==(const Generation&, const Generation&) = default;
    };
    struct NoTokenList {
        friend bool operator==(const NoTokenList&, const NoTokenList&) = default;
    };
    struct TokenNotInVault {
        proto::ids::TokenId token;
        friend bool operator==(const TokenNotInVault&, const TokenNotInVault&) = default;
    };
    // The kind held, then the kind expected: "secret" or "config".
    struct KindSwapped {
        std::string held;
        std::string expected;
        friend bool operator==(const KindSwapped&, const KindSwapped&) = default;
    };
    struct Unsupported {
        std::string what;
        friend bool operator==(const Unsupported&, const Unsupported&) = default;
    };
    // A listed token whose id, scope, box key and allow-list are not what the owner issued.
    struct NotIssued {
        proto::ids::TokenId token;
        std::string scope;
        friend bool operator==(const NotIssued&, const NotIssued&) = default;
    };
    using Variant = std::variant<NotAge, Decrypt, Envelope, NameSwapped, EnvelopeMismatch, NameTooLong,
                                 BadRecipient, Age, Key, Integrity, Generation, NoTokenList, TokenNotInVault,
                                 KindSwapped, Unsupported, NotIssued>;
};

class SealError : public base::OneOf<SealErrorCases> {
public:
    using OneOf::OneOf;

    SealError(::zv::keys::KeyError e) : OneOf(Key{std::move(e)}) {}
    SealError(envelope::EnvelopeFault f) : OneOf(Envelope{std::move(f)}) {}
    SealError(proto::integrity::IntegrityError e) : OneOf(Integrity{std::move(e)}) {}

    std::string message() const;
    std::string to_string() const { return message(); }
};

// The library error with "{context}: {message}": Key as the key error maps, integrity failures,
// binding mismatches ("record name", the envelope field, "record kind"), the stale-generation
// error labelled with the context, "unsupported_by_client" for Unsupported, else Other.
error::Error to_error(const SealError& e, std::string_view context);

}  // namespace zv::seal
