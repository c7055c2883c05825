#include "util/text.hpp"
#include "util/os_error.hpp"

#include <limits>

#include "proto/codec.hpp"

namespace zv::util::text {

bool is_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp = 0;
        const std::size_t len = proto::codec::utf8_at(text, i, cp);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args) {
    std::string out;
    auto arg = args.begin();
    std::size_t i = 0;
    while (i < pattern.size()) {
        if (arg != args.end() && pattern.compare(i, 2, "{}") == 0) {
            out += *arg++;
            i += 2;
        } else {
            out += pattern[i++];
        }
    }
    return out;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (n > (max - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

std::string os_error(std::error_code error) {
    std::string text = error.message();
    // Only a capital that starts a word of lower-case letters: "EOF", say, stays.
    if (text.size() >= 2 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z')
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

}  // namespace zv::util::text
