/*
 * Runs HTTP requests through libmicrohttpd's callbacks. The URI callback allocates a Context, the
 * request callback fills it over several calls and then runs the handler, and the completion
 * callback frees it. A handler that returns nothing leaves its connection suspended; the Later,
 * called from any thread, stores the response and resumes the connection, and the request callback
 * runs once more to send it. State's mutex guards that exchange, while the server's mutex guards
 * the count of suspended connections, which stop() waits on before it ends the daemon.
 */
#include "server/http.hpp"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

namespace zv::server::http {

namespace {

struct Context {
    Request request;
    std::size_t cap = 0;
    std::size_t received = 0;
    bool started = false;
    bool answered = false;
    std::shared_ptr<Later::State> later;  // set while a deferred answer is awaited
};

constexpr std::size_t k_discard_limit = 64 * 1024 * 1024;

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return out;
}

}  // namespace

[[nodiscard]] std::expected<Listen, std::string> parse_listen(const std::string& text) {
    // The last colon splits host from port, as an IPv6 host has colons of its own. A text with no
    // colon, or with nothing after the last one, is refused.
    auto colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 == text.size())
        return std::unexpected("--listen takes HOST:PORT, for example 127.0.0.1:8787");
    std::string host = text.substr(0, colon);
    std::string port_text = text.substr(colon + 1);
    unsigned port = 0;
    // from_chars takes no sign or space and stops at the first non-digit: "+80" fails outright,
    // "80x" leaves p short of the end, and 65536 parses but is over the range. Port 0 passes and
    // lets the system choose.
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || p != port_text.data() + port_text.size() || port > 65535)
        return std::unexpected("the port of --listen must be a number from 0 to 65535");
    // inet_pton wants the literal without brackets. "[]" becomes empty here, so the check for an
    // empty host has to come after.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) return std::unexpected("--listen needs a host, for example 127.0.0.1:8787");
    return Listen{host, static_cast<std::uint16_t>(port)};
}

// Shared by the connection's thread and the copies of the Later. mu guards ready and suspended;
// connection is set before the handler runs and does not change.
struct Later::State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Response> ready;
    bool suspended = false;
    MHD_Connection* connection = nullptr;
};

struct Server::Impl {
    MHD_Daemon* daemon = nullptr;
    int fd = -1;
    BodyCap cap;
    Handler handler;
    // Suspended connections: the daemon may stop only once none is left.
    std::mutex mu;
    std::condition_variable idle;
    std::size_t suspended = 0;
    bool stopping = false;

    // Calls the handler; a deferred answer suspends the connection until it comes, unless it
    // came already (or the server is stopping, when the thread waits for it instead).
    MHD_Result answer(MHD_Connection* connection, Context* ctx) {
        auto state = std::make_shared<Later::State>();
        state->connection = connection;
        auto now = handler(ctx->request, Later(state));
        if (now) return send(connection, *now);
        // Held from the check of ready until suspended is set. A Later called in between blocks
        // here and then sees suspended true; without the lock it could see false, resume nothing
        // and leave the connection suspended for good.
        std::unique_lock lock(state->mu);
        if (!state->ready) {
            // Taken inside state->mu; code that needs both must keep this order. stopping is read
            // and the count raised under one hold, so either stop() counts this connection or this
            // thread sees stopping.
            std::unique_lock outer(mu);
            if (!stopping) {
                ++suspended;
                outer.unlock();
                MHD_suspend_connection(connection);
                state->suspended = true;
                // on_request recognises the resumed call by this pointer. It also keeps the State
                // alive while its lock is released on return.
                ctx->later = std::move(state);
                return MHD_YES;
            }
            outer.unlock();
            state->cv.wait(lock, [&] { return state->ready.has_value(); });
        }
        Response r = std::move(*state->ready);
        lock.unlock();
        return send(connection, r);
    }

    // The handler is called again once a suspended connection is resumed.
    MHD_Result resumed(MHD_Connection* connection, Context* ctx) {
        // Moved out so that on_done finds nothing and does not lower the count a second time.
        auto state = std::move(ctx->later);
        std::optional<Response> r;
        {
            std::lock_guard lock(state->mu);
            r = std::move(state->ready);
        }
        settled();
        if (!r) return MHD_NO;
        return send(connection, *r);
    }

