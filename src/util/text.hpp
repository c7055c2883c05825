#pragma once
// Small text helpers: a UTF-8 check and filling message patterns.
#include <initializer_list>
#include <string>
#include <string_view>

namespace zv::text {

bool is_utf8(std::string_view text);

// What a file that is read as text says when it is not: one wording for every such file.
inline constexpr std::string_view k_file_not_utf8 = "the file is not UTF-8 text";

// The pattern with each "{}" replaced by the next argument, in order; surplus "{}" stay as they are.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args);

}  // namespace zv::text
