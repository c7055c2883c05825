#include "ui/web.hpp"

#include "ui/assets.hpp"
#include "crypto/sodium.hpp"
#include "util/text.hpp"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace zv::cli::ui::web {

namespace {

// Checked texts of node keys and tokens: the short name, k or t, the version digit, "_".
constexpr std::string_view k_refused_prefixes[] = {"zvk1_", "zvt1_"};
constexpr std::string_view k_query_keys[] = {"all", "name", "view", "with"};

constexpr std::string_view k_csp =
    "default-src 'none'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::optional<std::string> first_header(const Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

std::expected<Req, std::uint16_t> Req::read(Incoming& in) {
    Req req;
    const auto q = in.target.find('?');
    const std::string_view target(in.target);
    const std::string_view raw_path = target.substr(0, q);
    const std::string_view raw_query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);

    req.host = first_header(in.headers, "Host");
    req.origin = first_header(in.headers, "Origin");
    req.cookie = first_header(in.headers, "Cookie");
    const auto ui = first_header(in.headers, "X-ZV-UI");
    req.ui = ui && *ui == "1";
    req.ui_value = ui;
    req.fetch_site = first_header(in.headers, "Sec-Fetch-Site");
    req.fetch_mode = first_header(in.headers, "Sec-Fetch-Mode");
    req.fetch_dest = first_header(in.headers, "Sec-Fetch-Dest");
    req.method = in.method;

    auto refuse = [&](std::uint16_t status) -> std::expected<Req, std::uint16_t> {
        in.body.clear();
        return std::unexpected(status);
    };

    auto path = decode(raw_path, false);
    if (!path) return refuse(400);
    req.path = std::move(*path);

    std::string_view rest = raw_query;
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view piece = rest.substr(0, amp);
        if (!piece.empty()) {
            const auto eq = piece.find('=');
            auto key = decode(piece.substr(0, eq), true);
            auto value = decode(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1), true);
            if (!key || !value) return refuse(400);
            bool allowed = false;
            for (auto k : k_query_keys) allowed = allowed || *key == k;
            if (!allowed) return refuse(400);
            const std::string lowered = lower_ascii(*value);
            for (auto prefix : k_refused_prefixes)
                if (lowered.find(prefix) != std::string::npos) return refuse(400);
            req.query.emplace_back(std::move(*key), std::move(*value));
        }
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }

    if (in.body_failed) return refuse(400);
    if (in.body.size() > k_max_body) return refuse(413);
    req.body = std::move(in.body);
    return req;
}

std::optional<std::string> cookie(const Req& req, std::string_view name) {
    if (!req.cookie) return std::nullopt;
    std::string_view rest(*req.cookie);
    for (;;) {
        const auto semi = rest.find(';');
        std::string_view piece = rest.substr(0, semi);
        while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t' || piece.front() == '\r' ||
                                  piece.front() == '\n'))
            piece.remove_prefix(1);
        while (!piece.empty() &&
               (piece.back() == ' ' || piece.back() == '\t' || piece.back() == '\r' || piece.back() == '\n'))
            piece.remove_suffix(1);
        const auto eq = piece.find('=');
        if (eq != std::string_view::npos && piece.substr(0, eq) == name) return std::string(piece.substr(eq + 1));
        if (semi == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(semi + 1);
    }
}

Resp Resp::text(std::uint16_t status, std::string_view content_type, std::string_view body) {
    Resp r;
    r.status = status;
    r.content_type = content_type;
    r.body = crypto::Secret::from_string(body);
    return r;
}

Resp Resp::json(std::uint16_t status, const json::Value& value) {
    // A message that carries bytes from elsewhere (a server's words) may not be UTF-8: each bad
    // sequence is replaced rather than failing the answer.
    std::string text;
    try {
        text = value.dump(-1, ' ', false, json::Value::error_handler_t::replace);
    } catch (const std::exception&) {
        crypto::fatal("a JSON answer");
    }
    Resp r;
    r.status = status;
    r.content_type = k_json;
    r.body = crypto::Secret::take(text);
    return r;
}

Resp Resp::error(std::uint16_t status, std::string_view code, std::string_view message) {
    json::Value v = json::Value::object();
    v["error"] = std::string(code);
    v["message"] = std::string(message);
    return json(status, v);
}

Resp Resp::redirect(std::string_view location) {
    Resp r = text(303, k_text, {});
    r.extra.emplace_back("Location", std::string(location));
    return r;
}

