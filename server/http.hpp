#pragma once
// The HTTP front of zv-server on libmicrohttpd with its own thread pool. It collects one request
// (the request target exactly as received, the few headers the API uses, the body up to a cap
// chosen per request) and hands it to one handler; it knows nothing of the API itself.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zv::server::http {

struct Request {
    std::string method;
    std::string target;  // path and query as received, undecoded
    std::string path;    // target before the first '?'
    std::optional<std::string> query;
    std::optional<std::string> authorization;
    std::optional<std::string> if_match;
    std::optional<std::string> if_none_match;
    std::string body;
    bool body_too_large = false;
    // A header the API reads was sent more than once.
    std::optional<std::string> repeated_header;
};

struct Response {
    unsigned status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// Sends the response of a request whose handler returned none, from any thread, exactly once.
// The connection waits meanwhile without holding its thread, which serves other connections.
class Later {
public:
    struct State;
    explicit Later(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void operator()(Response response) const;

private:
    std::shared_ptr<State> state_;
};

// Answers a request at once, or returns none and answers through the Later.
using Handler = std::function<std::optional<Response>(const Request&, const Later&)>;
// The largest body accepted for a method and path.
using BodyCap = std::function<std::size_t(const std::string& method, const std::string& path)>;

struct Listen {
    std::string host;  // an IPv4 or IPv6 literal, or "localhost"
    std::uint16_t port = 0;
};

[[nodiscard]] std::expected<Listen, std::string> parse_listen(const std::string& text);

class Server {
public:
    Server();
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds, listens and starts serving; returns the bound port.
    [[nodiscard]] std::expected<std::uint16_t, std::string> start(const Listen& listen, unsigned threads, BodyCap cap,
                                                    Handler handler);
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zv::server::http
