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
#include <vector>

#include "http/slots.hpp"
#include "platform/clock.hpp"

namespace zv::http {

namespace {

namespace clock = platform::clock;

constexpr std::string_view k_listen_form = "--listen takes HOST:PORT, for example 127.0.0.1:8787";
constexpr std::string_view k_listen_port = "the port of --listen must be a number from 0 to 65535";
constexpr std::string_view k_listen_no_host = "--listen needs a host, for example 127.0.0.1:8787";
constexpr std::string_view k_host_not_address = "the host of --listen must be an IP address or localhost, not ";

constexpr std::uint64_t k_listen_id = 0;
constexpr std::uint64_t k_wake_id = 1;
constexpr int k_accepts_per_turn = 64;
// When accept fails for want of descriptors or memory, the loop stops listening this long
// instead of waking at once to the same readable listener.
constexpr auto k_accept_pause = std::chrono::milliseconds(100);
constexpr auto k_sweep_every = std::chrono::milliseconds(200);
// Under pressure (three quarters of the slots taken) a kept connection goes after this long
// without a request, and a head (or a body, behind its minimum rate) after this long.
constexpr auto k_pressed_idle = std::chrono::seconds(1);
constexpr auto k_pressed_head = std::chrono::seconds(2);

std::string address_text(const sockaddr_storage& a) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, buf, sizeof buf);
    else if (a.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, buf, sizeof buf);
    return buf;
}

struct Bound {
    int fd;
    std::uint16_t port;
};

std::unexpected<FrontError> failed(FrontError::Code code, std::string subject = {}, int sys = errno) {
    return std::unexpected(FrontError{code, std::move(subject), sys});
}

std::expected<Bound, FrontError> bind_listener(const Listen& listen) {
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
        return failed(FrontError::Code::HostNotAddress, listen.host, 0);
    }
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return failed(FrontError::Code::NoSocket);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0 || ::listen(fd, 1024) != 0) {
        const int sys = errno;
        ::close(fd);
        return failed(FrontError::Code::NoListen, host + ":" + std::to_string(listen.port), sys);
    }
    sockaddr_storage bound{};
    socklen_t bound_len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
    std::uint16_t port = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                                           : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    return Bound{fd, port};
}


// Replies still awaited: a server stops only once none is left, or it gives up waiting.
struct Awaited {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t count = 0;

    void add() {
        std::lock_guard lock(mu);
        ++count;
    }
    void settle() {
        {
            std::lock_guard lock(mu);
            --count;
        }
        cv.notify_all();
    }
};

struct Entry {
    std::uint64_t id;
    std::unique_ptr<Connection> conn;
};

// What other threads hand a loop: connections dealt to it, replies that came later, the order to
// stop. The loop owns it; a late reply reaches it only while the loop stands.
struct Inbox {
    std::mutex mu;
    int wake = -1;
    bool closed = false;
    bool stop = false;
    // Connections dealt past the cap: for each, one of this loop's own is shed, or (for a newcomer
    // of its own) another loop is asked to, or it is refused. An order passed on is not passed again.
    struct ShedOrder {
        std::uint64_t newcomer;
        bool passed = false;
    };
    std::vector<ShedOrder> shed;
    std::vector<std::pair<std::uint64_t, Response>> mail;
    std::vector<Entry> arrivals;

    ~Inbox() { close(); }
    void close() {
        std::lock_guard lock(mu);
        closed = true;
        if (wake >= 0) ::close(wake);
        wake = -1;
    }
    void wake_up() {
        std::uint64_t one = 1;
        [[maybe_unused]] auto r = ::write(wake, &one, sizeof one);
    }
    bool post(std::uint64_t conn, Response r) {
        std::lock_guard lock(mu);
        if (closed) return false;
        mail.emplace_back(conn, std::move(r));
        wake_up();
        return true;
    }
    bool hand_over(Entry& e) {
        std::lock_guard lock(mu);
        if (closed || stop) return false;
        arrivals.push_back(std::move(e));
        wake_up();
        return true;
    }
    void order_shed(std::uint64_t newcomer, bool passed = false) {
        std::lock_guard lock(mu);
        shed.push_back({newcomer, passed});
        if (!closed) wake_up();
    }
    void order_stop() {
        std::lock_guard lock(mu);
        stop = true;
        if (!closed) wake_up();
    }
};

