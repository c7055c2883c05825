#pragma once
// The error of every key module: bundles, child keys, child lists, record names, sealed boxes.
// The message is the whole text; there is no underlying cause.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/one_of.hpp"
#include "error/error.hpp"
#include "proto/children.hpp"
#include "proto/codec.hpp"
#include "proto/integrity.hpp"

namespace zv::keys {

// A field of a bundle's header that can name something other than what the opener expected.
enum class BundleField : std::uint8_t { VaultId, TokenId, Generation };
// "vault id", "token id", "generation".
std::string_view to_string(BundleField field) noexcept;

struct KeyErrorCases {
    struct Format {
        proto::codec::FormatError error;
        friend bool operator==(const Format&, const Format&) = default;
    };
    struct Integrity {
        proto::integrity::IntegrityError error;
        friend bool operator==(const Integrity&, const Integrity&) = default;
    };
    struct Unseal {
        friend bool operator==(const Unseal&, const Unseal&) = default;
    };
    struct VersionNotKnown {
        std::uint8_t version;
        friend bool operator==(const VersionNotKnown&, const VersionNotKnown&) = default;
    };
    struct KindNotKnown {
        std::uint8_t kind;
        friend bool operator==(const KindNotKnown&, const KindNotKnown&) = default;
    };
    struct BadLength {
        std::string kind;
        std::size_t bytes;
        friend bool operator==(const BadLength&, const BadLength&) = default;
    };
    struct ShortHeader {
        friend bool operator==(const ShortHeader&, const ShortHeader&) = default;
    };
    struct NoKind {
        std::string scope;
        friend bool operator==(const NoKind&, const NoKind&) = default;
    };
    struct Mismatch {
        BundleField field;
        friend bool operator==(const Mismatch&, const Mismatch&) = default;
    };
    struct WrongKind {
        std::string expected;
        std::string found;
        friend bool operator==(const WrongKind&, const WrongKind&) = default;
    };
    struct NameDecrypt {
        friend bool operator==(const NameDecrypt&, const NameDecrypt&) = default;
    };
    struct NameIndex {
        friend bool operator==(const NameIndex&, const NameIndex&) = default;
    };
    struct Children {
        proto::children::ChildrenError error;
        friend bool operator==(const Children&, const Children&) = default;
    };
    // What: "a sealed box" or "a record name".
    struct Encrypt {
        std::string what;
        friend bool operator==(const Encrypt&, const Encrypt&) = default;
    };
    using Variant = std::variant<Format, Integrity, Unseal, VersionNotKnown, KindNotKnown, BadLength,
                                 ShortHeader, NoKind, Mismatch, WrongKind, NameDecrypt, NameIndex,
                                 Children, Encrypt>;
};

class KeyError : public base::OneOf<KeyErrorCases> {
public:
    using OneOf::OneOf;

    std::string message() const;
    std::string to_string() const { return message(); }
};

inline constexpr std::string_view k_sealed_box = "a sealed box";
inline constexpr std::string_view k_record_name = "a record name";

// The library error with "{context}: {message}": integrity failures, binding mismatches (what
// differs, "bundle kind", "record name"), "unsupported_by_client" for NoKind, else Other.
error::Error to_error(const KeyError& e, std::string_view context);

}  // namespace zv::keys
