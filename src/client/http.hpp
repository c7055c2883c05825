#pragma once
// The production transport: HTTP/1.1 over TLS to one storage server, and the builder that
// validates the server URL and configures the HTTP client.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "base/one_of.hpp"
#include "client/events.hpp"
#include "client/transport.hpp"
#include "crypto/secret.hpp"
#include "error/error.hpp"
#include "zv_version.hpp"

struct curl_slist;

namespace zv::client {

namespace api {
class Api;
}

// The current time as Unix seconds; 0 when the clock reads before 1970.
std::uint64_t now() noexcept;

}  // namespace zv::client

namespace zv::client::http {

inline constexpr std::string_view k_user_agent = "zemlar-vault/" ZV_VERSION;
inline constexpr std::size_t k_max_body = 16u * 1024u * 1024u;
inline constexpr std::chrono::milliseconds k_timeout = std::chrono::seconds(120);
// A call during which nothing moves either way for this long is given up: a server that accepts
// and never answers would otherwise hold the caller for the whole time-out.
inline constexpr std::chrono::seconds k_silence = std::chrono::seconds(20);

struct BuildErrorCases {
    struct InvalidServer {
        std::string message;
    };
    struct InvalidProxy {
        std::string message;
    };
    using Variant = std::variant<InvalidServer, InvalidProxy>;
};

struct BuildError : base::OneOf<BuildErrorCases> {
    using OneOf::OneOf;

    // The message itself, or "the proxy URL is not valid: {}".
    std::string to_string() const;
};

// The library error: Invalid, with the code invalid_server or invalid_proxy.
error::Error to_error(const BuildError& e);

class HttpTransport;

// Every caller builds with the defaults; the other fields are honoured all the same.
struct ClientBuilder {
    explicit ClientBuilder(std::string_view server_url);

    std::string server;
    std::string user_agent{k_user_agent};
    std::optional<std::string> proxy;
    std::optional<std::vector<crypto::Bytes>> extra_roots;  // DER certificates
    std::chrono::milliseconds timeout = k_timeout;
    // None: only the time-out bounds a silent server.
    std::optional<std::chrono::seconds> silence = k_silence;
    events::SharedEvents events;
    bool platform_roots = false;
    // Asked on the calling thread at least once a second while a request is in flight; true ends
    // it at once, as Ctrl-C does. None: only Ctrl-C does.
    std::function<bool()> abandoned;

    [[nodiscard]] std::expected<HttpTransport, BuildError> build_transport() const;
    [[nodiscard]] std::expected<api::Api, BuildError> build() const;
};

class HttpTransport final : public transport::Transport {
public:
    class Agent;

    HttpTransport(std::string server, std::unique_ptr<Agent> agent);
    HttpTransport(HttpTransport&&) noexcept;
    HttpTransport& operator=(HttpTransport&&) noexcept;
    ~HttpTransport() override;

    const std::string& server() const noexcept { return server_; }

    [[nodiscard]] std::expected<transport::Response, transport::TransportError> send(
        const transport::Request& request) const override;

private:
    std::string server_;
    std::unique_ptr<Agent> agent_;
};

// The category of the curl codes kept behind a transport failure.
const std::error_category& curl_category();

// Whether a failure is the connection closing under the request (reset, broken, or closed with
// no reply), as when a server turns a connection away just after accepting it. A timeout, or a
// server that cannot be reached at all, is not.
bool connection_dropped(const error::Cause& cause);

// Adds the request's optional headers to the outgoing header list, in a fixed order:
// authorization, if-match, if-none-match, and content-type when there is a body.
curl_slist* with_headers(curl_slist* headers, const transport::Request& request);

}  // namespace zv::client::http
