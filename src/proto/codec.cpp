/*
 * Turns bytes into fixed-width base62 text with a prefix and a checksum, and back. Encoding runs
 * encode_fixed on the payload, then checksum over prefix and body, and joins the three;
 * decode_checked goes through prefix, length and checksum in that order and decodes the body only
 * once the checksum matches. width ties both directions together, as it sets how many digits a
 * byte count takes. TokenString::parse and decode_node_key_bytes first trim Unicode white space,
 * found by the UTF-8 decoder here.
 */
#include "proto/codec.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "crypto/sodium.hpp"

namespace zv::proto::codec {

namespace {

// In ASCII order, so texts of equal width sort like their bytes. base62_value is the inverse and
// must change with it: A is 10, a is 36, z is 61.
constexpr std::string_view k_alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
// What encode_fixed gives for the four CRC bytes: 32 bits at about 5.954 bits a digit is 5.37,
// rounded up to 6.
constexpr std::size_t k_checksum_chars = 6;

int base62_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    if (c >= 'a' && c <= 'z') return c - 'a' + 36;
    return -1;
}

bool is_ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Characters of a text that may not be UTF-8: every byte that is not a continuation byte.
std::size_t char_count(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

}  // namespace

std::string FormatError::message() const {
    struct Visitor {
        std::string operator()(const WrongPrefix& e) const { return "expected the prefix " + e.expected; }
        std::string operator()(const UnknownVersion& e) const {
            return std::string("the prefix carries version ") + e.version + ", which this build does not know";
        }
        std::string operator()(const Length& e) const {
            return "expected " + std::to_string(e.expected) + " characters after the prefix, found " +
                   std::to_string(e.found);
        }
        std::string operator()(const BadChar& e) const {
            return "character " + std::to_string(e.index) + " is not a base62 character";
        }
        std::string operator()(const Checksum&) const {
            return "checksum does not match; the string is mistyped or truncated";
        }
        std::string operator()(const Overflow&) const { return "value is out of range for its width"; }
        std::string operator()(const HexLength& e) const {
            return "expected " + std::to_string(e.count) + " hexadecimal characters";
        }
        std::string operator()(const Base64&) const { return "invalid base64url"; }
        std::string operator()(const ByteCount& e) const { return "expected " + std::to_string(e.count) + " bytes"; }
    };
    return std::visit(Visitor{}, v_);
}

std::size_t width(std::size_t n) {
    // 128-bit so that no byte count can wrap into a short width.
    __extension__ using U128 = unsigned __int128;
    // Eight bits a byte over log2(62) bits a digit, both scaled by a billion to stay in integers.
    // Rounding up makes room for the largest value: 32 bytes need 42.99 digits and get 43.
    const U128 num = static_cast<U128>(n) * 8'000'000'000ULL;
    const U128 den = 5'954'196'310ULL;
    return static_cast<std::size_t>(num / den + (num % den != 0 ? 1 : 0));
}

namespace {

// Base conversion works on 32-bit limbs, five base62 digits at a time (62^5 < 2^30), so that every
// step is a 64-bit division by a constant; limbs that have become zero are skipped. This is some
// hundred times faster than a byte and a digit per step on long inputs.
constexpr std::uint64_t k_chunk = 62ull * 62 * 62 * 62 * 62;
constexpr std::size_t k_chunk_digits = 5;

// The big-endian bytes as big-endian 32-bit limbs, the first one holding the odd leading bytes.
std::vector<std::uint32_t> limbs_of(crypto::ByteView bytes) {
    std::vector<std::uint32_t> limbs((bytes.size() + 3) / 4, 0);
    // How many bytes the first limb takes; six bytes give limbs of two and four.
    const std::size_t lead = bytes.size() % 4 == 0 ? 4 : bytes.size() % 4;
    std::size_t at = 0;
    for (std::size_t i = 0; i < limbs.size(); ++i) {
        const std::size_t take = i == 0 ? lead : 4;
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < take; ++k) v = (v << 8) | bytes[at++];
        limbs[i] = v;
    }
    return limbs;
}

void wipe_limbs(std::vector<std::uint32_t>& limbs) { crypto::wipe(limbs.data(), limbs.size() * sizeof(std::uint32_t)); }

}  // namespace

