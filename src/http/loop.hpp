#pragma once
// The event loops of the HTTP/1.1 front: they accept connections, keep the slots (a cap per client
// address and in all, fitted to the descriptors the process may open), shed what is slow or idle
// when the slots run short, and move each connection on as its socket allows. Two ways to run
// them: Server, with threads of its own and replies that may come later from any thread
// (zv-server); Polled, one loop run from its caller's thread, each request handled there before
// the loop moves on (the web UI). Neither knows anything of what it serves.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/connection.hpp"

namespace zv::http {

// Sends the response of a request whose handler returned none, from any thread, exactly once.
// The connection waits meanwhile without holding its thread, which serves other connections.
// A reply that comes after the server stopped goes nowhere.
class Later {
public:
    struct State;
    explicit Later(std::shared_ptr<State> state) : state_(std::move(state)) {}
    // One that hands its reply to `sink`, for callers of a handler in this process.
    static Later calling(std::function<void(Response)> sink);
    void operator()(Response response) const;

private:
    std::shared_ptr<State> state_;
};

// Answers a request at once, or returns none and answers through the Later.
using Handler = std::function<std::optional<Response>(const Request&, const Later&)>;

struct Listen {
    std::string host;  // an IPv4 or IPv6 literal, or "localhost"
    std::uint16_t port = 0;
};

// Why a front could not start, or could not go on.
struct FrontError {
    enum class Code {
        ListenForm,      // not HOST:PORT
        ListenPort,      // the port is not a number up to 65535
        ListenNoHost,    // nothing before the port
        HostNotAddress,  // the host is neither an IP literal nor localhost
        NoSocket,        // the system gave no socket
        NoListen,        // binding or listening failed
        NoLoop,          // an event loop could not be made
        WaitFailed,      // waiting for network events failed
        NotRunning,      // polled before it started
    };
    Code code;
    std::string subject;  // the host, or host:port, it concerns
    int sys = 0;          // the system's error number, where the system refused
    std::string message() const;
};

inline std::string to_string(const FrontError& e) { return e.message(); }

[[nodiscard]] std::expected<Listen, FrontError> parse_listen(const std::string& text);

class Server {
public:
    Server();
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds, listens and starts serving; returns the bound port.
    [[nodiscard]] std::expected<std::uint16_t, FrontError> start(const Listen& listen, Front front, Handler handler);
    // Waits a while for the replies still awaited, then stops; a reply later than that is dropped.
    void stop(std::chrono::milliseconds wait = std::chrono::seconds(30));
    // The connections it holds at most, once the descriptor limit is taken into account.
    unsigned max_connections() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

class Polled {
public:
    using Handler = std::function<Response(Request&)>;

    Polled();
    ~Polled();
    Polled(Polled&&) noexcept;
    Polled& operator=(Polled&&) noexcept;

    // Binds and listens (the front's thread count is not used).
    [[nodiscard]] std::expected<void, FrontError> start(const Listen& listen, Front front, Handler handler);
    // The listening socket.
    int listener() const;
    // Waits at most `wait` for network work and moves every connection on, handling each request
    // that became complete. Fails when the listener can no longer run.
    [[nodiscard]] std::expected<void, FrontError> poll(std::chrono::milliseconds wait);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace zv::http
