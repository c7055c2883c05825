#pragma once
// The request parser of the HTTP/1.1 front: the bytes of one request head in, the request (and
// how its body is framed) or the refusal out. Pure: no socket, no clock, no state between calls.
// It is strict about framing (one Content-Length, no chunked bodies, no whitespace before a
// header colon) so that a proxy in front never sees one request where the server sees two.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::http {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;
    std::string target;  // path and query as received, undecoded (origin form)
    std::string path;    // target before the first '?'
    std::optional<std::string> query;
    std::optional<std::string> host;  // the first Host, or the authority of an absolute-form target
    std::optional<std::string> authorization;
    std::optional<std::string> if_match;
    std::optional<std::string> if_none_match;
    Fields fields;  // every header field in order, names as sent
    std::string body;
    bool body_too_large = false;
    // A header the API reads was sent more than once.
    std::optional<std::string> repeated_header;
    std::string peer;  // the client's address, without its port
    // Who signed it, as its server names them once it has judged the head; bodies in flight are
    // shared out by it as by the peer. Empty: the peer alone.
    std::string credential;
    // That credential signed from the peer's address lately: its body may draw on the memory
    // kept from senders not known there.
    bool known_sender = false;
};

// Refusals the HTTP layer makes on its own; each server turns them into its own reply.
enum class Fault {
    Malformed,      // framing or syntax the server does not take: 400
    HeadTooLarge,   // request line or headers too long: 431
    Timeout,        // a head or body too slow: 408
    Busy,           // the memory for bodies in flight is taken: 503
    AddressFull,    // this address holds as many connections as it may: 429
    Full,           // the server holds as many connections as it may: 503
};

struct Refusal {
    Fault fault;
    std::string message;
};

// How the body that follows a head is framed, and what the connection does after it.
struct Framing {
    std::uint64_t length = 0;
    bool close = false;
    bool expect_continue = false;
};

struct Head {
    Request request;
    Framing framing;
};

struct Rules {
    // Refuse a request with more than one Host, or an HTTP/1.1 request with none (a server behind
    // a proxy); the web UI answers a missing or foreign Host itself.
    bool one_host = true;
};

inline constexpr std::size_t k_max_target = 8192;
inline constexpr std::size_t k_max_headers = 100;

// Parses a request head, without its final empty line.
[[nodiscard]] std::expected<Head, Refusal> parse_head(std::string_view text, const Rules& rules = {});

}  // namespace zv::http
