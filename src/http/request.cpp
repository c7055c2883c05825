#include "http/request.hpp"

#include <algorithm>
#include <charconv>

namespace zv::http {

namespace {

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

std::unexpected<Refusal> bad(std::string message) { return std::unexpected(Refusal{Fault::Malformed, std::move(message)}); }

// An absolute-form target ("http://host/path?query", as a proxy may send it) is taken as its
// origin form, and its authority stands in for the Host header.
struct Target {
    std::string origin;
    std::optional<std::string> authority;
};

std::expected<Target, Refusal> read_target(std::string_view target) {
    if (target.empty() || !std::all_of(target.begin(), target.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f; }))
        return bad("the request target is not an absolute path");
    if (target.front() == '/') return Target{std::string(target), std::nullopt};
    std::string scheme = lower(target.substr(0, std::min<std::size_t>(target.size(), 8)));
    std::size_t skip = scheme.starts_with("http://") ? 7 : scheme.starts_with("https://") ? 8 : 0;
    if (skip == 0) return bad("the request target is not an absolute path");
    std::string_view rest = target.substr(skip);
    auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (authority.empty() || authority.find('@') != std::string_view::npos)
        return bad("the authority of an absolute request target is not a host");
    std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    if (!tail.empty() && tail.front() == '#') return bad("the request target is not an absolute path");
    std::string origin = tail.empty() || tail.front() != '/' ? "/" + std::string(tail) : std::string(tail);
    return Target{std::move(origin), std::string(authority)};
}

}  // namespace

std::expected<Head, Refusal> parse_head(std::string_view text, const Rules& rules) {
    Head out;
    Request& req = out.request;
    Framing& framing = out.framing;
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
        return std::unexpected(
            Refusal{Fault::HeadTooLarge, "the request target is longer than " + std::to_string(k_max_target) + " bytes"});
    auto read = read_target(target);
    if (!read) return std::unexpected(std::move(read.error()));
    if (version == "HTTP/1.0") framing.close = true;
    else if (version != "HTTP/1.1") return bad("only HTTP/1.1 is spoken here");
    req.method = std::string(method);
    req.target = std::move(read->origin);
    auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);

    std::size_t count = 0, lengths = 0, hosts = 0;
    bool chunked = false;
    while (!rest.empty()) {
        eol = rest.find("\r\n");
        line = rest.substr(0, eol);
        rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 2);
        if (++count > k_max_headers)
            return std::unexpected(
                Refusal{Fault::HeadTooLarge, "the request has more than " + std::to_string(k_max_headers) + " headers"});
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
        req.fields.emplace_back(std::string(raw_name), std::string(value));

        if (name == "content-length") {
            if (++lengths > 1) return bad("the request has more than one content-length");
            std::uint64_t n = 0;
            auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (value.empty() || value.size() > 19 || ec != std::errc() || p != value.data() + value.size())
                return bad("the content-length is not a number");
            framing.length = n;
        } else if (name == "transfer-encoding") {
            chunked = true;
        } else if (name == "connection") {
            if (lower(value).find("close") != std::string::npos) framing.close = true;
        } else if (name == "expect") {
            if (lower(value) != "100-continue") return bad("the only expectation met here is 100-continue");
            framing.expect_continue = true;
        } else if (name == "host") {
            if (++hosts == 1 && !req.host) req.host = std::string(value);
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
    // HTTP/1.0 has no Host of its own; only an HTTP/1.1 request must carry one.
    if (rules.one_host && hosts > 1) return bad("the request has more than one host header");
    if (rules.one_host && hosts == 0 && version != "HTTP/1.0") return bad("the request has no host header");
    // The authority of an absolute-form target is the host the request is for.
    if (read->authority) req.host = std::move(read->authority);
    return out;
}

}  // namespace zv::http
