/*
 * Takes HTTP requests from the browser, checks them and turns the handlers' answers into responses
 * with a fixed set of protective headers. The front first shows the head of a request to the admit
 * hook, which can refuse it by its length or through the judge; an admitted request becomes an
 * Incoming and goes to the handler. Req::read is the strict parser for an Incoming and takes the
 * body out of it. Answers leave through outgoing(), whether they come from a handler, the judge or
 * a fault. The callbacks share a State on the heap, so a Server can be moved while it runs, and
 * its owner has to keep calling poll().
 */
#include "ui/web.hpp"

#include "ui/assets.hpp"
#include "crypto/sodium.hpp"
#include "http/loop.hpp"
#include "util/text.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>

namespace zv::ui::web {

namespace {

// Checked texts of node keys and tokens: the short name, k or t, the version digit, "_".
constexpr std::string_view k_refused_prefixes[] = {"zvk1_", "zvt1_"};
// The complete list of query keys. Req::read answers 400 to any other, so a page that needs a new
// key has to add it here first.
constexpr std::string_view k_query_keys[] = {"all", "name", "view", "with"};

// Neither scripts nor styles may be inline, which is why the pages pass their data to the script
// in data attributes. connect-src has to allow the page's own origin for the API calls.
constexpr std::string_view k_csp =
    "default-src 'none'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

// Folds just the letters A to Z, which is enough for header names and does not depend on the
// locale.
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

// Returns the first match and ignores later ones. A header that is present but empty gives an
// empty string, which is not the same as nullopt.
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

namespace {

// The front gives the first Host, or the authority of an absolute-form target, in `host`: when it
// is not the first Host header, it is the authority.
std::optional<std::string> authority_of(const http::Request& request) {
    // With host "b:1" and a Host header "a:1" the result is "b:1". It is also set when there is a
    // host but no Host header, since a value compares unequal to nullopt.
    if (request.host && request.host != first_header(request.fields, "Host")) return request.host;
    return std::nullopt;
}

}  // namespace

Incoming incoming(http::Request& request) {
    Incoming in;
    // Has to come before the moves below, because it still reads the Host header from
    // request.fields.
    in.authority = authority_of(request);
    in.method = std::move(request.method);
    in.target = std::move(request.target);
    in.headers = std::move(request.fields);
    in.body = crypto::Secret::take(request.body);
    return in;
}

// Copies where incoming() moves, because the front still needs the request after the admit hook
// has looked at it. The body is left empty, so a judge can decide on the head alone.
Incoming head_of(const http::Request& request) {
    Incoming in;
    in.authority = authority_of(request);
    in.method = request.method;
    in.target = request.target;
    in.headers = request.fields;
    return in;
}

// Turns an Incoming into a checked Req or the HTTP status to refuse it with. The views below point
// into in.target, so that string has to stay unchanged until parsing is done. On success the body
// has moved into the Req.
std::expected<Req, std::uint16_t> Req::read(Incoming& in) {
    Req req;
    const auto q = in.target.find('?');
    const std::string_view target(in.target);
    const std::string_view raw_path = target.substr(0, q);
    const std::string_view raw_query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);

    // The authority from the request target takes precedence over the Host header, so later checks
    // see the host the request was really addressed to.
    req.host = in.authority ? in.authority : first_header(in.headers, "Host");
    req.origin = first_header(in.headers, "Origin");
    const auto ui = first_header(in.headers, "X-ZV-UI");
    // Only the exact value "1" sets the flag. The header as sent is kept beside it, so a caller
    // can tell a missing header from a wrong one.
    req.ui = ui && *ui == "1";
    req.ui_value = ui;
    req.fetch_site = first_header(in.headers, "Sec-Fetch-Site");
    req.fetch_mode = first_header(in.headers, "Sec-Fetch-Mode");
    req.fetch_dest = first_header(in.headers, "Sec-Fetch-Dest");
    req.method = in.method;

    // Refusals go through here so that the body is cleared before the status is returned.
    auto refuse = [&](std::uint16_t status) -> std::expected<Req, std::uint16_t> {
        in.body.clear();
        return std::unexpected(status);
    };

    // Two Host headers leave the request's host in doubt.
    std::size_t hosts = 0;
    // Counted separately because first_header would quietly take the first of two. A request with
    // no Host at all passes this check.
    for (const auto& [k, v] : in.headers) hosts += iequals(k, "Host") ? 1 : 0;
    if (hosts > 1) return refuse(400);

    // The path was cut at "?" before decoding, so an encoded "%3F" stays part of it. A "+" in a
    // path is an ordinary character.
    auto path = decode(raw_path, false);
    if (!path) return refuse(400);
    // A path's bytes can come back in a Location header; no route has a name with a control
    // character in it.
    for (const char c : *path)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return refuse(400);
    req.path = std::move(*path);

