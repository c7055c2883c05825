/*
 * Decodes UTF-8 strictly and uses that decoder to turn arbitrary bytes into quoted text for
 * messages. The decoder moves a caller-held offset on success and leaves it alone on failure, and
 * both loops over a text rest on that. Placeholder filling stands apart and works on plain bytes.
 */
#include "text.hpp"

#include <cstdint>
#include <optional>

namespace zv::text {

// The caller must ensure i < s.size(), as the first byte is read unchecked. Lead bytes C0, C1 and
// F5 upward fall through to the refusal, since they could begin only overlong or too large values.
std::optional<char32_t> next_scalar(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (b0 < 0x80) {
        ++i;
        return b0;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, cp = b0 & 0x07;
    } else {
        return std::nullopt;
    }
    if (i + len > s.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<std::uint8_t>(s[i + k]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return std::nullopt;
    i += len;
    return cp;
}

bool is_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size())
        if (!next_scalar(text, i)) return false;
    return true;
}

namespace {

std::string hex(char32_t c) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    // The loop runs at least once, so zero gives "0" rather than an empty text.
    do {
        out.insert(out.begin(), digits[c & 15]);
        c >>= 4;
    } while (c != 0);
    return out;
}

// Characters that would be invisible or would merge with the quote: controls, combining marks,
// format characters, separators other than the blank, private use and non-characters.
bool needs_escape(char32_t c) {
    struct Range { char32_t lo, hi; };
    static constexpr Range ranges[] = {
        {0x00, 0x1F},     {0x7F, 0x9F},     {0xAD, 0xAD},     {0x300, 0x36F},   {0x483, 0x489},
        {0x591, 0x5BD},   {0x610, 0x61A},   {0x61C, 0x61C},   {0x64B, 0x65F},   {0x1AB0, 0x1AFF},
        {0x1DC0, 0x1DFF}, {0x180E, 0x180E}, {0x2000, 0x200F}, {0x2028, 0x202F}, {0x205F, 0x206F},
        {0x20D0, 0x20FF}, {0x3000, 0x3000}, {0xD800, 0xF8FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F},
        {0xFEFF, 0xFEFF}, {0xFFF0, 0xFFFB}, {0xFFFE, 0xFFFF}, {0xE0000, 0xE0FFF},
        {0xF0000, 0x10FFFF},
    };
    for (const auto& r : ranges)
        if (c >= r.lo && c <= r.hi) return true;
    // Catches the last two code points of every plane, such as U+1FFFE and U+1FFFF, which are
    // non-characters.
    return (c & 0xFFFE) == 0xFFFE;
}

}  // namespace

std::string quoted(std::string_view text) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        const auto cp = next_scalar(text, i);
        // A failed decode consumes one byte, and decoding resumes at the next: E2 82 41 comes out
        // as \xe2\x82A.
        if (!cp) {
            static constexpr char digits[] = "0123456789abcdef";
            const auto b = static_cast<std::uint8_t>(text[i]);
            out += "\\x";
            out += digits[b >> 4];
            out += digits[b & 15];
            ++i;
            continue;
        }
        // The offset has already moved past the character, so `continue` here goes straight to the
        // next one.
        switch (*cp) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case 0: out += "\\0"; continue;
            default: break;
        }
        if (needs_escape(*cp))
            out += "\\u{" + hex(*cp) + "}";
        else
            out.append(text.substr(start, i - start));
    }
    return out + "\"";
}

std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args) {
    std::string out;
    auto arg = args.begin();
    std::size_t i = 0;
    while (i < pattern.size()) {
        // Inserted arguments are not scanned again, so a "{}" inside one stays literal. Arguments
        // beyond the last placeholder are dropped.
        if (arg != args.end() && pattern.compare(i, 2, "{}") == 0) {
            out += *arg++;
            i += 2;
        } else {
            out += pattern[i++];
        }
    }
    return out;
}

}  // namespace zv::text
