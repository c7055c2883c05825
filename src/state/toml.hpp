#pragma once
// The TOML layer under the local files: our own writer for their exact layout, and a typed reader
// over toml++ that refuses what a record does not declare and reports every fault with its place
// in the file.
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

namespace zv::state {

// ---------------------------------------------------------------------------------------------
// Writing

struct WriteError {
    std::string message;
};

inline constexpr std::string_view k_bad_utf8_string = "string contains invalid UTF-8 characters";

// A key as written: bare when it is not empty and holds only ASCII letters, digits, '-' and '_',
// else a basic string.
[[nodiscard]] std::expected<std::string, WriteError> toml_key(std::string_view key);
// A basic (double-quoted) string with TOML's escapes.
[[nodiscard]] std::expected<std::string, WriteError> toml_string(std::string_view text);
// A one-line array of basic strings: ["a", "b"], or [] when empty.
[[nodiscard]] std::expected<std::string, WriteError> toml_string_array(std::span<const std::string> items);
// The header line of a section: "[" the keys joined by "." "]" and a newline.
[[nodiscard]] std::expected<std::string, WriteError> toml_header(std::initializer_list<std::string_view> keys);
// An unsigned value as a TOML integer; the format has no integers above 2^63 - 1.
[[nodiscard]] std::expected<std::string, WriteError> toml_integer(std::uint64_t value, std::string_view where);

// ---------------------------------------------------------------------------------------------
// Reading

// A refusal at one spot of the document (a key or a value).
struct Fault {
    std::string message;
    toml::source_region where;
    // The keys from the top down, named instead of a position when the reader has none.
    std::vector<std::string> path;
};

// The text shown for a fault: "TOML parse error at line {}, column {}", the line with a marker
// under the offending text, then the message.
std::string render_fault(std::string_view document, const Fault& fault);

// Parses a whole document; a syntax error comes back as a fault at its position. A key defined
// twice is reported as "duplicate key".
[[nodiscard]] std::expected<toml::table, Fault> parse_document(std::string_view document);

// A report of render_fault or parse_document as one line about `file`:
// "{file}:{line}:{column}: {message}", or "{file}: in `{keys}`: {message}" without a position.
std::string one_line(std::string_view file, std::string_view report);

// What a value is, as refusals name it: "integer `5`", "string \"x\"", "sequence", "map" ...
std::string found(const toml::node& node);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

// Keeps track of the key path while a document is read, and makes faults that carry it.
class Reader {
public:
    Fault fault(const toml::node& at, std::string message) const { return {std::move(message), at.source(), path_}; }
    Fault fault(const toml::key& at, std::string message) const { return {std::move(message), at.source(), path_}; }

    Fault invalid_type(const toml::node& at, std::string_view expected) const;
    Fault invalid_value(const toml::node& at, std::string_view expected) const;
    Fault invalid_length(const toml::node& at, std::size_t length, std::string_view expected) const;
    Fault unknown_field(const toml::key& at, std::span<const std::string_view> names) const;
    Fault missing_field(const toml::node& table, std::string_view name) const;

    // While the returned guard lives, faults name `key` under the current path.
    class Scope {
    public:
        explicit Scope(Reader& r) : r_(r) {}
        ~Scope() { r_.path_.pop_back(); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        Reader& r_;
    };
    [[nodiscard]] Scope enter(std::string_view key) {
        path_.emplace_back(key);
        return Scope(*this);
    }

    // Typed values. `expected` names what the key needs ("a string", "u32", ...).
    [[nodiscard]] std::expected<std::string, Fault> string(const toml::node& node, std::string_view expected = "a string") const;
    [[nodiscard]] std::expected<bool, Fault> boolean(const toml::node& node) const;
    [[nodiscard]] std::expected<std::int64_t, Fault> integer(const toml::node& node, std::string_view expected,
                                               std::int64_t min, std::int64_t max) const;
    [[nodiscard]] std::expected<std::uint32_t, Fault> u32(const toml::node& node) const;
    [[nodiscard]] std::expected<std::uint64_t, Fault> u64(const toml::node& node) const;
    [[nodiscard]] std::expected<std::int64_t, Fault> i64(const toml::node& node) const;
    // An identifier read from its hexadecimal text (T::from_hex); its format error at the value.
    template <class T>
    [[nodiscard]] std::expected<T, Fault> hex(const toml::node& node) const {
        auto text = string(node);
        if (!text) return std::unexpected(text.error());
        auto parsed = T::from_hex(*text);
        if (!parsed) return std::unexpected(fault(node, parsed.error().message()));
        return *parsed;
    }

    // A table whose every entry is handed to `entry` in key order.
    [[nodiscard]] std::expected<void, Fault> map(
        const toml::node& node,
        const std::function<std::expected<void, Fault>(const toml::key&, const toml::node&)>& entry);
    // An array whose every element is handed to `element` in order.
    [[nodiscard]] std::expected<void, Fault> seq(const toml::node& node,
                                   const std::function<std::expected<void, Fault>(const toml::node&)>& element);

    // One field of a record: its key, whether it must be present, and how its value is read.
    template <class R>
    struct Field {
        std::string_view name;
        bool required;
        std::function<std::expected<void, Fault>(Reader&, const toml::node&, R&)> read;
    };

    // A record from a table (keys in byte order, each read as it is met; then the first required
    // key missing, in declared order) or from an array of its values in declared order. Keys it
    // does not declare are refused or, with `pass_over`, dropped unread.
    template <class R>
    [[nodiscard]] std::expected<void, Fault> record(const toml::node& node, std::string_view struct_name,
                                      std::span<const Field<R>> fields, R& out, bool pass_over = false) {
        std::vector<std::string_view> names;
        for (const auto& f : fields) names.push_back(f.name);
        if (const auto* table = node.as_table()) {
            std::vector<bool> seen(fields.size(), false);
            for (const auto& [key, value] : *table) {
                std::size_t i = 0;
                while (i < fields.size() && fields[i].name != key.str()) ++i;
                if (i == fields.size()) {
                    if (pass_over) continue;
                    return std::unexpected(unknown_field(key, names));
                }
                auto guard = enter(key.str());
                if (auto r = fields[i].read(*this, value, out); !r) return r;
                seen[i] = true;
            }
            for (std::size_t i = 0; i < fields.size(); ++i)
                if (fields[i].required && !seen[i]) return std::unexpected(missing_field(node, fields[i].name));
            return {};
        }
        if (const auto* array = node.as_array()) {
            const std::string expected_len =
                "struct " + std::string(struct_name) + " with " + std::to_string(fields.size()) + " elements";
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (i < array->size()) {
                    auto guard = enter(fields[i].name);
                    if (auto r = fields[i].read(*this, *array->get(i), out); !r) return r;
                } else if (fields[i].required) {
                    return std::unexpected(invalid_length(node, i, expected_len));
                }
            }
            return {};
        }
        return std::unexpected(invalid_type(node, "struct " + std::string(struct_name)));
    }

private:
    std::vector<std::string> path_;
};

}  // namespace zv::state
