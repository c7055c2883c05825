#pragma once
// The HTTP layer of the web UI: one request read into the few fields the UI trusts, responses
// with one fixed set of security headers, the loopback server (the HTTP front's loop, polled from
// the owner thread), the embedded assets, random codes, and percent-coding.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/secret.hpp"
#include "http/connection.hpp"
#include "http/request.hpp"
#include "json/reader.hpp"

namespace zv::ui::web {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The largest request body the UI reads.
inline constexpr std::size_t k_max_body = 65536;

inline constexpr std::string_view k_text = "text/plain; charset=utf-8";
inline constexpr std::string_view k_html = "text/html; charset=utf-8";
inline constexpr std::string_view k_json = "application/json";

// One request as the server hands it over: the method, the target as sent, every header field
// in order, and the body read so far (at most one byte over the limit is kept).
struct Incoming {
    std::string method;
    std::string target;
    Headers headers;
    // The authority of a target sent in absolute form: it stands for the Host header.
    std::optional<std::string> authority;
    crypto::Secret body;
    bool body_failed = false;  // the body could not be read to its end
};

// The request the HTTP front read, as the UI takes it; the body moves into the wiping buffer.
Incoming incoming(http::Request& request);
// A request's head alone, before its body is read.
Incoming head_of(const http::Request& request);

struct Req {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> query;
    crypto::Secret body;
    // The first Host, or the authority of an absolute-form target.
    std::optional<std::string> host;
    std::optional<std::string> origin;
    bool ui = false;
    // The X-ZV-UI value as sent: "1" for the link exchange, the session's page key afterwards.
    std::optional<std::string> ui_value;
    // Sec-Fetch-Site as the browser sent it; absent from plain clients and older browsers.
    std::optional<std::string> fetch_site;
    // Sec-Fetch-Mode and Sec-Fetch-Dest: "navigate" and "document" for a page the browser opens.
    std::optional<std::string> fetch_mode;
    std::optional<std::string> fetch_dest;

    // The request, or the status it is refused with (400 or 413): 400 also for more than one
    // Host header. Takes the body.
    [[nodiscard]] static std::expected<Req, std::uint16_t> read(Incoming& in);
};

struct Resp {
    std::uint16_t status = 200;
    std::string_view content_type = k_text;
    crypto::Secret body;
    Headers extra;

    static Resp text(std::uint16_t status, std::string_view content_type, std::string_view body);
    static Resp empty(std::uint16_t status) { return text(status, k_text, {}); }
    // Compact, with object members in ascending order of their names.
    static Resp json(std::uint16_t status, const json::Value& value);
    static Resp error(std::uint16_t status, std::string_view code, std::string_view message);
    static Resp redirect(std::string_view location);
};

// Every header field a response is sent with: the content type, the fixed security headers, then
// the response's own.
Headers headers(const Resp& resp);

// A header field that can go on the wire as it is: a token of a name, a value without control
// characters (a tab aside).
bool valid_header(std::string_view name, std::string_view value);
// The response as the HTTP front sends it; one whose headers are not all valid goes out as an
// empty 500 instead.
http::Response outgoing(const Resp& resp);

// An asset served under "/assets/", or 404 with an empty body.
Resp asset(std::string_view name);

// `n` random bytes as 2n lowercase hexadecimal digits.
std::string random_hex(std::size_t n);
// Four decimal digits, each code equally likely.
std::string random_code();

// Percent-decoding; with `plus_is_blank` a "+" reads as a blank. Fails on a bad escape or bytes
// that are not UTF-8.
std::optional<std::string> decode(std::string_view text, bool plus_is_blank);
// Percent-encoding of everything but ASCII letters, digits and "-._~".
std::string encode(std::string_view text);

// Reads the body as one JSON object; the refusal names what is wrong.
[[nodiscard]] std::expected<json::Value, std::string> body_json(const Req& req);
// "the request is not what zv ui expects: {}".
std::string not_expected(std::string_view fault);

// The HTTP server on 127.0.0.1, run from the owner thread between its other work.
class Server {
public:
    using Handler = std::function<Resp(Incoming&)>;
    // Judges a request from its head, before its body is read: a response refuses it, and the
    // connection ends after it without waiting for the body.
    using Judge = std::function<std::optional<Resp>(Incoming&)>;

    // Listens on a loopback address of its own, 127.x.y.z drawn at random, with a port the system
    // picks; 127.0.0.1 when no such address can be bound (systems that configure only that one).
    [[nodiscard]] static std::expected<Server, std::string> listen_loopback(Handler handler, Judge judge = {});
    // Listens on exactly this IPv4 loopback address.
    [[nodiscard]] static std::expected<Server, std::string> listen_at(Handler handler, std::uint32_t address,
                                                                      Judge judge = {});
    Server(Server&&) noexcept;
    Server& operator=(Server&&) noexcept;
    ~Server();

    // The bound IPv4 address, a colon and the port, or none when the socket has no IPv4 address.
    std::optional<std::string> address() const;
    // Waits at most `wait` for network work and serves every request that became complete, each
    // through the handler. Fails when the listener can no longer run.
    [[nodiscard]] std::expected<void, std::string> poll(std::chrono::milliseconds wait);

    struct State;

private:
    explicit Server(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace zv::ui::web
