/*
 * Turns bytes into checksummed Bech32 text and back. Both directions regroup bits between bytes
 * and 5-bit values, and both run the hrp and then those values through one checksum register.
 * Encoding appends six values that bring the register to 1, and decoding accepts only text that
 * leaves it at 1. Buffers for the values and payload are Secrets, since the data may be a private
 * key.
 */
#include "crypto/bech32.hpp"

#include <array>
#include <cstdint>

namespace zv::crypto::bech32 {
namespace {

constexpr std::string_view k_charset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr std::size_t k_checksum_len = 6;

// The register is 30 bits wide. The five bits about to be shifted out each select a generator to
// fold back in, and masking to 25 bits first keeps the result within 30.
std::uint32_t polymod_step(std::uint32_t chk, std::uint8_t value) {
    static constexpr std::array<std::uint32_t, 5> gen = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa,
                                                         0x3d4233dd, 0x2a1462b3};
    std::uint32_t top = chk >> 25;
    chk = (chk & 0x1ffffff) << 5 ^ value;
    for (int i = 0; i < 5; ++i)
        if ((top >> i) & 1) chk ^= gen[static_cast<std::size_t>(i)];
    return chk;
}

// The checksum state after the expanded (lower-case) hrp.
std::uint32_t hrp_state(std::string_view hrp_lower) {
    // The high three bits of every character go in first, then a zero, then the low five bits:
    // "age" feeds 3, 3, 3, 0, 1, 7, 5.
    std::uint32_t chk = 1;
    for (char c : hrp_lower) chk = polymod_step(chk, static_cast<std::uint8_t>(c) >> 5);
    chk = polymod_step(chk, 0);
    for (char c : hrp_lower) chk = polymod_step(chk, static_cast<std::uint8_t>(c) & 31);
    return chk;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::optional<Secret> encode(std::string_view hrp, ByteView data) {
    if (hrp.empty() || hrp.size() > 83) return std::nullopt;
    for (char c : hrp) {
        auto u = static_cast<unsigned char>(c);
        if (u < 33 || u > 126 || (c >= 'A' && c <= 'Z')) return std::nullopt;
    }
    // Rounds up so that no bit is lost: 32 bytes are 256 bits and need 52 groups.
    std::size_t groups = (data.size() * 8 + 4) / 5;
    if (hrp.size() + 1 + groups + k_checksum_len > k_max_length) return std::nullopt;

    Secret values(groups);
    std::uint32_t acc = 0;
    int bits = 0;
    std::size_t n = 0;
    for (std::uint8_t b : data) {
        // Twelve bits are enough, as at most four wait from the byte before.
        acc = (acc << 8 | b) & 0xfff;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            values[n++] = static_cast<std::uint8_t>(acc >> bits & 31);
        }
    }
    // The last bits move to the top of their group with zeros below; 32 bytes leave one bit,
    // shifted up by four.
    if (bits > 0) values[n++] = static_cast<std::uint8_t>(acc << (5 - bits) & 31);
    acc = 0;

    std::uint32_t chk = hrp_state(hrp);
    for (std::uint8_t v : values) chk = polymod_step(chk, v);
    // Six zeros make room for the checksum; the XOR with 1 then makes the decoder's register end
    // at 1.
    for (std::size_t i = 0; i < k_checksum_len; ++i) chk = polymod_step(chk, 0);
    chk ^= 1;

    Secret text;
    text.resize(hrp.size() + 1 + groups + k_checksum_len);
    std::size_t pos = 0;
    for (char c : hrp) text[pos++] = static_cast<std::uint8_t>(c);
    text[pos++] = '1';
    for (std::uint8_t v : values) text[pos++] = static_cast<std::uint8_t>(k_charset[v]);
    for (std::size_t i = 0; i < k_checksum_len; ++i)
        text[pos++] = static_cast<std::uint8_t>(k_charset[chk >> (5 * (5 - i)) & 31]);
    return text;
}

std::optional<Decoded> decode(std::string_view text) {
    if (text.size() > k_max_length) return std::nullopt;
    bool has_lower = false, has_upper = false;
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u < 33 || u > 126) return std::nullopt;
        has_lower |= c >= 'a' && c <= 'z';
        has_upper |= c >= 'A' && c <= 'Z';
    }
    if (has_lower && has_upper) return std::nullopt;
    // The last '1' separates, because an hrp may contain '1' but the alphabet does not. Requiring
    // six characters after it keeps the subtraction for `groups` from wrapping.
    std::size_t sep = text.rfind('1');
    if (sep == std::string_view::npos || sep == 0 || sep + 1 + k_checksum_len > text.size())
        return std::nullopt;

    std::string hrp_lower;
    for (char c : text.substr(0, sep)) hrp_lower.push_back(lower(c));
    std::string_view rest = text.substr(sep + 1);
    Secret values(rest.size());
    for (std::size_t i = 0; i < rest.size(); ++i) {
        std::size_t v = k_charset.find(lower(rest[i]));
        if (v == std::string_view::npos) return std::nullopt;
        values[i] = static_cast<std::uint8_t>(v);
    }
    std::uint32_t chk = hrp_state(hrp_lower);
    for (std::uint8_t v : values) chk = polymod_step(chk, v);
    if (chk != 1) return std::nullopt;

    std::size_t groups = rest.size() - k_checksum_len;
    Secret data;
    // Rounds down, leaving the padding out: 52 groups hold 260 bits, which give 32 bytes and four
    // padding bits.
    data.resize(groups * 5 / 8);
    std::uint32_t acc = 0;
    int bits = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < groups; ++i) {
        acc = (acc << 5 | values[i]) & 0xfff;
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            data[n++] = static_cast<std::uint8_t>(acc >> bits & 0xff);
        }
    }
    // Leftover bits are padding: fewer than five, all zero.
    bool padding_ok = bits < 5 && (acc & ((1u << bits) - 1)) == 0;
    acc = 0;
    if (!padding_ok) return std::nullopt;
    return Decoded{std::string(text.substr(0, sep)), std::move(data)};
}

}  // namespace zv::crypto::bech32
