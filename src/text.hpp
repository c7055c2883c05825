#pragma once
// UTF-8 checks, and texts shown inside messages as a quoted string: between double quotes, with
// backslash escapes for quotes, backslashes, control characters, combining marks and other
// invisible characters.
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace zv::text {

// "a\tb" for a, a tab and b. Bytes that are not UTF-8 are written as \x followed by two hex digits.
std::string quoted(std::string_view text);

// Decodes the UTF-8 scalar at `i` and moves past it; nothing (and `i` unchanged) when the bytes
// there are not UTF-8 (overlong forms and surrogates included).
std::optional<char32_t> next_scalar(std::string_view text, std::size_t& i);
bool is_utf8(std::string_view text);

// The pattern with each "{}" replaced by the next argument, in order; surplus "{}" stay as they are.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args);

}  // namespace zv::text