Resp Resp::cookie(std::string_view name, std::string_view value) && {
    extra.emplace_back("Set-Cookie",
                       std::string(name) + "=" + std::string(value) + "; HttpOnly; SameSite=Strict; Path=/");
    return std::move(*this);
}

Resp Resp::clear_cookie(std::string_view name) && {
    extra.emplace_back("Set-Cookie", std::string(name) + "=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0");
    return std::move(*this);
}

Headers headers(const Resp& resp) {
    Headers h{
        {"Content-Type", std::string(resp.content_type)},
        {"Content-Security-Policy", std::string(k_csp)},
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"X-Frame-Options", "DENY"},
        {"Server", "zv-ui"},
    };
    h.insert(h.end(), resp.extra.begin(), resp.extra.end());
    return h;
}

std::string random_hex(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    crypto::random_bytes(bytes);
    return crypto::to_hex(bytes);
}

std::string random_code() {
    std::uint16_t n = 0;
    do {
        crypto::random_bytes(std::span(reinterpret_cast<std::uint8_t*>(&n), sizeof n));
    } while (n > 59999);
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04u", static_cast<unsigned>(n % 10000));
    return buf;
}

std::optional<std::string> decode(std::string_view text, bool plus_is_blank) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size()) return std::nullopt;
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plus_is_blank) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    if (!text::is_utf8(out)) return std::nullopt;
    return out;
}

std::string encode(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

std::string not_expected(std::string_view fault) {
    return "the request is not what zv ui expects: " + std::string(fault);
}

[[nodiscard]] std::expected<json::Value, std::string> body_json(const Req& req) {
    auto v = json::parse(req.body.str());
    if (!v) return std::unexpected(v.error().message);
    if (!v->is_object()) return std::unexpected(std::string("the body is not a JSON object"));
    return std::move(*v);
}

// ---------------------------------------------------------------------------------------------
// The server: libmicrohttpd without threads of its own, run from the owner thread.

struct Server::State {
    Handler handler;
    MHD_Daemon* daemon = nullptr;
    int listen_fd = -1;

    ~State() {
        if (daemon != nullptr) MHD_stop_daemon(daemon);
    }
};

namespace {

constexpr int k_idle_seconds = 10;
constexpr int k_connections = 512;

// Per request: the target as sent and the body as it arrives.
struct Pending {
    Incoming in;
    bool started = false;
};

void* on_uri(void* /*cls*/, const char* uri, MHD_Connection* /*con*/) {
    auto* p = new Pending;
    p->in.target = uri != nullptr ? uri : "";
    return p;
}

void on_completed(void* /*cls*/, MHD_Connection* /*con*/, void** con_cls, MHD_RequestTerminationCode /*code*/) {
    delete static_cast<Pending*>(*con_cls);
    *con_cls = nullptr;
}

// Paths and arguments are decoded by the UI itself, from the target as sent.
size_t keep_escaped(void* /*cls*/, MHD_Connection* /*con*/, char* s) { return std::strlen(s); }

MHD_Result collect_header(void* cls, MHD_ValueKind /*kind*/, const char* key, const char* value) {
    static_cast<Headers*>(cls)->emplace_back(key != nullptr ? key : "", value != nullptr ? value : "");
    return MHD_YES;
}

void wipe_and_free(void* buffer, std::size_t size) {
    if (buffer == nullptr) return;
    crypto::wipe(buffer, size);
    std::free(buffer);
}

struct Sized {
    void* buf;
    std::size_t size;
};

void free_response(void* cls) {
    auto* s = static_cast<Sized*>(cls);
    wipe_and_free(s->buf, s->size);
    delete s;
}

MHD_Result send(MHD_Connection* con, const Resp& resp) {
    const std::size_t size = resp.body.size();
    void* buf = std::malloc(size == 0 ? 1 : size);
    if (buf == nullptr) return MHD_NO;
    if (size != 0) std::memcpy(buf, resp.body.data(), size);
    auto* sized = new Sized{buf, size};
    MHD_Response* r = MHD_create_response_from_buffer_with_free_callback_cls(size, buf, &free_response, sized);
    if (r == nullptr) {
        free_response(sized);
        return MHD_NO;
    }
    for (const auto& [name, value] : headers(resp))
        if (MHD_add_response_header(r, name.c_str(), value.c_str()) != MHD_YES) crypto::fatal("a valid header");
    const MHD_Result rc = MHD_queue_response(con, resp.status, r);
    MHD_destroy_response(r);
    return rc;
}

MHD_Result on_request(void* cls, MHD_Connection* con, const char* /*url*/, const char* method,
                      const char* /*version*/, const char* upload_data, size_t* upload_data_size, void** con_cls) {
    auto* state = static_cast<Server::State*>(cls);
    auto* p = static_cast<Pending*>(*con_cls);
    if (p == nullptr) return MHD_NO;
    if (!p->started) {
        // The first call carries only the header; answering yes lets the body (and 100-continue) come.
        p->started = true;
        p->in.method = method != nullptr ? method : "";
        MHD_get_connection_values(con, MHD_HEADER_KIND, &collect_header, &p->in.headers);
        return MHD_YES;
    }
    if (*upload_data_size != 0) {
        const std::size_t room = k_max_body + 1 - std::min(p->in.body.size(), k_max_body + 1);
        const std::size_t take = std::min(room, *upload_data_size);
        p->in.body.append(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(upload_data), take));
        // Past the limit the rest is read and dropped; the answer waits for the end of the body.
        *upload_data_size = 0;
        return MHD_YES;
    }
    Resp resp = state->handler(p->in);
    p->in.body.clear();
    return send(con, resp);
}

}  // namespace

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
Server::~Server() = default;

