#pragma once
// The one seam every request to the storage server leaves through. It moves a method, a path,
// a few headers and a body out, and a status, a body and three headers back; it knows nothing of
// signatures, JSON or error bodies.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "crypto/secret.hpp"
#include "error/error.hpp"

namespace zv::client::transport {

enum class Method { Get, Put, Post, Delete };

// "GET", "PUT", "POST", "DELETE": the words on the wire and in the request signature.
std::string_view wire_word(Method method) noexcept;

// Borrows everything; built by the API core for one call.
struct Request {
    std::string_view path;  // starts with "/", may carry a query string
    std::optional<std::string_view> if_match;
    std::optional<std::string_view> if_none_match;
    std::optional<std::string_view> authorization;
    std::optional<crypto::ByteView> body;
    Method method = Method::Get;
};

struct Response {
    crypto::Bytes body;                     // at most 16 MiB
    std::optional<std::string> etag;        // absent when missing or not plain text
    std::optional<std::string> expires_at;  // raw "x-zv-expires-at"; the API core parses it
    std::uint16_t status = 0;               // never 300-399
    std::optional<std::string> retry_after = std::nullopt;  // raw "retry-after"; the API core reads it
};

struct TransportError {
    std::string server;
    std::string message;
    // The underlying failure: the connection's system error, or the HTTP client's own.
    std::shared_ptr<const error::Cause> source;

    // "could not reach {server}: {message}"
    std::string to_string() const;
};

class Transport {
public:
    virtual ~Transport() = default;
    // Must be safe to call from several threads at once.
    [[nodiscard]] virtual std::expected<Response, TransportError> send(const Request& request) const = 0;
};

using SharedTransport = std::shared_ptr<const Transport>;

// A failure below the transport: its code (a system error or the HTTP client's) and its text.
class Failure final : public error::Cause {
public:
    Failure(std::error_code code, std::string text) : code_(code), text_(std::move(text)) {}
    std::string message() const override { return text_; }
    std::error_code code() const noexcept { return code_; }

private:
    std::error_code code_;
    std::string text_;
};

}  // namespace zv::client::transport
