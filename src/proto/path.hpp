#pragma once
// Environment paths such as acme/dev: one to four segments of lowercase letters, digits and '-'.
#include <algorithm>
#include <compare>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/one_of.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace zv::proto::path {

inline constexpr std::size_t k_max_depth = 4;
inline constexpr std::size_t k_max_segment = 63;

struct PathErrorCases {
    struct Empty {
        friend bool operator==(const Empty&, const Empty&) = default;
    };
    struct TooDeep {
        std::size_t count;
        friend bool operator==(const TooDeep&, const TooDeep&) = default;
    };
    struct EmptySegment {
        friend bool operator==(const EmptySegment&, const EmptySegment&) = default;
    };
    struct TooLong {
        std::string segment;
        friend bool operator==(const TooLong&, const TooLong&) = default;
    };
    struct BadSegment {
        std::string segment;
        std::string reason;
        friend bool operator==(const BadSegment&, const BadSegment&) = default;
    };
    using Variant = std::variant<Empty, TooDeep, EmptySegment, TooLong, BadSegment>;
};

class PathError : public base::OneOf<PathErrorCases> {
public:
    using OneOf::OneOf;

    std::string message() const;
};

inline std::string to_string(const PathError& e) { return e.message(); }

inline constexpr std::string_view k_reason_start = "must start with a lowercase letter or a digit";
inline constexpr std::string_view k_reason_chars = "only lowercase letters, digits and '-' are allowed";

// One path segment; valid by construction.
class Segment {
public:
    // The checked constructor (`new` is taken by the language).
    [[nodiscard]] static std::expected<Segment, PathError> make(std::string_view text);

    const std::string& text() const noexcept { return text_; }
    const std::string& to_string() const noexcept { return text_; }

    // JSON: a string holding the text; a refusal carries the path error's message.
    static json::Result<Segment> from_json(const json::Value& value, std::string_view name = {});
    void write_json(json::Writer& w) const { w.value(text_); }

    friend bool operator==(const Segment&, const Segment&) = default;
    // Byte order; a prefix sorts first.
    friend std::strong_ordering operator<=>(const Segment& a, const Segment& b) noexcept {
        return a.text_ <=> b.text_;
    }

private:
    explicit Segment(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// One to four segments; valid by construction.
class EnvPath {
public:
    [[nodiscard]] static std::expected<EnvPath, PathError> parse(std::string_view text);
    // From segments already checked; fails with Empty or TooDeep on a wrong count.
    [[nodiscard]] static std::expected<EnvPath, PathError> from_segments(std::vector<Segment> segments);

    [[nodiscard]] std::expected<EnvPath, PathError> child(const Segment& segment) const;
    std::optional<EnvPath> parent() const;
    std::size_t depth() const noexcept { return segments_.size(); }
    const std::vector<Segment>& segments() const noexcept { return segments_; }
    // The segments joined by '/'.
    std::string to_string() const;

    friend bool operator==(const EnvPath&, const EnvPath&) = default;
    // Segment lists compared lexicographically: a/b sorts before a-b.
    friend std::strong_ordering operator<=>(const EnvPath& a, const EnvPath& b) noexcept {
        return std::lexicographical_compare_three_way(a.segments_.begin(), a.segments_.end(),
                                                      b.segments_.begin(), b.segments_.end());
    }

private:
    explicit EnvPath(std::vector<Segment> segments) : segments_(std::move(segments)) {}
    std::vector<Segment> segments_;
};

// A text between double quotes, escaped so that every character of it can be seen in a
// one-line message:
//   "  -> \"      \  -> \\      TAB -> \t      CR -> \r      LF -> \n      NUL -> \0
//   other C0 controls, DEL, C1 controls (U+0080..U+009F)                  -> \u{hex}
//   white space other than the blank (U+0085, U+00A0, U+1680, U+2000..U+200A,
//     U+2028, U+2029, U+202F, U+205F, U+3000)                             -> \u{hex}
//   format characters and default-ignorable code points (U+00AD, U+034F,
//     U+0600..U+0605, U+061C, U+06DD, U+070F, U+0890..U+0891, U+08E2,
//     U+115F..U+1160, U+17B4..U+17B5, U+180B..U+180F, U+200B..U+200F,
//     U+202A..U+202E, U+2060..U+206F, U+3164, U+FEFF, U+FFA0, U+FFF0..U+FFFB,
//     U+110BD, U+110CD, U+13430..U+1343F, U+1BCA0..U+1BCA3, U+1D173..U+1D17A,
//     U+E0000..U+E0FFF)                                                    -> \u{hex}
//   combining marks (U+0300..U+036F, U+0483..U+0489, U+1AB0..U+1AFF,
//     U+1DC0..U+1DFF, U+20D0..U+20FF, U+FE00..U+FE0F, U+FE20..U+FE2F,
//     U+E0100..U+E01EF), tag characters (U+E0000..U+E007F), private use
//     (U+E000..U+F8FF, planes 15 and 16), non-characters (U+FDD0..U+FDEF,
//     U+xFFFE and U+xFFFF of every plane)                                  -> \u{hex}
//   a byte that is not part of well-formed UTF-8                          -> \x{hex}
// hex is lowercase without leading zeros. Every other character, the apostrophe included,
// stands as it is.
std::string quote(std::string_view text);
// A name as a person is shown it: as it is, or `quote`d when it holds a character `quote` writes
// as an escape (one that cannot be seen, or that moves or hides others), a character that draws
// nothing (U+2800, U+FFFC), a blank at either end or beside another blank, or begins with a double quote.
// Quoted, those characters and blanks are written as \u{hex} too, so no renderer can drop or merge
// them. Two names never look alike, however little they differ.
std::string visible(std::string_view text);

}  // namespace zv::proto::path
