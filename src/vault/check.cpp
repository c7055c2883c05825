#include "keys/node.hpp"
#include "vault/check.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "proto/codec.hpp"
#include "util/text.hpp"

namespace zv::vault::check {

namespace {

using seal::envelope::ConfigFormat;

constexpr std::string_view k_invalid_config = "invalid_config";
constexpr std::string_view k_credential_literal = "credential_literal";
constexpr std::string_view k_not_utf8 = "line {}: the body is not UTF-8 text";
constexpr std::string_view k_does_not_parse = "line {}: the body does not parse as {}";
constexpr std::string_view k_literal =
    "line {}: a {} in a config. Config tokens can read configs, so a key here is a key for every config "
    "reader; keep it in a secret, or allow literals for this one write";

constexpr std::string_view k_pem_open = "-----BEGIN";
constexpr std::string_view k_pem_private = "PRIVATE KEY-----";
constexpr std::string_view k_pem_kind = "PEM private key";
constexpr std::string_view k_token_kind = "zemlar-vault token";
constexpr std::string_view k_node_key_kind = "zemlar-vault node key";
constexpr std::string_view k_hex_kind = "hex private key";
constexpr std::size_t k_hex_key_digits = 64;

std::string_view as_text(crypto::ByteView body) { return {reinterpret_cast<const char*>(body.data()), body.size()}; }

// 1 plus the newline bytes before `offset` (capped at the text's end).
std::size_t line_at(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    return 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
}

// Where the text stops being well-formed UTF-8, or none.
std::optional<std::size_t> first_invalid_byte(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const std::size_t len = proto::codec::utf8_at(text, i, cp);
        if (len == 0) return i;
        i += len;
    }
    return std::nullopt;
}

error::Error invalid(std::string_view code, std::string message) {
    return error::Error::Invalid{std::string(code), std::move(message)};
}

error::Error not_parsing(std::size_t line, ConfigFormat format) {
    return invalid(k_invalid_config, util::text::fill(k_does_not_parse, {std::to_string(line), format.text()}));
}

std::optional<std::size_t> json_error_line(std::string_view text) {
    const auto at = json::syntax_error_at(text);
    if (!at) return std::nullopt;
    return line_at(text, *at);
}

std::optional<std::size_t> toml_error_line(std::string_view text) {
    try {
        toml::table table = toml::parse(text);
        (void)table;
        return std::nullopt;
    } catch (const toml::parse_error& e) {
        // toml++ reports lines counted from 1 by newline bytes, as the message needs.
        const auto line = e.source().begin.line;
        return line == 0 ? 1 : static_cast<std::size_t>(line);
    }
}

bool is_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool has_pem_private_key(std::string_view line) {
    return line.find(k_pem_open) != std::string_view::npos && line.find(k_pem_private) != std::string_view::npos;
}

// Every occurrence of the prefix, also inside a longer word; the candidate runs over the letters
// and digits after it and must be a whole checked text.
template <class Parses>
bool has_checked_text(std::string_view line, std::string_view prefix, Parses parses) {
    for (std::size_t at = line.find(prefix); at != std::string_view::npos; at = line.find(prefix, at + prefix.size())) {
        std::size_t end = at + prefix.size();
        while (end < line.size() && is_alnum(static_cast<unsigned char>(line[end]))) ++end;
        if (parses(line.substr(at, end - at))) return true;
    }
    return false;
}

bool has_hex_key(std::string_view line) {
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
        if (line[i] != '0' || (line[i + 1] != 'x' && line[i + 1] != 'X')) continue;
        if (i > 0 && is_alnum(static_cast<unsigned char>(line[i - 1]))) continue;
        std::size_t end = i + 2;
        while (end < line.size() && is_hex(static_cast<unsigned char>(line[end]))) ++end;
        if (end - (i + 2) != k_hex_key_digits) continue;
        if (end == line.size() || !is_alnum(static_cast<unsigned char>(line[end]))) return true;
    }
    return false;
}

std::optional<std::string_view> literal_in(std::string_view line) {
    if (has_pem_private_key(line)) return k_pem_kind;
    if (has_checked_text(line, proto::codec::k_token_prefix,
                         [](std::string_view t) { return proto::codec::TokenString::parse(t).has_value(); }))
        return k_token_kind;
    if (has_checked_text(line, proto::codec::k_key_prefix,
                         [](std::string_view t) { return keys::node::decode_node_key(t).has_value(); }))
        return k_node_key_kind;
    if (has_hex_key(line)) return k_hex_kind;
    return std::nullopt;
}

}  // namespace

[[nodiscard]] std::expected<void, error::Error> validate(ConfigFormat format, crypto::ByteView body) {
    const std::string_view text = as_text(body);
    if (auto bad = first_invalid_byte(text))
        return std::unexpected(invalid(k_invalid_config, util::text::fill(k_not_utf8, {std::to_string(line_at(text, *bad))})));
    std::optional<std::size_t> line;
    switch (format.value()) {
        case ConfigFormat::Toml: line = toml_error_line(text); break;
        case ConfigFormat::Json: line = json_error_line(text); break;
        case ConfigFormat::Yaml:
        case ConfigFormat::Text: break;
    }
    if (line) return std::unexpected(not_parsing(*line, format));
    return {};
}

[[nodiscard]] std::expected<void, error::Error> scan_literals(crypto::ByteView body) {
    // Every test looks only at ASCII bytes, so bytes that are not UTF-8 are scanned as they
    // stand: replacing them would change no outcome.
    const std::string_view text = as_text(body);
    std::size_t number = 1;
    std::size_t start = 0;
    while (true) {
        const std::size_t newline = text.find('\n', start);
        const std::string_view line =
            text.substr(start, newline == std::string_view::npos ? std::string_view::npos : newline - start);
        if (auto kind = literal_in(line))
            return std::unexpected(invalid(k_credential_literal, util::text::fill(k_literal, {std::to_string(number), *kind})));
        if (newline == std::string_view::npos) break;
        start = newline + 1;
        ++number;
    }
    return {};
}

}  // namespace zv::vault::check
