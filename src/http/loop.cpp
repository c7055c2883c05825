#include "http/loop.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "platform/clock.hpp"

namespace zv::http {

namespace {

namespace clock = platform::clock;

constexpr std::size_t k_max_target = 8192;
constexpr std::size_t k_max_headers = 100;
constexpr std::size_t k_read_chunk = 64 * 1024;
// A refused body up to this size is read and dropped so the client sees its refusal; a larger
// one ends the connection.
constexpr std::uint64_t k_discard_limit = 16 * 1024 * 1024;
constexpr std::uint64_t k_listen_id = 0;
constexpr std::uint64_t k_wake_id = 1;

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

bool tchar(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

const char* reason(unsigned status) {
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

std::string serialize(const Response& r, bool close) {
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
    out += "content-type: application/json\r\ncache-control: no-store\r\ncontent-length: " +
           std::to_string(r.body.size()) + "\r\n";
    for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
    if (close) out += "connection: close\r\n";
    out += "\r\n";
    out += r.body;
    return out;
}

// What the head of a request says about its framing, besides the Request itself.
struct Head {
    std::uint64_t length = 0;
    bool close = false;
    bool expect_continue = false;
};

struct HeadError {
    Fault fault;
    std::string message;
};

// Parses a request head (without its final empty line), strictly: a proxy in front that frames
// differently must never see one request where this server sees two.
[[nodiscard]] std::expected<Head, HeadError> parse_head(std::string_view text, Request& req) {
    auto bad = [](std::string m) { return std::unexpected(HeadError{Fault::Malformed, std::move(m)}); };
    Head head;
    std::size_t eol = text.find("\r\n");
    std::string_view line = text.substr(0, eol);
    std::string_view rest = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 2);
    if (line.find('\n') != std::string_view::npos || line.find('\r') != std::string_view::npos)
        return bad("lines of a request end with CRLF");

    auto sp1 = line.find(' ');
    auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
        return bad("the request line is not METHOD TARGET VERSION");
    std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                     version = line.substr(sp2 + 1);
    if (method.empty() || method.size() > 16 ||
        !std::all_of(method.begin(), method.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
        return bad("the request method is not valid");
    if (target.size() > k_max_target)
        return std::unexpected(HeadError{Fault::HeadTooLarge, "the request target is longer than " +
                                                                  std::to_string(k_max_target) + " bytes"});
    if (target.empty() || target.front() != '/' ||
        !std::all_of(target.begin(), target.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f; }))
        return bad("the request target is not an absolute path");
    if (version == "HTTP/1.0") head.close = true;
    else if (version != "HTTP/1.1") return bad("only HTTP/1.1 is spoken here");
    req.method = std::string(method);
    req.target = std::string(target);
    auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);

    std::size_t count = 0, lengths = 0;
    bool chunked = false;
    while (!rest.empty()) {
        eol = rest.find("\r\n");
        line = rest.substr(0, eol);
        rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 2);
        if (++count > k_max_headers)
            return std::unexpected(HeadError{Fault::HeadTooLarge, "the request has more than " +
                                                                      std::to_string(k_max_headers) + " headers"});
        auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) return bad("folded header lines are not accepted");
            return bad("a header line has no name and colon");
        }
        std::string_view raw_name = line.substr(0, colon);
        if (!std::all_of(raw_name.begin(), raw_name.end(), [](unsigned char c) { return tchar(c); })) {
            if (raw_name.back() == ' ' || raw_name.back() == '\t') return bad("whitespace before a header colon");
            return bad("a header name is not valid");
        }
        std::string_view value = line.substr(colon + 1);
        for (unsigned char c : value)
            if ((c < 0x20 && c != '\t') || c == 0x7f) return bad("a header value holds a control character");
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        std::string name = lower(raw_name);

