#pragma once
// The one rule every storage-server address passes: HTTPS, plain HTTP only to loopback, and a
// bare base URL without credentials, query or fragment.
#include <expected>
#include <string>
#include <string_view>

namespace zv::proto::url {

inline constexpr std::string_view k_must_be_https = "the server URL must start with https://";
inline constexpr std::string_view k_loopback_only =
    "the server URL must use https:// (plain http:// is allowed only for loopback)";
inline constexpr std::string_view k_plain_form = "the server URL must be a plain https://host[:port][/path]";

enum class UrlFault { MustBeHttps, LoopbackOnly, PlainForm };

// One of the three messages above.
std::string_view message(UrlFault fault) noexcept;

// The normal form (trailing slashes removed).
[[nodiscard]] std::expected<std::string, UrlFault> validate_server_url(std::string_view text);

}  // namespace zv::proto::url
