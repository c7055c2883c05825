#pragma once
// The failures of the typed server client, and the lenient reader of refusal bodies.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/one_of.hpp"
#include "client/transport.hpp"
#include "crypto/secret.hpp"
#include "error/error.hpp"
#include "proto/api_scope.hpp"
#include "proto/tolerant.hpp"

namespace zv::client::api {

using Code = proto::tolerant::Tolerant<proto::api::ErrorCode>;

struct ApiErrorCases {
    struct Transport {
        transport::TransportError error;
    };
    struct Server {
        std::uint16_t status = 0;
        std::optional<Code> code;
        std::string message;
    };
    struct UnsupportedProtocol {
        std::vector<std::string> offered;
    };
    struct Unexpected {
        std::string message;
    };
    struct Encode {
        std::string message;
    };
    using Variant = std::variant<Transport, Server, UnsupportedProtocol, Unexpected, Encode>;
};

struct ApiError : base::OneOf<ApiErrorCases> {
    using OneOf::OneOf;
    using OneOf::is;

    std::string to_string() const;
    // "unreachable", the server's code word (or "http_{status}"), "unsupported_protocol", "error".
    std::string stable_code() const;

    // The refusal, when this is one.
    const Server* server() const noexcept { return get_if<Server>(); }
    // Whether this is a refusal carrying the given known code.
    bool is(proto::api::ErrorCode::Value code) const noexcept;
};

// A refusal's body read leniently: both members of any JSON type, absent when the body is not
// a readable JSON object.
struct LooseError {
    std::optional<nlohmann::json> error;
    std::optional<nlohmann::json> message;

    // Nothing when the body is not one JSON object, has text after it, or names a member twice.
    static std::optional<LooseError> read(crypto::ByteView body);
};

// The refusal a non-2xx reply stands for.
ApiError::Server refusal(std::uint16_t status, crypto::ByteView body);

// The library error for a failed server call, prefixed with the context when one is given (not for
// unexpected replies and encoding failures, which keep their own message).
error::Error to_error(const ApiError& e, std::optional<std::string_view> context = std::nullopt);

}  // namespace zv::client::api