class Loop;

// What the loops of one server share.
struct Shared {
    Front front;
    Budget budget;
    Budget replies;
    Slots slots;
    int fd = -1;
    bool exclusive = false;  // several loops watch the listener
    std::atomic<std::uint64_t> next_id{2};
    std::atomic<std::size_t> next_loop{0};
    std::vector<Loop*> loops;

    explicit Shared(Front f)
        : front(std::move(f)),
          budget(front.settings.body_memory, front.settings.body_memory_per_address,
                 front.settings.body_memory_per_credential, front.settings.body_memory_unknown),
          replies(front.settings.reply_memory, front.settings.reply_memory_per_address,
                  front.settings.reply_memory) {}
};

using Handle = std::function<std::optional<Response>(std::uint64_t id, const std::shared_ptr<Inbox>& inbox, Request&)>;

class Loop {
public:
    Loop(Shared& shared, Handle handle) : shared_(shared), handle_(std::move(handle)) {}
    ~Loop() {
        inbox_->close();
        // Connections first: their descriptors leave the epoll set as they close.
        for (auto& [id, c] : conns_) shared_.slots.give(c->peer());
        conns_.clear();
        if (epoll_ >= 0) ::close(epoll_);
    }

    [[nodiscard]] std::expected<void, FrontError> open() {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        inbox_->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = k_wake_id;
        if (epoll_ < 0 || inbox_->wake < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, inbox_->wake, &ev) != 0 || !listen())
            return failed(FrontError::Code::NoLoop);
        return {};
    }

    Inbox& inbox() { return *inbox_; }

    // One turn: waits at most `wait` for work, then does all there is. False once told to stop.
    [[nodiscard]] std::expected<bool, FrontError> turn(std::chrono::milliseconds wait) {
        epoll_event events[256];
        if (paused_) wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(k_accept_pause));
        int n = ::epoll_wait(epoll_, events, 256, static_cast<int>(wait.count()));
        if (n < 0 && errno != EINTR) return failed(FrontError::Code::WaitFailed);
        for (int i = 0; i < n; ++i) {
            std::uint64_t id = events[i].data.u64;
            if (id == k_listen_id) {
                accept_all();
            } else if (id == k_wake_id) {
                std::uint64_t v;
                [[maybe_unused]] auto r = ::read(inbox_->wake, &v, sizeof v);
            } else if (conns_.contains(id)) {
                if (events[i].events & EPOLLERR) close(id);
                else move_on(id);
            }
        }
        take_arrivals();
        std::vector<std::pair<std::uint64_t, Response>> mail;
        bool stop = false;
        std::vector<Inbox::ShedOrder> shed;
        {
            std::lock_guard lock(inbox_->mu);
            mail.swap(inbox_->mail);
            stop = inbox_->stop;
            std::swap(shed, inbox_->shed);
        }
        for (auto [newcomer, passed] : shed) {
            if (auto victim = least_progress(newcomer)) {
                conns_.at(*victim)->say_too_slow();
                close(*victim);
                continue;
            }
            auto it = conns_.find(newcomer);
            if (passed || it == conns_.end()) continue;
            // What this loop held when it was picked may have closed since (a client done with
            // its connection): another loop that still holds one makes the room.
            if (Loop* other = fullest_other()) {
                other->inbox().order_shed(newcomer, true);
            } else if (it->second->idle()) {
                // Nothing here to make room: the newcomer hears why, as at the door.
                refuse_at_door(it->second->fd(), Fault::Full);
                close(newcomer);
            }
        }
        for (auto& [id, r] : mail) {
            auto it = conns_.find(id);
            if (it == conns_.end() || it->second->phase() != Connection::Phase::Waiting) continue;
            it->second->answer(r);
            move_on(id);
        }
        if (stop) return false;
        auto now = clock::system().instant();
        if (paused_ && now >= resume_at_) listen();
        if (now - last_sweep_ >= k_sweep_every) {
            last_sweep_ = now;
            sweep(now);
        }
        return true;
    }

