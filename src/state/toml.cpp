/*
 * Writes values as TOML text and checks parsed TOML against expected types. On the writing side,
 * strings, keys, arrays and headers rest on toml_string, whose refusal of bad UTF-8 they pass up
 * unchanged. On the reading side, parse_document yields a table, whose nodes go through the Reader
 * methods until the first mismatch ends the walk with a Fault. render_fault needs the same text
 * that was parsed, since it cuts the offending line out of it, and one_line then shortens that
 * report.
 */
#include "state/toml.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include "proto/codec.hpp"
#include "proto/path.hpp"
#include "util/text.hpp"

namespace zv::state {

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

bool is_bare(std::string_view key) {
    if (key.empty()) return false;
    for (const char c : key) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

[[nodiscard]] std::expected<std::string, WriteError> toml_string(std::string_view text) {
    if (!util::text::is_utf8(text)) return std::unexpected(WriteError{std::string(k_bad_utf8_string)});
    static constexpr char digits[] = "0123456789ABCDEF";
    // Room for the worst case up front: the text may be a secret, and growing would leave copies.
    std::string out;
    out.reserve(text.size() * 6 + 2);
    out += '"';
    for (const char ch : text) {
        // As a signed char, a byte from 0x80 up would be negative and pass the c < 0x20 test
        // below; unsigned, it is copied through and multi-byte characters stay whole.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u00";
                    out += digits[c >> 4];
                    out += digits[c & 15];
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

// A key such as file-1 stays as it is, while a.b must be quoted or TOML would read two nested
// keys. An empty key is not bare either and becomes a pair of quotes.
[[nodiscard]] std::expected<std::string, WriteError> toml_key(std::string_view key) {
    if (is_bare(key)) return std::string(key);
    return toml_string(key);
}

// One bad item fails the whole array, so no partial text is returned; an empty span gives [].
[[nodiscard]] std::expected<std::string, WriteError> toml_string_array(std::span<const std::string> items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        auto s = toml_string(items[i]);
        if (!s) return s;
        if (i != 0) out += ", ";
        out += *s;
    }
    return out + "]";
}

// Keys are quoted one by one and the joining dots stay outside the quotes: pins and a.b give
// [pins."a.b"], two levels and not three.
[[nodiscard]] std::expected<std::string, WriteError> toml_header(std::initializer_list<std::string_view> keys) {
    std::string out = "[";
    bool first = true;
    for (const auto k : keys) {
        auto written = toml_key(k);
        if (!written) return written;
        if (!first) out += ".";
        out += *written;
        first = false;
    }
    return out + "]\n";
}

// TOML integers are signed 64-bit here, so the upper half of the unsigned range is refused rather
// than written as text that Reader::u64 could not read back.
[[nodiscard]] std::expected<std::string, WriteError> toml_integer(std::uint64_t value, std::string_view where) {
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::unexpected(WriteError{util::text::fill("{}: {} does not fit a TOML integer (at most 9223372036854775807)",
                                                     {where, std::to_string(value)})});
    return std::to_string(value);
}

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

// The line of the document with the given 1-based number, without its line end.
std::string_view line_of(std::string_view doc, std::size_t number) {
    std::size_t start = 0;
    for (std::size_t n = 1; n < number; ++n) {
        const std::size_t nl = doc.find('\n', start);
        if (nl == std::string_view::npos) return {};
        start = nl + 1;
    }
    std::size_t end = doc.find('\n', start);
    if (end == std::string_view::npos) end = doc.size();
    std::string_view line = doc.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

// Characters in a line (columns count characters, not bytes).
std::size_t char_count(std::string_view line) {
    std::size_t n = 0, i = 0;
    while (i < line.size()) {
        char32_t cp = 0;
        const std::size_t len = proto::codec::utf8_at(line, i, cp);
        // A byte that does not decode has length 0 and counts as one character, so the loop also
        // moves on through broken text.
        i += len == 0 ? 1 : len;
        ++n;
    }
    return n;
}

std::string join_path(const std::vector<std::string>& path) {
    std::string out;
    for (const auto& k : path) {
        if (!out.empty()) out += ".";
        out += k;
    }
    return out;
}

// one_line takes this report apart again by its opening words, its first line and the message
// after the last newline, so the two must change together.
std::string report(std::string_view doc, const toml::source_region& where, std::string_view message,
                   const std::vector<std::string>& path) {
    if (where.begin.line == 0)
        return "TOML parse error in `" + join_path(path) + "`\n" + std::string(message);
    const std::size_t line_no = where.begin.line, col = where.begin.column;
    const std::string_view line = line_of(doc, line_no);
    // The marker runs to the end of the region, or to the end of the line for longer regions.
    std::size_t width = 1;
    const std::size_t line_chars = char_count(line);
    // The end column is exclusive: columns 5 to 9 on one line give four carets. A region that runs
    // on to later lines is marked to the end of its first: from column 4 of a 10-character line,
    // 10 + 1 - 4 = 7 carets. An empty region keeps the width of 1.
    if (where.end.line == where.begin.line && where.end.column > col)
        width = where.end.column - col;
    else if (where.end.line > where.begin.line && line_chars + 1 > col)
        width = line_chars + 1 - col;
    const std::string number = std::to_string(line_no);
    const std::string gutter(number.size(), ' ');
    std::string out = "TOML parse error at line " + number + ", column " + std::to_string(col) + "\n";
    out += gutter + " |\n";
    out += number + " | " + std::string(line) + "\n";
    // Columns start at 1, so col - 1 spaces put the first caret under its character; the test for
    // 0 keeps the unsigned subtraction from wrapping.
    out += gutter + " | " + std::string(col > 0 ? col - 1 : 0, ' ') + std::string(width, '^') + "\n";
    out += message;
    return out;
}

std::string float_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string s(buf, r.ptr);
    // Fixed notation gives a whole number no point; 3 becomes 3.0 so that the message does not
    // show it like an integer.
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

}  // namespace

std::string render_fault(std::string_view document, const Fault& fault) {
    return report(document, fault.where, fault.message, fault.path);
}

std::string one_line(std::string_view file, std::string_view report) {
    constexpr std::string_view at_line = "TOML parse error at line ";
    constexpr std::string_view in_keys = "TOML parse error in ";
    const std::string where(file);
    // The message is the report's last line; the lines before it only point at the spot.
    const std::size_t last = report.rfind('\n');
    const std::string_view message = last == std::string_view::npos ? report : report.substr(last + 1);
    const std::string_view head = report.substr(0, report.find('\n'));
    if (head.starts_with(at_line) && last != std::string_view::npos) {
        std::string_view position = head.substr(at_line.size());  // "{line}, column {column}"
        const std::size_t comma = position.find(", column ");
        if (comma != std::string_view::npos)
            return where + ":" + std::string(position.substr(0, comma)) + ":" +
                   std::string(position.substr(comma + 9)) + ": " + std::string(message);
    }
    if (head.starts_with(in_keys) && last != std::string_view::npos)
        return where + ": in " + std::string(head.substr(in_keys.size())) + ": " + std::string(message);
    std::string flat(report);
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    return where + ": " + flat;
}

[[nodiscard]] std::expected<toml::table, Fault> parse_document(std::string_view document) {
    try {
        return toml::parse(document);
    } catch (const toml::parse_error& e) {
        std::string message(e.description());
        if (message.find("cannot redefine existing") != std::string::npos) message = "duplicate key";
        // The reader's sentences start in capitals ("Error while parsing ..."); ours do not.
        if (message.size() > 1 && std::isupper(static_cast<unsigned char>(message[0])) &&
            std::islower(static_cast<unsigned char>(message[1])))
            message[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[0])));
        // Begin serves as the end too, so the region is empty and the report draws a single caret.
        // The key path is empty, as parsing gave no node to name.
        return std::unexpected(Fault{std::move(message), toml::source_region{e.source().begin, e.source().begin, nullptr}, {}});
    }
}

std::string found(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string: return "string " + proto::path::quote(*node.value<std::string_view>());
        case toml::node_type::integer: return "integer `" + std::to_string(*node.value<std::int64_t>()) + "`";
        case toml::node_type::floating_point: return "floating point `" + float_text(*node.value<double>()) + "`";
        case toml::node_type::boolean: return std::string("boolean `") + (*node.value<bool>() ? "true" : "false") + "`";
        case toml::node_type::array: return "sequence";
        case toml::node_type::table: return "map";
        case toml::node_type::date: return "date";
        case toml::node_type::time: return "time";
        case toml::node_type::date_time: return "datetime";
        case toml::node_type::none: break;
    }
    return "nothing";
}

