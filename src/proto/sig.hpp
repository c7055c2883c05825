#pragma once
// The request signature: the signed text lines and the "authorization" header value.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/one_of.hpp"
#include "crypto/secret.hpp"
#include "proto/ids.hpp"

namespace zv::proto::sig {

inline constexpr std::string_view k_scheme = "ZV-Sig";
using Nonce = std::array<std::uint8_t, 16>;

// Who signs a request: the owner, or a token by its id.
class SigActor {
public:
    static SigActor owner() noexcept { return SigActor(); }
    static SigActor token(const ids::TokenId& id) noexcept {
        SigActor a;
        a.token_ = id;
        return a;
    }
    bool is_owner() const noexcept { return !token_; }
    // Only for a token.
    const std::optional<ids::TokenId>& token_id() const noexcept { return token_; }
    // "owner" or "token:{32 lowercase hex}".
    std::string to_string() const;
    friend bool operator==(const SigActor&, const SigActor&) = default;

private:
    SigActor() = default;
    std::optional<ids::TokenId> token_;
};

// What the signature binds of the request. The body is borrowed: keep it alive while signing.
struct RequestParts {
    std::string method;
    std::string path;  // as appended to the server URL, query included
    crypto::ByteView body;
    std::optional<std::string> if_match;
    std::optional<std::string> if_none_match;
};

// The ten lines, joined by "\n" with none after the last.
std::string signing_input(const SigActor& actor, const ids::VaultId& vault, std::int64_t ts, const Nonce& nonce,
                          const RequestParts& parts);

// The parser's error; it has no message text of its own.
struct SigErrorCases {
    struct NotScheme {
        friend bool operator==(const NotScheme&, const NotScheme&) = default;
    };
    struct BadVersion {
        friend bool operator==(const BadVersion&, const BadVersion&) = default;
    };
    struct Missing {
        std::string name;
        friend bool operator==(const Missing&, const Missing&) = default;
    };
    struct Duplicate {
        std::string key;
        friend bool operator==(const Duplicate&, const Duplicate&) = default;
    };
    struct Unknown {
        std::string key;
        friend bool operator==(const Unknown&, const Unknown&) = default;
    };
    struct Malformed {
        std::string name;
        friend bool operator==(const Malformed&, const Malformed&) = default;
    };
    using Variant = std::variant<NotScheme, BadVersion, Missing, Duplicate, Unknown, Malformed>;
};

class SigError : public base::OneOf<SigErrorCases> {
public:
    using OneOf::OneOf;
};

struct SigParams {
    SigActor actor = SigActor::owner();
    ids::VaultId vault;
    std::int64_t ts = 0;
    Nonce nonce{};
    ids::Sig64 sig;

    // "ZV-Sig v=1,actor=...,vault=...,ts=...,nonce=...,sig=..."
    std::string to_header_value() const;
    // The first fault decides the error.
    [[nodiscard]] static std::expected<SigParams, SigError> parse(std::string_view value);

    friend bool operator==(const SigParams&, const SigParams&) = default;
};

// Unpadded base64url of exactly N bytes (16 for a nonce, 64 for a signature), else nothing.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> decode_fixed(std::string_view text);

extern template std::optional<std::array<std::uint8_t, 16>> decode_fixed<16>(std::string_view);
extern template std::optional<std::array<std::uint8_t, 64>> decode_fixed<64>(std::string_view);

}  // namespace zv::proto::sig