private:
    bool listen() {
        epoll_event ev{};
        ev.events = shared_.exclusive ? EPOLLIN | EPOLLEXCLUSIVE : EPOLLIN;
        ev.data.u64 = k_listen_id;
        paused_ = false;
        return ::epoll_ctl(epoll_, EPOLL_CTL_ADD, shared_.fd, &ev) == 0;
    }

    void pause_listening() {
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, shared_.fd, nullptr);
        paused_ = true;
        resume_at_ = clock::system().instant() + k_accept_pause;
    }

    // One try to say why a connection is not taken, then no more is sent on it. What the client
    // already sent is read first, so that closing does not reset the connection over the reply.
    void refuse_at_door(int fd, Fault fault) {
        auto text = serialize(shared_.front,
                              shared_.front.fault(fault, fault == Fault::Full
                                                             ? "the server holds as many connections as it can; try again"
                                                             : "this address holds as many connections as it may"),
                              true, true);
        [[maybe_unused]] auto n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::shutdown(fd, SHUT_WR);
        char sink[4096];
        for (int i = 0; i < 4 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
        }
    }

    void accept_all() {
        // Connections dealt here count among this loop's own before any is shed to make room.
        take_arrivals();
        for (int i = 0; i < k_accepts_per_turn; ++i) {
            sockaddr_storage addr{};
            socklen_t len = sizeof addr;
            int cfd = ::accept4(shared_.fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (cfd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) pause_listening();
                return;
            }
            std::string peer = address_text(addr);
            auto refused = shared_.slots.take(peer);
            // Slots all taken: the oldest slow head or idle connection here makes room, and the
            // new one stays here in its place.
            Loop* home = nullptr;
            if (refused == Fault::Full && shed_for(peer)) {
                refused.reset();
                home = this;
            }
            // None here: the slot is taken past the cap and the loop holding the most connections
            // sheds one of its own (or refuses this one). With few slots and many loops, most
            // loops hold none.
            bool stretched = false;
            Loop* fullest = refused == Fault::Full ? fullest_other() : nullptr;
            if (fullest && shared_.slots.stretch(peer, static_cast<unsigned>(shared_.loops.size()))) {
                refused.reset();
                home = fullest;
                stretched = true;
            }
            if (refused) {
                refuse_at_door(cfd, *refused);
                ::close(cfd);
                continue;
            }
            int one = 1;
            ::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // What the kernel holds of a reply for a client that does not read; the rest waits
            // here, charged to the reply memory.
            if (const int sndbuf = shared_.front.settings.send_buffer; sndbuf > 0)
                ::setsockopt(cfd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
            Entry e{shared_.next_id.fetch_add(1),
                    std::make_unique<Connection>(cfd, std::move(peer), shared_.front, shared_.budget,
                                                 shared_.replies, clock::system().instant())};
            const std::uint64_t id = e.id;
            // Connections are dealt out in turn: a burst of them, as one client's pool opens,
            // would otherwise all land on the loop that woke first and be served one at a time.
            Loop& to = home ? *home
                            : *shared_.loops[shared_.next_loop.fetch_add(1, std::memory_order_relaxed) % shared_.loops.size()];
            if (&to == this || !to.inbox().hand_over(e)) take(std::move(e));
            // Told after the hand-over, so that the loop finds the newcomer it must spare.
            if (stretched) home->inbox().order_shed(id);
        }
    }

    void take_arrivals() {
        std::vector<Entry> arrived;
        {
            std::lock_guard lock(inbox_->mu);
            arrived.swap(inbox_->arrivals);
        }
        for (auto& e : arrived) take(std::move(e));
    }

    // Starts watching a connection this loop now owns.
    void take(Entry e) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = e.id;
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, e.conn->fd(), &ev) != 0) {
            shared_.slots.give(e.conn->peer());
            return;
        }
        e.conn->events = EPOLLIN;
        conns_.emplace(e.id, std::move(e.conn));
        held_.store(conns_.size(), std::memory_order_relaxed);
    }

    void close(std::uint64_t id, bool give = true) {
        auto it = conns_.find(id);
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second->fd(), nullptr);
        if (give) shared_.slots.give(it->second->peer());
        conns_.erase(it);
        held_.store(conns_.size(), std::memory_order_relaxed);
    }

    void move_on(std::uint64_t id) {
        Connection& c = *conns_.at(id);
        auto want = c.advance([&](Request& r) { return handle_(id, inbox_, r); });
        // No room for the rest of a reply: the reply here its client has taken least of is shed,
        // from the same address where that address's share is short, else from those of the
        // addresses and credentials pressing hardest; none to shed, it goes past the shares
        // rather than leave its client unserved.
        while (want == Connection::Want::Write && c.reply_short() != Budget::Short::None) {
            const bool address = c.reply_short() == Budget::Short::Address;
            auto victim = least_progress(k_listen_id, true, address ? &c.peer() : nullptr,
                                         address ? 0 : pressing());
            if (victim == id) {
                close(id);
                return;
            }
            if (victim) close(*victim);
            else c.overdraw();
            want = c.advance([&](Request& r) { return handle_(id, inbox_, r); });
        }
        std::uint32_t events = 0;
        switch (want) {
        case Connection::Want::Close: close(id); return;
        case Connection::Want::Read: events = EPOLLIN; break;
        case Connection::Want::Write: events = EPOLLOUT; break;
        case Connection::Want::Nothing: events = 0; break;
        }
        if (events == c.events) return;
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = id;
        ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd(), &ev);
        c.events = events;
    }

    // The connection here waiting for its client (a head, a body, a next request, a reply to be
    // taken) that has come least far, but for `spared`; only those with a reply to be taken, only
    // from `from`, and only those whose address or credential holds `heavy` of the reply memory,
    // where asked.
    std::optional<std::uint64_t> least_progress(std::uint64_t spared = k_listen_id, bool writers = false,
                                                const std::string* from = nullptr, std::uint64_t heavy = 0) const {
        std::optional<std::uint64_t> oldest;
        clock::Instant least{};
        for (const auto& [id, c] : conns_) {
            if (!(writers ? c->writing() : c->reading() || c->writing()) || id == spared) continue;
            if (from && c->peer() != *from) continue;
            if (heavy > 0 && c->reply_weight() < heavy) continue;
            auto at = c->progress();
            if (!oldest || at < least) {
                oldest = id;
                least = at;
            }
        }
        return oldest;
    }

    // The other loop holding the most connections, if any holds one.
    Loop* fullest_other() const {
        Loop* fullest = nullptr;
        std::size_t most = 0;
        for (Loop* l : shared_.loops) {
            const std::size_t n = l->held_.load(std::memory_order_relaxed);
            if (l != this && n > most) {
                fullest = l;
                most = n;
            }
        }
        return fullest;
    }

    // Closes the connection here that has come least far, and gives its slot to a new one from
    // `peer`.
    bool shed_for(const std::string& peer) {
        auto oldest = least_progress();
        if (!oldest) return false;
        Connection& victim = *conns_.at(*oldest);
        if (!shared_.slots.pass(victim.peer(), peer)) return false;
        victim.say_too_slow();
        close(*oldest, false);
        return true;
    }

    // What an address or credential holds of the reply memory to be among those pressing on it
    // hardest: half of what the one holding most holds.
    std::uint64_t pressing() const { return std::max<std::uint64_t>(1, shared_.replies.heaviest() / 2); }

    void sweep(clock::Instant now) {
        const bool pressed = shared_.slots.pressed();
        // Under reply pressure only the replies of those pressing hardest must keep up: a steady
        // reader elsewhere is not cut for what others hold.
        const std::uint64_t heavy = shared_.replies.pressed() ? pressing() : 0;
        std::vector<std::uint64_t> late;
        for (auto& [id, c] : conns_) {
            const bool behind = now - c->progress() >= k_pressed_head;
            if (c->late(now) || (pressed && c->idle() && now - c->since() >= k_pressed_idle) ||
                (pressed && (c->reading() || c->writing()) && !c->idle() && behind) ||
                (heavy > 0 && c->writing() && behind && c->reply_weight() >= heavy))
                late.push_back(id);
        }
        for (auto id : late) {
            conns_.at(id)->say_too_slow();
            close(id);
        }
    }

    Shared& shared_;
    Handle handle_;
    int epoll_ = -1;
    std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
    std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> conns_;
    std::atomic<std::size_t> held_{0};  // conns_.size(), for the other loops to read
    bool paused_ = false;
    clock::Instant resume_at_{};
    clock::Instant last_sweep_ = clock::system().instant();
};

}  // namespace