    std::string_view rest = raw_query;
    // The query is split while still encoded, so an escaped "&" does not end a value.
    // "all=1&&name=A%26B" gives all = "1" and name = "A&B", and the empty piece between is
    // skipped.
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view piece = rest.substr(0, amp);
        if (!piece.empty()) {
            // Only the first "=" separates, so "name=a=b" has the value "a=b". A key without "="
            // gets an empty value.
            const auto eq = piece.find('=');
            auto key = decode(piece.substr(0, eq), true);
            auto value = decode(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1), true);
            if (!key || !value) return refuse(400);
            bool allowed = false;
            for (auto k : k_query_keys) allowed = allowed || *key == k;
            if (!allowed) return refuse(400);
            // A key or token must not travel in an address. The search runs on the decoded,
            // lowercased text and at any position, so "ZVT1%5F" is found too; the value that is
            // stored keeps its own case.
            const std::string lowered = lower_ascii(*value);
            for (auto prefix : k_refused_prefixes)
                if (lowered.find(prefix) != std::string::npos) return refuse(400);
            req.query.emplace_back(std::move(*key), std::move(*value));
        }
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }

    if (in.body_failed) return refuse(400);
    // A body of exactly k_max_body bytes is accepted. The check is repeated here because the admit
    // hook sees just the announced length.
    if (in.body.size() > k_max_body) return refuse(413);
    req.body = std::move(in.body);
    return req;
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
    // With the replace handler invalid UTF-8 no longer throws, so an exception here has another
    // cause, such as failed allocation, and is treated as fatal.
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

// Status 303 makes the browser fetch the new location with GET, even after a POST.
Resp Resp::redirect(std::string_view location) {
    Resp r = text(303, k_text, {});
    r.extra.emplace_back("Location", std::string(location));
    return r;
}

Headers headers(const Resp& resp) {
    Headers h{
        {"Content-Type", std::string(resp.content_type)},
        {"Content-Security-Policy", std::string(k_csp)},
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"X-Frame-Options", "DENY"},
        // A page that opened this window keeps no handle on it.
        {"Cross-Origin-Opener-Policy", "same-origin"},
        {"Server", "zv-ui"},
    };
    // Extra headers are appended and do not replace the fixed ones, so a repeated name would be
    // sent twice.
    h.insert(h.end(), resp.extra.begin(), resp.extra.end());
    return h;
}

// n counts bytes, not digits: 16 gives a string of 32 characters.
std::string random_hex(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    crypto::random_bytes(bytes);
    return crypto::to_hex(bytes);
}

std::string random_code() {
    std::uint16_t n = 0;
    // Draws above 59999 are thrown away so that the codes are equally likely: 60000 is six times
    // 10000. Taking the remainder of the full 16-bit range would favour 0000 to 5535. The padding
    // below keeps leading zeros, so 7 becomes "0007".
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
            // Two characters must follow the "%". In "a%4" the sign is at 1 and the size is 3, so
            // 1 + 2 >= 3 refuses it; "%41" passes and gives "A".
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
    // Checked on the whole result, since one character may arrive as several escapes, as in
    // "%C3%A9".
    if (!util::text::is_utf8(out)) return std::nullopt;
    return out;
}

