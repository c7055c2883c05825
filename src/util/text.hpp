#pragma once
// Small text helpers: a UTF-8 check, filling message patterns and reading decimal numbers.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace zv::util::text {

bool is_utf8(std::string_view text);

// What a file that is read as text says when it is not: one wording for every such file.
inline constexpr std::string_view k_file_not_utf8 = "the file is not UTF-8 text";

// The pattern with each "{}" replaced by the next argument, in order; surplus "{}" stay as they are.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args);

// Decimal digits with an optional leading "+", 0 to 2^64-1; nothing else.
std::optional<std::uint64_t> parse_u64(std::string_view text);

}  // namespace zv::util::text
