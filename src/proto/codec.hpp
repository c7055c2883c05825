#pragma once
// Fixed-width base62 and checked texts (token and node-key texts), and the error of every
// text form of the protocol.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "base/one_of.hpp"
#include "crypto/secret.hpp"
#include "proto/ids.hpp"

namespace zv::proto::codec {

struct FormatErrorCases {
    struct WrongPrefix {
        std::string expected;
        friend bool operator==(const WrongPrefix&, const WrongPrefix&) = default;
    };
    struct UnknownVersion {
        char version;
        friend bool operator==(const UnknownVersion&, const UnknownVersion&) = default;
    };
    struct Length {
        std::size_t expected;
        std::size_t found;
        friend bool operator==(const Length&, const Length&) = default;
    };
    struct BadChar {
        std::size_t index;
        friend bool operator==(const BadChar&, const BadChar&) = default;
    };
    struct Checksum {
        friend bool operator==(const Checksum&, const Checksum&) = default;
    };
    struct Overflow {
        friend bool operator==(const Overflow&, const Overflow&) = default;
    };
    struct HexLength {
        std::size_t count;
        friend bool operator==(const HexLength&, const HexLength&) = default;
    };
    struct Base64 {
        friend bool operator==(const Base64&, const Base64&) = default;
    };
    // Well-formed base64url of another byte count than the field's.
    struct ByteCount {
        std::size_t count;
        friend bool operator==(const ByteCount&, const ByteCount&) = default;
    };
    using Variant =
        std::variant<WrongPrefix, UnknownVersion, Length, BadChar, Checksum, Overflow, HexLength, Base64, ByteCount>;
};

class FormatError : public base::OneOf<FormatErrorCases> {
public:
    using OneOf::OneOf;

    std::string message() const;
};

inline std::string to_string(const FormatError& e) { return e.message(); }

// The token prefix and the node-key prefix: short name, kind letter, format version, '_'.
inline constexpr std::string_view k_token_prefix = "zvt1_";
inline constexpr std::string_view k_key_prefix = "zvk1_";

// Characters needed for n bytes: ceil(n * 8e9 / 5954196310), exact in integers.
std::size_t width(std::size_t n);

// Always width(n) characters, left-padded with '0'.
std::string encode_fixed(crypto::ByteView bytes);
// The n bytes, or Length, BadChar or Overflow.
[[nodiscard]] std::expected<crypto::Secret, FormatError> decode_fixed(std::string_view text, std::size_t n);

// Six characters: base62 of the big-endian CRC-32 of prefix and body.
std::string checksum(std::string_view prefix, std::string_view body);

// prefix, body, checksum. The text is as secret as the bytes it carries.
crypto::Secret encode_checked(std::string_view prefix, crypto::ByteView bytes);
[[nodiscard]] std::expected<crypto::Secret, FormatError> decode_checked(std::string_view prefix, std::string_view text,
                                                          std::size_t n);

// A parsed token text: token id, vault id and the 32-byte secret.
struct TokenString {
    ids::TokenId token_id;
    ids::VaultId vault_id;
    crypto::Secret secret;  // 32 bytes

    // The 97-character token text.
    static crypto::Secret encode(const ids::TokenId& token_id, const ids::VaultId& vault_id,
                                 const crypto::Secret& secret);
    // Trims white space at both ends, then checks and decodes.
    [[nodiscard]] static std::expected<TokenString, FormatError> parse(std::string_view text);
};

// The 32 key bytes of a node-key text, trimmed of white space at both ends first.
[[nodiscard]] std::expected<crypto::Secret, FormatError> decode_node_key_bytes(std::string_view text);

// Decodes the UTF-8 character at byte `i` into `cp` and returns its length in bytes, or 0 when
// the bytes there are not well-formed UTF-8 (never reads past the text).
std::size_t utf8_at(std::string_view text, std::size_t i, char32_t& cp);

// Whether a character has the Unicode White_Space property.
bool is_white_space(char32_t cp) noexcept;

// Unicode white space removed from both ends (the texts people paste).
std::string_view trim_white_space(std::string_view text);

}  // namespace zv::proto::codec