std::string one_of(std::span<const std::string_view> names) {
    auto tick = [](std::string_view n) { return "`" + std::string(n) + "`"; };
    if (names.empty()) return "there are no fields";
    if (names.size() == 1) return tick(names[0]);
    if (names.size() == 2) return tick(names[0]) + " or " + tick(names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) out += ", ";
        out += tick(names[i]);
    }
    return out;
}

Fault Reader::invalid_type(const toml::node& at, std::string_view expected) const {
    return fault(at, "invalid type: " + found(at) + ", expected " + std::string(expected));
}

Fault Reader::invalid_value(const toml::node& at, std::string_view expected) const {
    return fault(at, "invalid value: " + found(at) + ", expected " + std::string(expected));
}

Fault Reader::invalid_length(const toml::node& at, std::size_t length, std::string_view expected) const {
    return fault(at, "invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

Fault Reader::unknown_field(const toml::key& at, std::span<const std::string_view> names) const {
    return fault(at, "unknown field `" + std::string(at.str()) + "`, expected " + one_of(names));
}

// An absent field has no node of its own, so the fault points at the table that lacks it.
Fault Reader::missing_field(const toml::node& table, std::string_view name) const {
    return fault(table, "missing field `" + std::string(name) + "`");
}

std::expected<std::string, Fault> Reader::string(const toml::node& node, std::string_view expected) const {
    if (auto s = node.value_exact<std::string>()) return std::move(*s);
    return std::unexpected(invalid_type(node, expected));
}

std::expected<bool, Fault> Reader::boolean(const toml::node& node) const {
    if (auto b = node.value_exact<bool>()) return *b;
    return std::unexpected(invalid_type(node, "a boolean"));
}

std::expected<std::int64_t, Fault> Reader::integer(const toml::node& node, std::string_view expected,
                                                   std::int64_t min, std::int64_t max) const {
    // value_exact does not convert, so 1.0 or true is an invalid type here; only a real integer
    // outside the range is an invalid value.
    const auto v = node.value_exact<std::int64_t>();
    if (!v) return std::unexpected(invalid_type(node, expected));
    if (*v < min || *v > max) return std::unexpected(invalid_value(node, expected));
    return *v;
}

// The range is checked before the cast, so the cast loses nothing: -1 and 4294967296 are both
// refused.
std::expected<std::uint32_t, Fault> Reader::u32(const toml::node& node) const {
    auto v = integer(node, "u32", 0, std::numeric_limits<std::uint32_t>::max());
    if (!v) return std::unexpected(v.error());
    return static_cast<std::uint32_t>(*v);
}

// The upper bound is the signed maximum, the same limit that toml_integer keeps when writing.
std::expected<std::uint64_t, Fault> Reader::u64(const toml::node& node) const {
    auto v = integer(node, "u64", 0, std::numeric_limits<std::int64_t>::max());
    if (!v) return std::unexpected(v.error());
    return static_cast<std::uint64_t>(*v);
}

std::expected<std::int64_t, Fault> Reader::i64(const toml::node& node) const {
    return integer(node, "i64", std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
}

// The table is walked in key order, not document order, so of two bad entries the one whose key
// sorts first is reported.
std::expected<void, Fault> Reader::map(
    const toml::node& node,
    const std::function<std::expected<void, Fault>(const toml::key&, const toml::node&)>& entry) {
    const auto* table = node.as_table();
    if (!table) return std::unexpected(invalid_type(node, "a map"));
    for (const auto& [key, value] : *table) {
        // The guard needs a name: it must live through the entry call, and it ends with the loop
        // body, also on an early return.
        auto guard = enter(key.str());
        if (auto r = entry(key, value); !r) return r;
    }
    return {};
}

// Unlike map, this makes no enter call, so no index is recorded for an element. Elements come in
// document order, the first fault stops the walk, and an empty array succeeds.
std::expected<void, Fault> Reader::seq(const toml::node& node,
                                       const std::function<std::expected<void, Fault>(const toml::node&)>& element) {
    const auto* array = node.as_array();
    if (!array) return std::unexpected(invalid_type(node, "a sequence"));
    for (const auto& e : *array)
        if (auto r = element(e); !r) return r;
    return {};
}

}  // namespace zv::state