    // The pointer returned here is what on_request first finds in *con_cls. The callback gets the
    // target before it is parsed, which is how the raw text is kept with its query.
    static void* on_uri(void* cls, const char* uri, MHD_Connection*) {
        auto* ctx = new Context;
        ctx->request.target = uri ? uri : "";
        (void)cls;
        return ctx;
    }

    static void on_done(void* cls, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode) {
        auto* ctx = static_cast<Context*>(*con_cls);
        // A connection closed while its answer was awaited no longer holds up a stop.
        if (ctx && ctx->later) static_cast<Impl*>(cls)->settled();
        delete ctx;
        *con_cls = nullptr;
    }

    void settled() {
        {
            std::lock_guard lock(mu);
            --suspended;
        }
        idle.notify_all();
    }

    // Keeps the first value of a header the API reads and notes the name when another arrives. An
    // empty value still counts as present. Returning MHD_YES continues the iteration.
    static MHD_Result on_header(void* cls, MHD_ValueKind, const char* key, const char* value) {
        auto* req = static_cast<Request*>(cls);
        if (!key) return MHD_YES;
        std::string name = lower(key);
        std::optional<std::string>* slot = nullptr;
        if (name == "authorization") slot = &req->authorization;
        else if (name == "if-match") slot = &req->if_match;
        else if (name == "if-none-match") slot = &req->if_none_match;
        if (!slot) return MHD_YES;
        if (slot->has_value()) req->repeated_header = name;
        else *slot = std::string(value ? value : "");
        return MHD_YES;
    }

    static MHD_Result send(MHD_Connection* connection, const Response& r) {
        MHD_Response* resp = MHD_create_response_from_buffer(r.body.size(), const_cast<char*>(r.body.data()),
                                                             MHD_RESPMEM_MUST_COPY);
        if (!resp) return MHD_NO;
        MHD_add_response_header(resp, "content-type", "application/json");
        MHD_add_response_header(resp, "cache-control", "no-store");
        for (const auto& [k, v] : r.headers) MHD_add_response_header(resp, k.c_str(), v.c_str());
        MHD_Result rc = MHD_queue_response(connection, r.status, resp);
        MHD_destroy_response(resp);
        return rc;
    }

    static MHD_Result on_request(void* cls, MHD_Connection* connection, const char*, const char* method,
                                 const char*, const char* upload_data, std::size_t* upload_size,
                                 void** con_cls) {
        auto* self = static_cast<Impl*>(cls);
        auto* ctx = static_cast<Context*>(*con_cls);
        if (!ctx) return MHD_NO;
        Request& req = ctx->request;
        // libmicrohttpd calls on_request first with the head alone, then with pieces of the body,
        // and last with *upload_size at 0, which is when the handler normally runs.
        if (!ctx->started) {
            ctx->started = true;
            req.method = method ? method : "";
            // "/a?b=1" gives the path "/a" and the query "b=1"; "/a?" has an empty query and "/a"
            // has none.
            auto q = req.target.find('?');
            req.path = req.target.substr(0, q);
            if (q != std::string::npos) req.query = req.target.substr(q + 1);
            MHD_get_connection_values(connection, MHD_HEADER_KIND, &Impl::on_header, &req);
            ctx->cap = self->cap(req.method, req.path);
            const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "content-length");
            if (length) {
                std::size_t n = 0;
                std::string_view lv(length);
                auto [p, ec] = std::from_chars(lv.data(), lv.data() + lv.size(), n);
                bool number = ec == std::errc() && p == lv.data() + lv.size();
                // A declared length over the cap marks the body oversized before any of it
                // arrives; one within the cap sizes the buffer once. A length that does not parse
                // changes nothing here.
                if (number && n > ctx->cap) req.body_too_large = true;
                else if (number) req.body.reserve(n);
                if (number && n > k_discard_limit) {
                    ctx->answered = true;
                    return self->answer(connection, ctx);
                }
            }
            return MHD_YES;
        }
        if (*upload_size > 0) {
            ctx->received += *upload_size;
            // The flag stays set once raised. With a cap of 10 and 8 bytes held, a piece of 4
            // would make 12, so the body is emptied; a following piece of 1 would fit again but is
            // dropped too.
            if (!req.body_too_large && req.body.size() + *upload_size <= ctx->cap)
                req.body.append(upload_data, *upload_size);
            else
                req.body_too_large = true;
            *upload_size = 0;
            if (req.body_too_large) req.body.clear();
            // An oversized body is read and dropped, so the client gets its refusal; one far too
            // large is answered at once and the connection closed.
            if (!req.body_too_large || ctx->answered || ctx->received <= k_discard_limit) return MHD_YES;
            ctx->answered = true;
            return self->answer(connection, ctx);
        }
        // Checked before answered, which is already true for a suspended request; the other order
        // would return without sending its response.
        if (ctx->later) return self->resumed(connection, ctx);
        if (ctx->answered) return MHD_YES;
        ctx->answered = true;
        if (req.body_too_large) req.body.clear();
        return self->answer(connection, ctx);
    }
};