// Works byte by byte and writes a blank as "%20", not "+", so decode() restores the text with
// either setting of plus_is_blank.
std::string encode(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        // The byte has to be unsigned before the shift, or a negative char would index outside the
        // digits.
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
// The server: the HTTP front's loop, run from the owner thread, one request at a time.

struct Server::State {
    Handler handler;
    // May be empty; the admit hook then checks just the length.
    Judge judge;
    // Declared last so that it is destroyed first, while the handler and judge used by its
    // callbacks still exist.
    http::Polled front;
};

namespace {

// The UI's connections: a page, its assets and API calls, from one browser on this machine.
constexpr unsigned k_connections = 512;
constexpr auto k_idle = std::chrono::seconds(10);
constexpr auto k_head = std::chrono::seconds(10);

}  // namespace

// A line break in a name or value would start a new header. Values may contain tabs; names may
// contain neither blanks nor colons. Bytes above 0x7F pass in both.
bool valid_header(std::string_view name, std::string_view value) {
    if (name.empty()) return false;
    for (const char c : name)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || c == ':') return false;
    for (const char c : value)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

// Reads the body without taking it from the Resp. The call to itself on a bad header ends because
// the empty 500 has to pass the same check with its own headers.
http::Response outgoing(const Resp& resp) {
    http::Response out;
    out.status = resp.status;
    out.body.assign(reinterpret_cast<const char*>(resp.body.data()), resp.body.size());
    out.headers = headers(resp);
    // A header that would split the response is never sent, and never ends the process: the
    // answer becomes an empty 500.
    for (const auto& [name, value] : out.headers)
        if (!valid_header(name, value)) return outgoing(Resp::empty(500));
    return out;
}

namespace {

// The message of the fault is dropped and the client gets just a status. A fault outside the
// listed ones counts as a bad request.
http::Response refusal(http::Fault fault, const std::string& /*message*/) {
    switch (fault) {
    case http::Fault::Malformed: return outgoing(Resp::empty(400));
    case http::Fault::HeadTooLarge: return outgoing(Resp::empty(431));
    case http::Fault::Timeout: return outgoing(Resp::empty(408));
    case http::Fault::AddressFull: return outgoing(Resp::empty(429));
    case http::Fault::Busy:
    case http::Fault::Full: return outgoing(Resp::empty(503));
    }
    return outgoing(Resp::empty(400));
}

// The admit hook keeps the raw state pointer, so the State has to outlive the front.
http::Front ui_front(Server::State* state) {
    http::Front front;
    front.settings.max_connections = k_connections;
    // Every client is on this machine, from one address: only the cap in all applies, and
    // shedding makes room under it.
    front.settings.max_per_address = std::numeric_limits<unsigned>::max();
    front.settings.idle_timeout = k_idle;
    front.settings.header_timeout = k_head;
    // Gives room for a body at the limit on every connection at once. The first factor is made 64
    // bits wide so that the product is not computed in a narrower type.
    front.settings.body_memory = std::uint64_t{k_connections} * (k_max_body + 1);
    // The gate answers a missing or foreign Host itself.
    front.rules.one_host = false;
    // A body past the limit, and a request the head already refuses, are answered before any
    // body is read; such a body is never waited for, since no page of this UI sends one.
    front.admit = [state](const http::Request& r, std::uint64_t length) -> std::optional<http::Response> {
        // The announced length is tested before the judge, so an oversized request gets 413 even
        // if the judge would also refuse it.
        if (length > k_max_body) return outgoing(Resp::empty(413));
        if (!state->judge) return std::nullopt;
        Incoming head = head_of(r);
        if (auto no = state->judge(head)) return outgoing(*no);
        return std::nullopt;
    };
    front.settings.discard_limit = 0;
    front.fault = &refusal;
    front.wipe = true;
    return front;
}

}  // namespace

// The moves and the destructor are defaulted in this file because unique_ptr can delete a State
// only where that type is complete.
Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
Server::~Server() = default;

// Expects the address in host byte order and asks for port 0, so the system picks a free port.
// address() tells which one it was.
std::expected<Server, std::string> Server::listen_at(Handler handler, std::uint32_t address, Judge judge) {
    auto state = std::make_unique<State>();
    state->handler = std::move(handler);
    state->judge = std::move(judge);
    in_addr a{};
    a.s_addr = htonl(address);
    char ip[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &a, ip, sizeof ip) == nullptr) return std::unexpected(std::string("the HTTP server did not start"));
    // Moving the unique_ptr into the Server below does not move the State itself, so this pointer
    // stays valid in the callbacks.
    State* raw = state.get();
    auto started = state->front.start({ip, 0}, ui_front(raw), [raw](http::Request& r) {
        Incoming in = incoming(r);
        // No request ends the process: whatever a route throws is an empty 500 for that request.
        Resp resp;
        try {
            resp = raw->handler(in);
        } catch (const std::exception&) {
            resp = Resp::empty(500);
        }
        // Runs after a handler that returned and after one whose exception was caught. If
        // Req::read has already taken the body, there is nothing left to clear.
        in.body.clear();
        return outgoing(resp);
    });
    if (!started) return std::unexpected(started.error().message());
    return Server(std::move(state));
}

std::expected<Server, std::string> Server::listen_loopback(Handler handler, Judge judge) {
    // A few draws of 127.x.y.z (neither a network nor a broadcast address), then 127.0.0.1.
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::uint8_t r[3];
        crypto::random_bytes(std::span<std::uint8_t>(r, 3));
        if (r[2] == 0 || r[2] == 255 || (r[0] == 0 && r[1] == 0 && r[2] == 1)) continue;
        // The bytes are packed in host order, as listen_at expects: 10, 20 and 30 become
        // 127.10.20.30.
        const std::uint32_t address = (127u << 24) | (std::uint32_t(r[0]) << 16) | (std::uint32_t(r[1]) << 8) | r[2];
        if (auto server = listen_at(handler, address, judge)) return server;
    }
    return listen_at(std::move(handler), INADDR_LOOPBACK, std::move(judge));
}

std::optional<std::string> Server::address() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const int fd = state_->front.listener();
    if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return std::nullopt;
    if (ss.ss_family != AF_INET) return std::nullopt;
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    char ip[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip) == nullptr) return std::nullopt;
    return std::string(ip) + ":" + std::to_string(ntohs(in->sin_port));
}

// wait is handed to the front unchanged. An error here comes from the front; a handler's exception
// has already become an empty 500.
std::expected<void, std::string> Server::poll(std::chrono::milliseconds wait) {
    auto polled = state_->front.poll(wait);
    if (!polled) return std::unexpected(polled.error().message());
    return {};
}

}  // namespace zv::ui::web

namespace zv::ui::web {

// A name that is not in the table is an empty 404. The bytes are put in a Secret because that is
// the body type of a Resp, not because assets are confidential.
Resp asset(std::string_view name) {
    const auto found = assets::find(name);
    if (!found) return Resp::empty(404);
    Resp r;
    r.status = 200;
    r.content_type = found->content_type;
    r.body = crypto::Secret(found->bytes);
    return r;
}

}  // namespace zv::ui::web