        if (name == "content-length") {
            if (++lengths > 1) return bad("the request has more than one content-length");
            std::uint64_t n = 0;
            auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (value.empty() || value.size() > 19 || ec != std::errc() || p != value.data() + value.size())
                return bad("the content-length is not a number");
            head.length = n;
        } else if (name == "transfer-encoding") {
            chunked = true;
        } else if (name == "connection") {
            if (lower(value).find("close") != std::string::npos) head.close = true;
        } else if (name == "expect") {
            if (lower(value) != "100-continue") return bad("the only expectation met here is 100-continue");
            head.expect_continue = true;
        } else {
            std::optional<std::string>* slot = nullptr;
            if (name == "authorization") slot = &req.authorization;
            else if (name == "if-match") slot = &req.if_match;
            else if (name == "if-none-match") slot = &req.if_none_match;
            if (slot) {
                if (slot->has_value()) req.repeated_header = name;
                else *slot = std::string(value);
            }
        }
    }
    if (chunked)
        return bad(lengths ? "the request has both content-length and transfer-encoding"
                           : "bodies are taken only with a content-length, not a transfer-encoding");
    return head;
}

std::string address_text(const sockaddr_storage& a) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, buf, sizeof buf);
    else if (a.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, buf, sizeof buf);
    return buf;
}

}  // namespace

[[nodiscard]] std::expected<Listen, std::string> parse_listen(const std::string& text) {
    auto colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 == text.size())
        return std::unexpected("--listen takes HOST:PORT, for example 127.0.0.1:8787");
    std::string host = text.substr(0, colon);
    std::string port_text = text.substr(colon + 1);
    unsigned port = 0;
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || p != port_text.data() + port_text.size() || port > 65535)
        return std::unexpected("the port of --listen must be a number from 0 to 65535");
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) return std::unexpected("--listen needs a host, for example 127.0.0.1:8787");
    return Listen{host, static_cast<std::uint16_t>(port)};
}

namespace {

struct Loop;

}  // namespace

struct Later::State {
    std::mutex mu;
    std::optional<Response> ready;
    bool waiting = false;  // the handler returned and the connection waits for this answer
    Server::Impl* server = nullptr;
    Loop* loop = nullptr;
    std::uint64_t conn = 0;
};

namespace {

// Closing: the reply is out and the write side shut; what the client still sends is dropped until
// it closes too (or a short deadline), so that closing never resets the reply away.
enum class Phase { Idle, Head, Body, Waiting, Discard, Closing };

struct Conn {
    int fd = -1;
    std::uint64_t id = 0;
    std::string peer;
    Phase phase = Phase::Idle;
    std::string in;
    Request req;
    Head head;
    std::uint64_t reserved = 0;  // body memory taken from the server's budget
    std::uint64_t discard = 0;   // bytes of a refused body still to be dropped
    std::string out;
    std::size_t sent = 0;
    bool close_after = false;
    clock::Instant deadline;
    std::uint32_t events = 0;  // the epoll interest registered
};

struct Loop {
    Server::Impl* server = nullptr;
    int epoll = -1;
    int wake = -1;
    std::thread thread;
    std::unordered_map<std::uint64_t, std::unique_ptr<Conn>> conns;
    std::mutex mu;  // guards the mailbox, the arrivals and `stop`
    std::vector<std::pair<std::uint64_t, Response>> mailbox;
    std::vector<std::unique_ptr<Conn>> arrivals;  // accepted by another loop, handed to this one
    bool stop = false;

    void wake_up() const {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
    }

    void post(std::uint64_t conn, Response r) {
        bool first = false;
        {
            std::lock_guard lock(mu);
            first = mailbox.empty();
            mailbox.emplace_back(conn, std::move(r));
        }
        // One wake-up for a whole group commit's answers: the loop takes all the mail at once.
        if (first) wake_up();
    }

    // False, keeping the connection with the caller, once this loop is stopping.
    bool hand_over(std::unique_ptr<Conn>& c) {
        {
            std::lock_guard lock(mu);
            if (stop) return false;
            arrivals.push_back(std::move(c));
        }
        wake_up();
        return true;
    }
};

}  // namespace

struct Server::Impl {
    Settings settings;
    Admit admit;
    Handler handler;
    FaultReply fault;
    int fd = -1;
    std::vector<std::unique_ptr<Loop>> loops;
    std::atomic<std::uint64_t> next_id{2};
    std::atomic<std::size_t> next_loop{0};
    std::atomic<std::uint64_t> body_in_use{0};
    std::atomic<unsigned> open{0};
    std::mutex addr_mu;
    std::unordered_map<std::string, unsigned> per_address;
    // Answers awaited: the loops may stop only once none is left.
    std::mutex mu;
    std::condition_variable idle;
    std::size_t awaited = 0;
    bool stopping = false;
    bool running = false;