std::string FrontError::message() const {
    std::string text;
    switch (code) {
    case Code::ListenForm: return std::string(k_listen_form);
    case Code::ListenPort: return std::string(k_listen_port);
    case Code::ListenNoHost: return std::string(k_listen_no_host);
    case Code::HostNotAddress: return std::string(k_host_not_address) + subject;
    case Code::NoSocket: text = "cannot open a socket"; break;
    case Code::NoListen: text = "cannot listen on " + subject; break;
    case Code::NoLoop: text = "the HTTP server could not start"; break;
    case Code::WaitFailed: text = "waiting for connections failed"; break;
    case Code::NotRunning: return "the HTTP server is not running";
    }
    if (sys != 0) text += std::string(": ") + std::strerror(sys);
    return text;
}

[[nodiscard]] std::expected<Listen, FrontError> parse_listen(const std::string& text) {
    auto colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 == text.size()) return failed(FrontError::Code::ListenForm, text, 0);
    std::string host = text.substr(0, colon);
    std::string port_text = text.substr(colon + 1);
    unsigned port = 0;
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || p != port_text.data() + port_text.size() || port > 65535)
        return failed(FrontError::Code::ListenPort, text, 0);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) return failed(FrontError::Code::ListenNoHost, text, 0);
    return Listen{host, static_cast<std::uint16_t>(port)};
}

