#pragma once
// The HTTP/1.1 front of zv-server: its own event loops over epoll, strict about framing (one
// Content-Length, no chunked bodies, no whitespace before a header colon), with deadlines for
// slow heads, bodies and readers, a cap on connections per client address and in all, and a
// bound on the memory all bodies in flight may take. It collects one request (the request
// target exactly as received, the few headers the API uses, the body), asks whether to admit
// it before reading its body, and hands it to one handler; it knows nothing of the API itself.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zv::http {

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
    std::string peer;  // the client's address, without its port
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
// Decides on a request once its head is in and before its body is read (`length` bytes): none
// admits it, a response refuses it and the connection is closed after it.
using Admit = std::function<std::optional<Response>(const Request& head, std::uint64_t length)>;

// Refusals the HTTP layer makes on its own; the server turns each into its error record.
enum class Fault {
    Malformed,      // framing or syntax the server does not take: 400
    HeadTooLarge,   // request line or headers too long: 431
    Timeout,        // a head or body too slow: 408
    Busy,           // the memory for bodies in flight is taken: 503
    AddressFull,    // this address holds as many connections as it may: 429
    Full,           // the server holds as many connections as it may: 503
};
using FaultReply = std::function<Response(Fault, const std::string& message)>;

struct Settings {
    unsigned threads = 4;
    unsigned max_connections = 4096;
    unsigned max_per_address = 64;
    std::chrono::milliseconds idle_timeout{30000};    // a kept connection between requests
    std::chrono::milliseconds header_timeout{10000};  // from a request's first byte to its last header
    std::chrono::milliseconds body_timeout{15000};    // for a body, plus its length at min_body_rate
    std::uint64_t min_body_rate = 64 * 1024;          // bytes per second
    std::chrono::milliseconds write_timeout{30000};   // for a reply to be taken by the client
    std::size_t max_head_bytes = 32 * 1024;
    std::uint64_t body_memory = 256ull * 1024 * 1024;  // all bodies being read or handled
};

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
    [[nodiscard]] std::expected<std::uint16_t, std::string> start(const Listen& listen, const Settings& settings, Admit admit,
                                                    Handler handler, FaultReply fault);
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace zv::http
