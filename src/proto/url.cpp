/*
 * Checks a server address and returns it without trailing slashes, or the kind of fault, which
 * message turns into text. The scheme is judged first, then the host for plain HTTP, and last the
 * characters of everything after the scheme.
 */
#include "proto/url.hpp"

#include "proto/codec.hpp"

namespace zv::proto::url {

namespace {

// White space is listed by code point, beyond ASCII too, so U+3000 is refused like a plain space.
bool forbidden(char32_t cp) {
    const bool white = (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
                       (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
                       cp == 0x205F || cp == 0x3000;
    const bool control = cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
    return white || control || cp == U'"' || cp == U'#' || cp == U'?' || cp == U'@';
}

}  // namespace

std::string_view message(UrlFault fault) noexcept {
    switch (fault) {
    case UrlFault::MustBeHttps:
        return k_must_be_https;
    case UrlFault::LoopbackOnly:
        return k_loopback_only;
    case UrlFault::PlainForm:
        return k_plain_form;
    }
    // Reached only by a value outside the three enumerators.
    return k_plain_form;
}

std::expected<std::string, UrlFault> validate_server_url(std::string_view text) {
    std::string_view normal = text;
    while (normal.ends_with('/')) normal.remove_suffix(1);

    std::string_view rest;
    if (normal.starts_with("https://")) {
        rest = normal.substr(8);
    } else if (normal.starts_with("http://")) {
        rest = normal.substr(7);
        std::string_view host;
        if (rest.starts_with('[')) {
            const auto close = rest.find(']');
            host = rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
        } else {
            // The host ends at the first colon or slash: "localhost:8080/x" is compared as
            // "localhost".
            host = rest.substr(0, rest.find_first_of("/:"));
        }
        if (host != "localhost" && host != "127.0.0.1" && host != "::1")
            return std::unexpected(UrlFault::LoopbackOnly);
    } else {
        return std::unexpected(UrlFault::MustBeHttps);
    }

    if (rest.empty()) return std::unexpected(UrlFault::PlainForm);
    // Steps by whole characters, since forbidden judges code points, not bytes.
    for (std::size_t i = 0; i < rest.size();) {
        char32_t cp = 0;
        const std::size_t len = codec::utf8_at(rest, i, cp);
        // An address is text: bytes that are not UTF-8 cannot name a host or a path.
        if (len == 0 || forbidden(cp)) return std::unexpected(UrlFault::PlainForm);
        i += len;
    }
    return std::string(normal);
}

}  // namespace zv::proto::url
