#pragma once
// Times written for people, lifetimes typed by them and the padding of table columns.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "proto/time.hpp"
#include "util/error_chain.hpp"

namespace zv::cli::display {

using proto::time::fmt_time;

// The text with blanks added on the right up to `width` characters.
std::string pad_right(std::string text, std::size_t width);

// A lifetime such as 30d, 12h, 45m, 90s or 90 (seconds), in seconds.
[[nodiscard]] std::expected<std::uint64_t, util::ErrorChain> parse_ttl(std::string_view text);
// The same for a token's --ttl, where zero is refused: the server would take it for none given.
[[nodiscard]] std::expected<std::uint64_t, util::ErrorChain> parse_token_ttl(std::string_view text);

}  // namespace zv::cli::display