std::expected<Server, std::string> Server::listen_at(Handler handler, std::uint32_t address) {
    auto state = std::make_unique<State>();
    state->handler = std::move(handler);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(address);
#ifdef __linux__
    constexpr unsigned int k_flags = MHD_USE_EPOLL;
#else
    constexpr unsigned int k_flags = MHD_USE_POLL;
#endif
    // Idle connections are closed after a few seconds and many may be open at once, so a burst of
    // connections that never send a request cannot lock the page out for long.
    state->daemon = MHD_start_daemon(
        k_flags, 0, nullptr, nullptr, &on_request, state.get(), MHD_OPTION_SOCK_ADDR, &addr,
        MHD_OPTION_URI_LOG_CALLBACK, &on_uri, nullptr, MHD_OPTION_NOTIFY_COMPLETED, &on_completed, nullptr,
        MHD_OPTION_UNESCAPE_CALLBACK, &keep_escaped, nullptr, MHD_OPTION_CONNECTION_TIMEOUT,
        static_cast<unsigned int>(k_idle_seconds), MHD_OPTION_CONNECTION_LIMIT,
        static_cast<unsigned int>(k_connections), MHD_OPTION_END);
    if (state->daemon == nullptr) return std::unexpected(std::string("the HTTP server did not start"));
    const MHD_DaemonInfo* info = MHD_get_daemon_info(state->daemon, MHD_DAEMON_INFO_LISTEN_FD);
    state->listen_fd = info != nullptr ? info->listen_fd : -1;
    return Server(std::move(state));
}

std::expected<Server, std::string> Server::listen_loopback(Handler handler) {
    // A few draws of 127.x.y.z (neither a network nor a broadcast address), then 127.0.0.1.
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::uint8_t r[3];
        crypto::random_bytes(std::span<std::uint8_t>(r, 3));
        if (r[2] == 0 || r[2] == 255 || (r[0] == 0 && r[1] == 0 && r[2] == 1)) continue;
        const std::uint32_t address = (127u << 24) | (std::uint32_t(r[0]) << 16) | (std::uint32_t(r[1]) << 8) | r[2];
        if (auto server = listen_at(handler, address)) return server;
    }
    return listen_at(std::move(handler), INADDR_LOOPBACK);
}

std::optional<std::string> Server::address() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (state_->listen_fd < 0 || getsockname(state_->listen_fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return std::nullopt;
    if (ss.ss_family != AF_INET) return std::nullopt;
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    char ip[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip) == nullptr) return std::nullopt;
    return std::string(ip) + ":" + std::to_string(ntohs(in->sin_port));
}

std::expected<void, std::string> Server::poll(std::chrono::milliseconds wait) {
    if (MHD_run_wait(state_->daemon, static_cast<std::int32_t>(wait.count())) != MHD_YES)
        return std::unexpected(std::string("the HTTP server stopped running"));
    return {};
}

}  // namespace zv::cli::ui::web

namespace zv::cli::ui::web {

Resp asset(std::string_view name) {
    const auto found = assets::find(name);
    if (!found) return Resp::empty(404);
    Resp r;
    r.status = 200;
    r.content_type = found->content_type;
    r.body = crypto::Secret(found->bytes);
    return r;
}

}  // namespace zv::cli::ui::web