// Takes digits from the right by repeated division and keeps leading zeros: the bytes 01 00 are
// 256, which is 4 * 62 + 8, and width(2) is 3, so the text is 048. Empty input gives empty text.
std::string encode_fixed(crypto::ByteView bytes) {
    std::vector<std::uint32_t> work = limbs_of(bytes);
    const std::size_t w = width(bytes.size());
    std::string out(w, '0');
    std::size_t first = 0;  // the limbs before it are zero
    std::size_t pos = w;
    while (pos > 0) {
        while (first < work.size() && work[first] == 0) ++first;
        if (first == work.size()) break;  // the rest of the digits are zeros
        // Divide the number by 62^5 in place; the remainder gives the next five digits.
        std::uint64_t rem = 0;
        for (std::size_t i = first; i < work.size(); ++i) {
            // rem stays below 62^5, so cur stays below 62^5 * 2^32: it fits 64 bits and the
            // quotient fits the limb.
            const std::uint64_t cur = (rem << 32) | work[i];
            work[i] = static_cast<std::uint32_t>(cur / k_chunk);
            rem = cur % k_chunk;
        }
        // The width need not be a multiple of five, so the last round may stop early: for 43
        // digits it writes three. The digits left out are zero.
        for (std::size_t d = 0; d < k_chunk_digits && pos > 0; ++d) {
            out[--pos] = k_alphabet[rem % 62];
            rem /= 62;
        }
    }
    wipe_limbs(work);
    return out;
}

[[nodiscard]] std::expected<crypto::Secret, FormatError> decode_fixed(std::string_view text, std::size_t n) {
    const std::size_t w = width(n);
    if (text.size() != w) return std::unexpected(FormatError::Length{w, text.size()});
    // Little-endian limbs while multiplying, with a spare one so that an overflow shows.
    std::vector<std::uint32_t> acc((n + 3) / 4 + 1, 0);
    std::size_t used = 0;  // limbs from here on are zero
    const auto byte_at = [&acc](std::size_t b) { return static_cast<std::uint8_t>(acc[b / 4] >> (8 * (b % 4))); };
    // Looks at the bytes from n up, which a value of n bytes leaves zero. The text length alone
    // does not bound the value: for n = 1, 47 is 255 and passes, 48 is 256 and fails.
    const auto overflowed = [&] {
        for (std::size_t b = n; b < acc.size() * 4; ++b)
            if (byte_at(b) != 0) return true;
        return false;
    };
    // Both error returns in the loop go through here, so the half-built number is wiped.
    const auto fail = [&acc](FormatError e) {
        wipe_limbs(acc);
        return std::unexpected(std::move(e));
    };
    for (std::size_t i = 0; i < text.size();) {
        // Up to five digits at once, stopping before a bad character so that an overflow of the
        // digits before it is still the error that comes first.
        std::uint64_t mul = 1, add = 0;
        std::size_t d = 0;
        for (; d < k_chunk_digits && i + d < text.size(); ++d) {
            const int v = base62_value(text[i + d]);
            if (v < 0) break;
            mul *= 62;
            add = add * 62 + static_cast<std::uint64_t>(v);
        }
        if (d > 0) {
            // acc becomes acc * mul + add, lowest limb first. mul is at most 62^5, under 2^30, so
            // each product plus carry fits 64 bits.
            std::uint64_t carry = add;
            for (std::size_t j = 0; j < used; ++j) {
                const std::uint64_t cur = static_cast<std::uint64_t>(acc[j]) * mul + carry;
                acc[j] = static_cast<std::uint32_t>(cur);
                carry = cur >> 32;
            }
            // The value fitted n bytes before this step and grew by a factor under 2^30, so the
            // spare limb can hold the result.
            while (carry != 0 && used < acc.size()) {
                acc[used++] = static_cast<std::uint32_t>(carry);
                carry >>= 32;
            }
            // Once past n bytes a value stays past them, whatever digits follow.
            if (carry != 0 || overflowed()) return fail(FormatError::Overflow{});
            i += d;
        }
        // Fewer than five digits with text left over means the loop met a bad character, and i now
        // points at it.
        if (d < k_chunk_digits && i < text.size()) return fail(FormatError::BadChar{i});
    }
    crypto::Secret out(n);
    for (std::size_t b = 0; b < n; ++b) out[n - 1 - b] = byte_at(b);
    wipe_limbs(acc);
    return out;
}

std::string checksum(std::string_view prefix, std::string_view body) {
    crypto::Secret joined;
    joined.append(prefix);
    joined.append(body);
    const std::uint32_t crc = crypto::crc32(joined.view());
    const std::uint8_t be[4] = {static_cast<std::uint8_t>(crc >> 24), static_cast<std::uint8_t>(crc >> 16),
                                static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)};
    return encode_fixed(be);
}

crypto::Secret encode_checked(std::string_view prefix, crypto::ByteView bytes) {
    std::string body = encode_fixed(bytes);
    std::string sum = checksum(prefix, body);
    crypto::Secret out;
    out.append(prefix);
    out.append(body);
    out.append(sum);
    crypto::wipe(body.data(), body.size());
    return out;
}

