/*
 * Pads table columns and turns a lifetime typed by a user into seconds. parse_ttl trims the text,
 * splits off a trailing unit letter, has read_u64 read the digits and multiplies by the unit.
 * parse_token_ttl runs the same steps and then refuses zero. No state is kept between calls.
 */
#include "cli/display.hpp"

#include <limits>

#include "proto/path.hpp"
#include "proto/codec.hpp"
#include "util/text.hpp"

namespace zv::cli::display {

namespace {

constexpr std::string_view k_not_a_duration = "{} is not a duration like 30d, 12h, 45m or 90s";
constexpr std::string_view k_too_long = "that duration is too long";
constexpr std::string_view k_empty_number = "cannot parse integer from empty string";
constexpr std::string_view k_bad_digit = "invalid digit found in string";
constexpr std::string_view k_too_large = "number too large to fit in target type";

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Unsigned decimal with one optional leading "+"; the error is the number error's message.
[[nodiscard]] std::expected<std::uint64_t, std::string_view> read_u64(std::string_view digits) {
    if (digits.empty()) return std::unexpected(k_empty_number);
    if (digits.front() == '+') {
        digits.remove_prefix(1);
        if (digits.empty()) return std::unexpected(k_bad_digit);
    }
    std::uint64_t value = 0;
    bool overflow = false;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::unexpected(k_bad_digit);
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // The limit is tested before multiplying, as the product itself would wrap. For a last
        // digit 5 the largest value allowed is 1844674407370955161, which gives exactly the 64-bit
        // maximum; for 6 the bound drops to 1844674407370955160 and the same value overflows.
        if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
        else value = value * 10 + d;
    }
    // A bad digit anywhere wins over the size, so the whole text is checked first.
    if (overflow) return std::unexpected(k_too_large);
    return value;
}

}  // namespace

std::string pad_right(std::string text, std::size_t width) {
    // Width counts bytes. The test also keeps the unsigned subtraction from wrapping when the text
    // is longer, which then comes back uncut.
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

constexpr std::string_view k_zero_lifetime =
    "--ttl {} gives the token no lifetime; ask for at least 1s, or leave --ttl out for the default";

[[nodiscard]] std::expected<std::uint64_t, util::ErrorChain> parse_ttl(std::string_view text) {
    text = proto::codec::trim_white_space(text);
    const std::string refusal = util::text::fill(k_not_a_duration, {proto::path::quote(text)});

    char unit = 's';
    std::string_view number = text;
    // "12h" gives unit h and number "12"; "90" has no letter and stays in seconds. A lone "h"
    // leaves an empty number, which read_u64 refuses.
    if (!text.empty() && is_ascii_letter(text.back())) {
        unit = text.back();
        number.remove_suffix(1);
    }
    const auto n = read_u64(number);
    if (!n) return std::unexpected(util::ErrorChain(std::string(n.error())).context(refusal));

    std::uint64_t factor = 0;
    switch (unit) {
        case 'd': factor = 86'400; break;
        case 'h': factor = 3'600; break;
        case 'm': factor = 60; break;
        case 's': factor = 1; break;
        default: return std::unexpected(util::ErrorChain(refusal));
    }
    // Dividing keeps the check itself from overflowing: with d, 213503982334601 passes and one
    // more is refused.
    if (*n > std::numeric_limits<std::uint64_t>::max() / factor) return std::unexpected(util::ErrorChain(std::string(k_too_long)));
    return *n * factor;
}

[[nodiscard]] std::expected<std::uint64_t, util::ErrorChain> parse_token_ttl(std::string_view text) {
    auto seconds = parse_ttl(text);
    // The server reads a zero lifetime as none given and applies its default.
    if (seconds && *seconds == 0)
        return std::unexpected(util::ErrorChain(
            util::text::fill(k_zero_lifetime, {proto::path::quote(proto::codec::trim_white_space(text))})));
    return seconds;
}

}  // namespace zv::cli::display