struct Later::State {
    std::mutex mu;
    std::optional<Response> ready;
    bool waiting = false;  // the handler returned and the connection waits for this answer
    std::weak_ptr<Inbox> inbox;
    std::shared_ptr<Awaited> awaited;
    std::uint64_t conn = 0;
    std::function<void(Response)> sink;
};

Later Later::calling(std::function<void(Response)> sink) {
    auto state = std::make_shared<State>();
    state->sink = std::move(sink);
    return Later(std::move(state));
}

void Later::operator()(Response response) const {
    if (state_->sink) {
        state_->sink(std::move(response));
        return;
    }
    std::unique_lock lock(state_->mu);
    if (!state_->waiting) {
        state_->ready = std::move(response);
        return;
    }
    state_->waiting = false;
    lock.unlock();
    if (auto inbox = state_->inbox.lock()) inbox->post(state_->conn, std::move(response));
    state_->awaited->settle();
}

// ---- Server: loops on threads of their own ----

struct Server::Impl {
    std::unique_ptr<Shared> shared;
    Handler handler;
    std::shared_ptr<Awaited> awaited = std::make_shared<Awaited>();
    std::vector<std::unique_ptr<Loop>> loops;
    std::vector<std::thread> threads;

    std::optional<Response> handle(std::uint64_t id, const std::shared_ptr<Inbox>& inbox, Request& req) {
        auto state = std::make_shared<Later::State>();
        state->inbox = inbox;
        state->awaited = awaited;
        state->conn = id;
        auto now = handler(req, Later(state));
        if (now) return now;
        std::lock_guard lock(state->mu);
        if (state->ready) return std::move(state->ready);
        state->waiting = true;
        awaited->add();
        return std::nullopt;
    }
};

Server::Server() : impl_(std::make_unique<Impl>()) {}
Server::~Server() { stop(); }

unsigned Server::max_connections() const { return impl_->shared ? impl_->shared->slots.max : 0; }