    void settled() {
        {
            std::lock_guard lock(mu);
            --awaited;
        }
        idle.notify_all();
    }

    bool reserve(std::uint64_t n) {
        std::uint64_t cur = body_in_use.load(std::memory_order_relaxed);
        do {
            if (n > settings.body_memory - std::min(cur, settings.body_memory)) return false;
        } while (!body_in_use.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
        return true;
    }
    void release(Conn& c) {
        if (c.reserved) body_in_use.fetch_sub(c.reserved, std::memory_order_relaxed);
        c.reserved = 0;
    }

    // ---- one loop ----

    void run(Loop& loop) {
        std::vector<epoll_event> events(256);
        auto last_sweep = clock::system().instant();
        for (;;) {
            int n = ::epoll_wait(loop.epoll, events.data(), static_cast<int>(events.size()), 250);
            for (int i = 0; i < n; ++i) {
                std::uint64_t id = events[i].data.u64;
                if (id == k_listen_id) {
                    accept_all(loop);
                } else if (id == k_wake_id) {
                    std::uint64_t v;
                    [[maybe_unused]] auto r = ::read(loop.wake, &v, sizeof v);
                } else if (auto it = loop.conns.find(id); it != loop.conns.end()) {
                    Conn& c = *it->second;
                    if (events[i].events & (EPOLLERR)) {
                        close(loop, c);
                        continue;
                    }
                    if (events[i].events & (EPOLLIN | EPOLLHUP)) {
                        if (!receive(loop, c)) continue;
                    }
                    advance(loop, c);
                }
            }
            std::vector<std::pair<std::uint64_t, Response>> mail;
            std::vector<std::unique_ptr<Conn>> arrived;
            bool stop = false;
            {
                std::lock_guard lock(loop.mu);
                mail.swap(loop.mailbox);
                arrived.swap(loop.arrivals);
                stop = loop.stop;
            }
            for (auto& c : arrived) take(loop, std::move(c));
            for (auto& [id, r] : mail) {
                auto it = loop.conns.find(id);
                if (it == loop.conns.end() || it->second->phase != Phase::Waiting) continue;
                respond(*it->second, r);
                advance(loop, *it->second);
            }
            if (stop) break;
            auto now = clock::system().instant();
            if (now - last_sweep >= std::chrono::milliseconds(200)) {
                last_sweep = now;
                sweep(loop, now);
            }
        }
        std::vector<std::uint64_t> ids;
        for (auto& [id, c] : loop.conns) ids.push_back(id);
        for (auto id : ids) close(loop, *loop.conns.at(id));
    }

    void accept_all(Loop& loop) {
        for (int i = 0; i < 64; ++i) {
            sockaddr_storage addr{};
            socklen_t len = sizeof addr;
            int cfd = ::accept4(fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (cfd < 0) return;
            std::string peer = address_text(addr);
            std::optional<Fault> refused;
            if (open.load() >= settings.max_connections) refused = Fault::Full;
            if (!refused) {
                std::lock_guard lock(addr_mu);
                unsigned& held = per_address[peer];
                if (held >= settings.max_per_address) refused = Fault::AddressFull;
                else ++held;
                if (held == 0) per_address.erase(peer);
            }
            if (refused) {
                // One try to say why, then the connection goes.
                auto text = serialize(fault(*refused, *refused == Fault::Full
                                                          ? "the server holds as many connections as it can; try again"
                                                          : "this address holds as many connections as it may"),
                                      true);
                [[maybe_unused]] auto n = ::send(cfd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                ::close(cfd);
                continue;
            }
            ++open;
            int one = 1;
            ::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            auto c = std::make_unique<Conn>();
            c->fd = cfd;
            c->id = next_id.fetch_add(1);
            c->peer = std::move(peer);
            c->deadline = clock::system().instant() + settings.idle_timeout;
            c->events = EPOLLIN;
            // Connections are dealt out in turn: a burst of them, as one client's pool opens,
            // would otherwise all land on the loop that woke first and be served one at a time.
            Loop& to = *loops[next_loop.fetch_add(1, std::memory_order_relaxed) % loops.size()];
            if (&to == &loop || !to.hand_over(c)) take(loop, std::move(c));
        }
    }

    // Starts watching a connection this loop now owns.
    void take(Loop& loop, std::unique_ptr<Conn> c) {
        epoll_event ev{};
        ev.events = c->events;
        ev.data.u64 = c->id;
        if (::epoll_ctl(loop.epoll, EPOLL_CTL_ADD, c->fd, &ev) != 0) {
            forget_address(c->peer);
            --open;
            ::close(c->fd);
            return;
        }
        auto id = c->id;
        loop.conns.emplace(id, std::move(c));
    }

    void forget_address(const std::string& peer) {
        std::lock_guard lock(addr_mu);
        auto it = per_address.find(peer);
        if (it != per_address.end() && --it->second == 0) per_address.erase(it);
    }

    void close(Loop& loop, Conn& c) {
        ::epoll_ctl(loop.epoll, EPOLL_CTL_DEL, c.fd, nullptr);
        ::close(c.fd);
        release(c);
        forget_address(c.peer);
        --open;
        loop.conns.erase(c.id);  // destroys c
    }

    // Reads what the socket has; false when the connection was closed.
    bool receive(Loop& loop, Conn& c) {
        char buf[k_read_chunk];
        for (int round = 0; round < 4; ++round) {
            ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
            if (n > 0) {
                if (c.phase == Phase::Idle) {
                    c.phase = Phase::Head;
                    c.deadline = clock::system().instant() + settings.header_timeout;
                }
                if (c.phase != Phase::Closing) c.in.append(buf, static_cast<std::size_t>(n));
                if (c.phase == Phase::Head && c.in.size() > settings.max_head_bytes + k_read_chunk) break;
                if (static_cast<std::size_t>(n) < sizeof buf) return true;
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            if (n < 0 && errno == EINTR) continue;
            // The client is gone (or half-closed with a request unfinished).
            close(loop, c);
            return false;
        }
        return true;
    }

    std::chrono::milliseconds body_allowance(std::uint64_t length) const {
        return settings.body_timeout +
               std::chrono::milliseconds(length * 1000 / std::max<std::uint64_t>(1, settings.min_body_rate));
    }

    void refuse(Conn& c, Fault f, const std::string& message) {
        respond(c, fault(f, message), true);
    }

    void respond(Conn& c, const Response& r, bool close = false) {
        c.close_after = c.close_after || close || c.head.close;
        c.out += serialize(r, c.close_after);
        c.phase = Phase::Idle;
        c.req = Request{};
        c.head = Head{};
        release(c);
        c.deadline = clock::system().instant() + settings.write_timeout;
    }

    void set_events(Loop& loop, Conn& c, std::uint32_t want) {
        if (want == c.events) return;
        epoll_event ev{};
        ev.events = want;
        ev.data.u64 = c.id;
        ::epoll_ctl(loop.epoll, EPOLL_CTL_MOD, c.fd, &ev);
        c.events = want;
    }

    // Moves the connection on as far as its buffers allow.
    void advance(Loop& loop, Conn& c) {
        for (;;) {
            if (c.sent < c.out.size()) {
                ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
                if (n > 0) c.sent += static_cast<std::size_t>(n);
                else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    close(loop, c);
                    return;
                }
                if (c.sent < c.out.size()) {
                    set_events(loop, c, EPOLLOUT);
                    return;
                }
            }
            if (!c.out.empty()) {
                c.out.clear();
                c.sent = 0;
                if (c.close_after) {
                    ::shutdown(c.fd, SHUT_WR);
                    c.phase = Phase::Closing;
                    c.close_after = false;
                    c.deadline = clock::system().instant() + std::chrono::seconds(2);
                }
                if (c.phase == Phase::Idle) c.deadline = clock::system().instant() + settings.idle_timeout;
            }
            if (c.phase == Phase::Waiting) {
                set_events(loop, c, 0);
                return;
            }
            if (c.phase == Phase::Closing) {
                c.in.clear();
                set_events(loop, c, EPOLLIN);
                return;
            }
            if (c.phase == Phase::Idle && !c.in.empty()) {
                c.phase = Phase::Head;
                c.deadline = clock::system().instant() + settings.header_timeout;
            }
            if (c.phase == Phase::Head) {
                auto end = c.in.find("\r\n\r\n");
                if (end == std::string::npos || end > settings.max_head_bytes) {
                    if (end != std::string::npos || c.in.size() > settings.max_head_bytes + 3) {
                        refuse(c, Fault::HeadTooLarge, "the request head is longer than " +
                                                           std::to_string(settings.max_head_bytes) + " bytes");
                        continue;
                    }
                    set_events(loop, c, EPOLLIN);
                    return;
                }
                auto head = parse_head(std::string_view(c.in).substr(0, end), c.req);
                c.in.erase(0, end + 4);
                if (!head) {
                    refuse(c, head.error().fault, head.error().message);
                    continue;
                }
                c.head = *head;
                c.req.peer = c.peer;
                if (auto no = admit(c.req, c.head.length)) {
                    std::uint64_t length = c.head.length;
                    respond(c, *no, length > k_discard_limit);
                    if (length > 0 && length <= k_discard_limit) {
                        c.phase = Phase::Discard;
                        c.discard = length;
                        c.deadline = clock::system().instant() + body_allowance(length);
                    }
                    continue;
                }
                if (!reserve(c.head.length)) {
                    refuse(c, Fault::Busy, "the server is taking in as many bodies as it can; try again");
                    continue;
                }
                c.reserved = c.head.length;
                c.req.body.reserve(static_cast<std::size_t>(c.head.length));
                if (c.head.expect_continue && c.head.length > c.in.size()) c.out += "HTTP/1.1 100 Continue\r\n\r\n";
                c.phase = Phase::Body;
                c.deadline = clock::system().instant() + body_allowance(c.head.length);
                if (!c.out.empty()) continue;
            }
            if (c.phase == Phase::Discard) {
                std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(c.discard, c.in.size()));
                c.in.erase(0, take);
                c.discard -= take;
                if (c.discard > 0) {
                    set_events(loop, c, EPOLLIN);
                    return;
                }
                c.phase = Phase::Idle;
                c.deadline = clock::system().instant() + settings.idle_timeout;
                continue;
            }
            if (c.phase == Phase::Body) {
                std::size_t want = static_cast<std::size_t>(c.head.length - c.req.body.size());
                std::size_t take = std::min(want, c.in.size());
                c.req.body.append(c.in, 0, take);
                c.in.erase(0, take);
                if (c.req.body.size() < c.head.length) {
                    set_events(loop, c, EPOLLIN);
                    return;
                }
                dispatch(loop, c);
                continue;
            }
            // Idle with nothing buffered.
            set_events(loop, c, EPOLLIN);
            return;
        }
    }

    void dispatch(Loop& loop, Conn& c) {
        auto state = std::make_shared<Later::State>();
        state->server = this;
        state->loop = &loop;
        state->conn = c.id;
        std::optional<Response> now;
        try {
            now = handler(c.req, Later(state));
        } catch (...) {
            now = fault(Fault::Busy, "the server failed to answer; try again");
        }
        // The body is done with once the handler returns.
        std::string().swap(c.req.body);
        release(c);
        if (!now) {
            std::lock_guard lock(state->mu);
            if (state->ready) {
                now = std::move(state->ready);
            } else {
                state->waiting = true;
                std::lock_guard outer(mu);
                ++awaited;
            }
        }
        if (now) respond(c, *now);
        else c.phase = Phase::Waiting;
    }

    void sweep(Loop& loop, clock::Instant now) {
        // Under pressure, kept connections that wait for nothing give way at once.
        bool pressed = open.load() * 4 >= settings.max_connections * 3;
        std::vector<std::uint64_t> late;
        for (auto& [id, c] : loop.conns) {
            if (c->phase == Phase::Waiting && c->out.empty()) continue;
            bool idle = c->phase == Phase::Idle && c->in.empty() && c->out.empty();
            if (now >= c->deadline || (pressed && idle && c->deadline - now < settings.idle_timeout - std::chrono::seconds(1)))
                late.push_back(id);
        }
        for (auto id : late) {
            Conn& c = *loop.conns.at(id);
            if ((c.phase == Phase::Head || c.phase == Phase::Body) && c.out.empty()) {
                // One try to say why, then the connection goes.
                auto text = serialize(fault(Fault::Timeout, c.phase == Phase::Head
                                                                ? "the request head came too slowly"
                                                                : "the request body came too slowly"),
                                      true);
                [[maybe_unused]] auto n = ::send(c.fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            close(loop, c);
        }
    }
};

void Later::operator()(Response response) const {
    std::unique_lock lock(state_->mu);
    if (!state_->waiting) {
        state_->ready = std::move(response);
        return;
    }
    state_->waiting = false;
    lock.unlock();
    state_->loop->post(state_->conn, std::move(response));
    state_->server->settled();
}

Server::Server() : impl_(std::make_unique<Impl>()) {}
Server::~Server() { stop(); }

std::expected<std::uint16_t, std::string> Server::start(const Listen& listen, const Settings& settings, Admit admit,
                                                        Handler handler, FaultReply fault) {
    impl_->settings = settings;
    impl_->admit = std::move(admit);
    impl_->handler = std::move(handler);
    impl_->fault = std::move(fault);

    std::string host = listen.host == "localhost" ? "127.0.0.1" : listen.host;
    sockaddr_storage addr{};
    socklen_t addr_len = 0;
    int family = AF_INET;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(listen.port);
        addr_len = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        family = AF_INET6;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(listen.port);
        addr_len = sizeof(sockaddr_in6);
    } else {
        return std::unexpected("the host of --listen must be an IP address or localhost, not " + listen.host);
    }

    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(std::string("cannot open a socket: ") + std::strerror(errno));
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0 || ::listen(fd, 1024) != 0) {
        std::string msg = std::strerror(errno);
        ::close(fd);
        return std::unexpected("cannot listen on " + host + ":" + std::to_string(listen.port) + ": " + msg);
    }
    sockaddr_storage bound{};
    socklen_t bound_len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
    std::uint16_t port = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                                           : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    impl_->fd = fd;

    for (unsigned i = 0; i < std::max(1u, settings.threads); ++i) {
        auto loop = std::make_unique<Loop>();
        loop->server = impl_.get();
        loop->epoll = ::epoll_create1(EPOLL_CLOEXEC);
        loop->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLEXCLUSIVE;
        ev.data.u64 = k_listen_id;
        bool ok = loop->epoll >= 0 && loop->wake >= 0 && ::epoll_ctl(loop->epoll, EPOLL_CTL_ADD, fd, &ev) == 0;
        ev.events = EPOLLIN;
        ev.data.u64 = k_wake_id;
        ok = ok && ::epoll_ctl(loop->epoll, EPOLL_CTL_ADD, loop->wake, &ev) == 0;
        if (!ok) {
            if (loop->epoll >= 0) ::close(loop->epoll);
            if (loop->wake >= 0) ::close(loop->wake);
            stop();
            return std::unexpected(std::string("the HTTP server could not start: ") + std::strerror(errno));
        }
        impl_->loops.push_back(std::move(loop));
    }
    impl_->running = true;
    for (auto& loop : impl_->loops) {
        Loop* l = loop.get();
        l->thread = std::thread([this, l] { impl_->run(*l); });
    }
    return port;
}

void Server::stop() {
    if (!impl_ || impl_->fd < 0) return;
    if (impl_->running) {
        // Answers still awaited come from the store's writer, which outlives this server.
        std::unique_lock lock(impl_->mu);
        impl_->stopping = true;
        impl_->idle.wait_for(lock, std::chrono::seconds(30), [&] { return impl_->awaited == 0; });
    }
    for (auto& loop : impl_->loops) {
        {
            std::lock_guard lock(loop->mu);
            loop->stop = true;
        }
        loop->wake_up();
    }
    for (auto& loop : impl_->loops) {
        if (loop->thread.joinable()) loop->thread.join();
        ::close(loop->epoll);
        ::close(loop->wake);
    }
    impl_->loops.clear();
    impl_->running = false;
    ::close(impl_->fd);
    impl_->fd = -1;
}

}  // namespace zv::http