void Later::operator()(Response response) const {
    bool resume = false;
    {
        std::lock_guard lock(state_->mu);
        state_->ready = std::move(response);
        resume = state_->suspended;
    }
    // suspended is set only after the connection was suspended, so the resume has something to
    // wake. Otherwise answer() has yet to look at ready and will find it, or is waiting on cv.
    if (resume) MHD_resume_connection(state_->connection);
    else state_->cv.notify_all();
}

Server::Server() : impl_(std::make_unique<Impl>()) {}
Server::~Server() { stop(); }

std::expected<std::uint16_t, std::string> Server::start(const Listen& listen, unsigned threads, BodyCap cap,
                                                        Handler handler) {
    // Set before the daemon starts, since its threads may use both as soon as they run.
    impl_->cap = std::move(cap);
    impl_->handler = std::move(handler);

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

    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(std::string("cannot open a socket: ") + std::strerror(errno));
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0 || ::listen(fd, 512) != 0) {
        std::string msg = std::strerror(errno);
        ::close(fd);
        return std::unexpected("cannot listen on " + host + ":" + std::to_string(listen.port) + ": " + msg);
    }
    // Asks for the port actually bound, which differs from listen.port when that is 0.
    sockaddr_storage bound{};
    socklen_t bound_len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
    std::uint16_t port = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                                           : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);

    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME |
                     (family == AF_INET6 ? MHD_USE_IPv6 : 0);
    impl_->daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &Impl::on_request, impl_.get(), MHD_OPTION_LISTEN_SOCKET, fd,
        MHD_OPTION_THREAD_POOL_SIZE, static_cast<unsigned>(std::max(1u, threads)), MHD_OPTION_URI_LOG_CALLBACK,
        &Impl::on_uri, impl_.get(), MHD_OPTION_NOTIFY_COMPLETED, &Impl::on_done, impl_.get(),
        MHD_OPTION_CONNECTION_TIMEOUT, 60u, MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<std::size_t>(64 * 1024),
        MHD_OPTION_END);
    if (!impl_->daemon) {
        ::close(fd);
        return std::unexpected("the HTTP server could not start");
    }
    impl_->fd = fd;
    return port;
}

void Server::stop() {
    if (impl_ && impl_->daemon) {
        {
            // A suspended connection must be resumed before the daemon stops; deferred answers
            // come from the store's writer, which outlives this server.
            std::unique_lock lock(impl_->mu);
            // From here answer() suspends nothing more, so the count can only fall. wait_for gives
            // up the mutex while it sleeps, which lets settled() lower the count.
            impl_->stopping = true;
            impl_->idle.wait_for(lock, std::chrono::seconds(30), [&] { return impl_->suspended == 0; });
        }
        MHD_stop_daemon(impl_->daemon);
        impl_->daemon = nullptr;
        ::close(impl_->fd);
        impl_->fd = -1;
    }
}

}  // namespace zv::server::http