std::expected<std::uint16_t, FrontError> Server::start(const Listen& listen, Front front, Handler handler) {
    auto bound = bind_listener(listen);
    if (!bound) return std::unexpected(bound.error());
    unsigned threads = std::max(1u, front.settings.threads);
    impl_->handler = std::move(handler);
    impl_->shared = std::make_unique<Shared>(std::move(front));
    Shared& shared = *impl_->shared;
    shared.fd = bound->fd;
    shared.exclusive = true;
    // Raises the limit where allowed; what it still lacks is taken from the loops first.
    fit_to_descriptors(shared.front.settings.max_connections, k_reserve_base + k_reserve_per_thread * threads);
    threads = fit_loops(threads);
    shared.slots.max =
        fit_to_descriptors(shared.front.settings.max_connections, k_reserve_base + k_reserve_per_thread * threads);
    shared.slots.per_address = shared.front.settings.max_per_address;
    for (unsigned i = 0; i < threads; ++i) {
        auto loop = std::make_unique<Loop>(
            shared, [impl = impl_.get()](std::uint64_t id, const std::shared_ptr<Inbox>& inbox, Request& r) {
                return impl->handle(id, inbox, r);
            });
        if (auto opened = loop->open(); !opened) {
            impl_->loops.push_back(std::move(loop));
            stop();
            return std::unexpected(opened.error());
        }
        shared.loops.push_back(loop.get());
        impl_->loops.push_back(std::move(loop));
    }
    shared.slots.max = fit_to_free(shared.slots.max, k_later_base + k_later_per_thread * threads);
    for (auto& loop : impl_->loops) {
        Loop* l = loop.get();
        impl_->threads.emplace_back([l] {
            for (;;) {
                auto going = l->turn(std::chrono::milliseconds(250));
                if (!going || !*going) return;
            }
        });
    }
    return bound->port;
}

void Server::stop(std::chrono::milliseconds wait) {
    if (!impl_ || !impl_->shared) return;
    if (!impl_->threads.empty()) {
        // Answers still awaited come from the store's writer, which outlives this server.
        std::unique_lock lock(impl_->awaited->mu);
        impl_->awaited->cv.wait_for(lock, wait, [&] { return impl_->awaited->count == 0; });
    }
    for (auto& loop : impl_->loops) loop->inbox().order_stop();
    for (auto& t : impl_->threads)
        if (t.joinable()) t.join();
    impl_->threads.clear();
    // A reply that comes after this finds its loop's inbox closed and goes nowhere.
    impl_->loops.clear();
    ::close(impl_->shared->fd);
    impl_->shared.reset();
}

// ---- Polled: one loop run from its caller's thread ----

struct Polled::Impl {
    std::unique_ptr<Shared> shared;
    Handler handler;
    std::unique_ptr<Loop> loop;

    ~Impl() {
        loop.reset();
        if (shared && shared->fd >= 0) ::close(shared->fd);
    }
};

Polled::Polled() : impl_(std::make_unique<Impl>()) {}
Polled::~Polled() = default;
Polled::Polled(Polled&&) noexcept = default;
Polled& Polled::operator=(Polled&&) noexcept = default;

std::expected<void, FrontError> Polled::start(const Listen& listen, Front front, Handler handler) {
    auto bound = bind_listener(listen);
    if (!bound) return std::unexpected(bound.error());
    impl_->handler = std::move(handler);
    impl_->shared = std::make_unique<Shared>(std::move(front));
    Shared& shared = *impl_->shared;
    shared.fd = bound->fd;
    shared.slots.max = fit_to_descriptors(shared.front.settings.max_connections, k_reserve_base);
    shared.slots.per_address = shared.front.settings.max_per_address;
    impl_->loop = std::make_unique<Loop>(
        shared, [impl = impl_.get()](std::uint64_t, const std::shared_ptr<Inbox>&, Request& r) {
            return std::optional<Response>(impl->handler(r));
        });
    shared.loops.push_back(impl_->loop.get());
    if (auto opened = impl_->loop->open(); !opened) return opened;
    shared.slots.max = fit_to_free(shared.slots.max, k_later_base);
    return {};
}

int Polled::listener() const { return impl_->shared ? impl_->shared->fd : -1; }

std::expected<void, FrontError> Polled::poll(std::chrono::milliseconds wait) {
    if (!impl_->loop) return failed(FrontError::Code::NotRunning, {}, 0);
    auto going = impl_->loop->turn(wait);
    if (!going) return std::unexpected(going.error());
    return {};
}

}  // namespace zv::http
