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

// The normal form (trailing slashes removed), or one of the three messages above.
[[nodiscard]] std::expected<std::string, std::string> validate_server_url(std::string_view text);

}  // namespace zv::proto::url