// n is the payload size in bytes and fixes the exact length: 32 bytes need 43 digits plus 6 for
// the checksum. A trailing space is a length error, so callers trim first. Error positions count
// from 0 after the prefix.
[[nodiscard]] std::expected<crypto::Secret, FormatError> decode_checked(std::string_view prefix, std::string_view text,
                                                          std::size_t n) {
    if (!text.starts_with(prefix)) {
        // A prefix of another format version gets its own message; anything else is foreign.
        if (prefix.size() >= 2) {
            // The prefix is taken to end in a version digit and an underscore: with ab1_ the stem
            // is ab, so ab2_ is reported as version 2 and abx_ as a wrong prefix.
            const std::string_view stem = prefix.substr(0, prefix.size() - 2);
            const char own_version = prefix[prefix.size() - 2];
            if (text.size() >= stem.size() + 2 && text.starts_with(stem)) {
                const char digit = text[stem.size()];
                if (digit >= '0' && digit <= '9' && digit != own_version && text[stem.size() + 1] == '_')
                    return std::unexpected(FormatError::UnknownVersion{digit});
            }
        }
        return std::unexpected(FormatError::WrongPrefix{std::string(prefix)});
    }
    const std::string_view rest = text.substr(prefix.size());
    const std::size_t w = width(n);
    const bool ascii = std::all_of(rest.begin(), rest.end(), [](char c) { return (c & 0x80) == 0; });
    if (rest.size() != w + k_checksum_chars || !ascii)
        return std::unexpected(FormatError::Length{w + k_checksum_chars, char_count(rest)});
    // Covers the checksum digits only; a bad character in the body is named by decode_fixed, after
    // the checksum has matched.
    for (std::size_t i = w; i < rest.size(); ++i)
        if (!is_ascii_alnum(rest[i])) return std::unexpected(FormatError::BadChar{i});
    const std::string_view body = rest.substr(0, w);
    const std::string expected = checksum(prefix, body);
    if (!crypto::ct_equal(crypto::as_bytes(expected), crypto::as_bytes(rest.substr(w))))
        return std::unexpected(FormatError::Checksum{});
    return decode_fixed(body, n);
}

// The order of the appends is the layout that parse slices: 16 bytes of token id, 16 of vault id,
// 32 of secret.
crypto::Secret TokenString::encode(const ids::TokenId& token_id, const ids::VaultId& vault_id,
                                   const crypto::Secret& secret) {
    crypto::Secret payload;
    payload.append(token_id.view());
    payload.append(vault_id.view());
    payload.append(secret.view());
    return encode_checked(k_token_prefix, payload.view());
}

std::expected<TokenString, FormatError> TokenString::parse(std::string_view text) {
    auto payload = decode_checked(k_token_prefix, trim_white_space(text), 64);
    if (!payload) return std::unexpected(std::move(payload.error()));
    const crypto::ByteView p = payload->view();
    return TokenString{*ids::TokenId::from_bytes(p.subspan(0, 16)), *ids::VaultId::from_bytes(p.subspan(16, 16)),
                       crypto::Secret(p.subspan(32, 32))};
}

[[nodiscard]] std::expected<crypto::Secret, FormatError> decode_node_key_bytes(std::string_view text) {
    return decode_checked(k_key_prefix, trim_white_space(text), 32);
}

// Returns the byte length of the character at i and sets cp, or returns 0 for malformed or cut-off
// bytes, when cp may hold a partial value. C2 A0 gives 2 and 0xA0.
std::size_t utf8_at(std::string_view s, std::size_t i, char32_t& cp) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    std::size_t len;
    if (c < 0x80) {
        cp = c;
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Rejects what the lead byte alone cannot: overlong forms such as E0 80 80, surrogates such as
    // ED A0 80, and values past 10FFFF such as F4 90 80 80.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        return 0;
    return len;
}

bool is_white_space(char32_t cp) noexcept {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// The result is a view into text and lives no longer than its buffer. Malformed bytes count as
// content and stop the trimming on their side.
std::string_view trim_white_space(std::string_view text) {
    // From the front: whole UTF-8 characters that are white space.
    std::size_t start = 0;
    while (start < text.size()) {
        char32_t cp = 0;
        const std::size_t len = utf8_at(text, start, cp);
        if (len == 0 || !is_white_space(cp)) break;
        start += len;
    }
    // From the back: find where the last character begins, decode it, stop at anything else.
    std::size_t end = text.size();
    while (end > start) {
        // Steps back over at most three continuation bytes, the longest tail of one character.
        std::size_t begin = end - 1;
        while (begin > start && end - begin < 4 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
        char32_t cp = 0;
        const std::size_t len = utf8_at(text, begin, cp);
        // The decoder sees the whole text, so the length must match for the character to finish
        // exactly at end.
        if (len != end - begin || !is_white_space(cp)) break;
        end = begin;
    }
    return text.substr(start, end - start);
}

}  // namespace zv::proto::codec
