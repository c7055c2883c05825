/*
 * Checks and builds environment paths, and writes untrusted text so that it can be read in a
 * one-line message. Segment::make holds the character and length rules, and parsing, JSON reading
 * and child all rest on segments that passed it, so EnvPath itself has just the count to check.
 * Failures travel as PathError values and become text in message, which quotes the refused
 * segment. The second half decodes text one code point at a time: quoted does the escaping for
 * both quote and visible, and visible returns the text unchanged when nothing in it needs that.
 */
#include "proto/path.hpp"

#include "proto/codec.hpp"

namespace zv::proto::path {

std::string PathError::message() const {
    // One overload for each case of the variant: a case added without one fails to compile at
    // std::visit.
    struct Visitor {
        std::string operator()(const Empty&) const { return "a path needs at least one segment"; }
        std::string operator()(const TooDeep& e) const {
            return "a path is at most " + std::to_string(k_max_depth) + " segments deep; this one is " +
                   std::to_string(e.count);
        }
        std::string operator()(const EmptySegment&) const {
            return "a path segment cannot be empty (check for a doubled or trailing '/')";
        }
        std::string operator()(const TooLong& e) const {
            return "segment " + quote(e.segment) + " is longer than " + std::to_string(k_max_segment) + " characters";
        }
        std::string operator()(const BadSegment& e) const { return "segment " + quote(e.segment) + ": " + e.reason; }
    };
    return std::visit(Visitor{}, v_);
}

namespace {
// Plain ASCII ranges, independent of the locale; bytes of a multi-byte UTF-8 character fall
// outside both.
bool lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
}  // namespace

std::expected<Segment, PathError> Segment::make(std::string_view text) {
    if (text.empty()) return std::unexpected(PathError::EmptySegment{});
    // Bytes, not characters: the length decides before any character is looked at.
    if (text.size() > k_max_segment) return std::unexpected(PathError::TooLong{std::string(text)});
    // The first character has its own reason: "-a" is refused for its start, "a_b" for its
    // characters. Upper case is refused, not folded. The empty check above makes text[0] valid.
    if (!lower_or_digit(text[0]))
        return std::unexpected(PathError::BadSegment{std::string(text), std::string(k_reason_start)});
    for (char c : text)
        if (!lower_or_digit(c) && c != '-')
            return std::unexpected(PathError::BadSegment{std::string(text), std::string(k_reason_chars)});
    return Segment(std::string(text));
}

json::Result<Segment> Segment::from_json(const json::Value& value, std::string_view name) {
    auto text = json::get<std::string>(value, name);
    if (!text) return std::unexpected(std::move(text.error()));
    auto segment = make(*text);
    // A string that breaks the segment rules is reported under the same code as a value of the
    // wrong type; the message tells them apart, with the field name in front when there is one.
    if (!segment) {
        const std::string message = segment.error().message();
        return json::fail(json::Code::wrong_type,
                          name.empty() ? message : "field \"" + std::string(name) + "\": " + message);
    }
    return std::move(*segment);
}

std::expected<EnvPath, PathError> EnvPath::parse(std::string_view text) {
    if (text.empty()) return std::unexpected(PathError::Empty{});
    std::vector<Segment> segments;
    std::size_t start = 0;
    // For "a/b" the pieces are "a" from 0 and "b" from 2. A trailing '/' leaves start equal to the
    // size, where substr gives an empty piece, so "a/" fails as EmptySegment instead of being read
    // as "a".
    while (true) {
        const std::size_t slash = text.find('/', start);
        const std::string_view piece =
            text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        auto segment = Segment::make(piece);
        if (!segment) return std::unexpected(std::move(segment.error()));
        segments.push_back(std::move(*segment));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    // Every segment is checked before the depth.
    if (segments.size() > k_max_depth) return std::unexpected(PathError::TooDeep{segments.size()});
    return EnvPath(std::move(segments));
}

// A Segment can be made from text through make alone, so the count is all that is left to check.
std::expected<EnvPath, PathError> EnvPath::from_segments(std::vector<Segment> segments) {
    if (segments.empty()) return std::unexpected(PathError::Empty{});
    if (segments.size() > k_max_depth) return std::unexpected(PathError::TooDeep{segments.size()});
    return EnvPath(std::move(segments));
}

std::expected<EnvPath, PathError> EnvPath::child(const Segment& segment) const {
    // Checked before the copy; a path of four segments gives TooDeep with a count of 5. This path
    // itself is never changed.
    if (segments_.size() + 1 > k_max_depth) return std::unexpected(PathError::TooDeep{segments_.size() + 1});
    std::vector<Segment> next = segments_;
    next.push_back(segment);
    return EnvPath(std::move(next));
}

std::optional<EnvPath> EnvPath::parent() const {
    // A path is never empty, so one of a single segment has no parent: acme/dev gives acme, and
    // acme gives none.
    if (segments_.size() <= 1) return std::nullopt;
    return EnvPath(std::vector<Segment>(segments_.begin(), segments_.end() - 1));
}

// No segment can contain '/', so parsing the result gives back an equal path.
std::string EnvPath::to_string() const {
    std::string out;
    for (std::size_t i = 0; i < segments_.size(); ++i) {
        if (i != 0) out.push_back('/');
        out += segments_[i].text();
    }
    return out;
}

namespace {

bool in(char32_t cp, char32_t lo, char32_t hi) { return cp >= lo && cp <= hi; }

// Characters that would be invisible, misleading or layout-changing inside a message.
bool needs_escape(char32_t cp) {
    // The second range takes in DEL and the C1 controls together.
    if (cp < 0x20 || in(cp, 0x7F, 0x9F)) return true;
    if (cp == 0x85 || cp == 0xA0 || cp == 0x1680 || in(cp, 0x2000, 0x200A) || cp == 0x2028 || cp == 0x2029 ||
        cp == 0x202F || cp == 0x205F || cp == 0x3000)
        return true;
    // Format characters (general category Cf) and default-ignorable code points, bidirectional
    // controls among them: none shows, so two names differing only by one would look the same.
    if (cp == 0xAD || cp == 0x34F || cp == 0x61C || in(cp, 0x600, 0x605) || cp == 0x6DD || cp == 0x70F ||
        in(cp, 0x890, 0x891) || cp == 0x8E2 || in(cp, 0x115F, 0x1160) || in(cp, 0x17B4, 0x17B5) ||
        in(cp, 0x180B, 0x180F) || in(cp, 0x200B, 0x200F) || in(cp, 0x202A, 0x202E) || in(cp, 0x2060, 0x206F) ||
        cp == 0x3164 || cp == 0xFEFF || cp == 0xFFA0 || in(cp, 0xFFF0, 0xFFFB) || cp == 0x110BD || cp == 0x110CD ||
        in(cp, 0x13430, 0x1343F) || in(cp, 0x1BCA0, 0x1BCA3) || in(cp, 0x1D173, 0x1D17A) || in(cp, 0xE0000, 0xE0FFF))
        return true;
    // Combining marks are drawn onto the character before them, which at the start of a text would
    // be the opening quote.
    if (in(cp, 0x300, 0x36F) || in(cp, 0x483, 0x489) || in(cp, 0x1AB0, 0x1AFF) || in(cp, 0x1DC0, 0x1DFF) ||
        in(cp, 0x20D0, 0x20FF) || in(cp, 0xFE00, 0xFE0F) || in(cp, 0xFE20, 0xFE2F) || in(cp, 0xE0100, 0xE01EF))
        return true;
    // Private use characters have no agreed shape. The last test covers planes 15 and 16 to the
    // end of Unicode.
    if (in(cp, 0xE0000, 0xE007F) || in(cp, 0xE000, 0xF8FF) || cp >= 0xF0000) return true;
    // The mask drops the plane and the lowest bit, so one test finds the last two code points of
    // every plane: 0x1FFFE and 0x1FFFF both give 0xFFFE.
    if (in(cp, 0xFDD0, 0xFDEF) || (cp & 0xFFFE) == 0xFFFE) return true;
    return false;
}

std::string hex_no_zeros(std::uint32_t v) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    // The body runs at least once, so 0 gives "0" and not an empty string; 0xA0 gives "a0".
    do {
        out.insert(out.begin(), digits[v & 0xF]);
        v >>= 4;
    } while (v != 0);
    return out;
}

// A blank drawn beside nothing, or beside another blank, cannot be told or counted from outside:
// HTML drops or merges it, and a terminal shows nothing there.
bool lost_blank(std::string_view text, std::size_t i) {
    // The end tests come first and keep both neighbour reads inside the text. Neighbours are
    // bytes, which is enough, since 0x20 never occurs within a multi-byte UTF-8 character.
    return text[i] == ' ' && (i == 0 || i + 1 == text.size() || text[i - 1] == ' ' || text[i + 1] == ' ');
}

// Characters that leave no mark (a Braille blank; an object replacement, which browsers do not
// draw), so they pass for a blank or for nothing.
bool draws_nothing(char32_t cp) { return cp == 0x2800 || cp == 0xFFFC; }

// `quote`, writing also, for a name, what a person could not see in it.
std::string quoted(std::string_view text, bool name) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp = 0;
        const std::size_t len = codec::utf8_at(text, i, cp);
        // A length of 0 means no well-formed character starts here. One byte is written, 0xFF as
        // \x{ff}, and stepped over, so decoding resumes at the next byte and the loop always
        // advances.
        if (len == 0) {
            out += "\\x{" + hex_no_zeros(static_cast<unsigned char>(text[i])) + "}";
            ++i;
            continue;
        }
        if (name && (lost_blank(text, i) || draws_nothing(cp))) {
            out += "\\u{" + hex_no_zeros(static_cast<std::uint32_t>(cp)) + "}";
            i += len;
            continue;
        }
        switch (cp) {
            case U'"': out += "\\\""; break;
            case U'\\': out += "\\\\"; break;
            case U'\t': out += "\\t"; break;
            case U'\r': out += "\\r"; break;
            case U'\n': out += "\\n"; break;
            case U'\0': out += "\\0"; break;
            default:
                if (needs_escape(cp))
                    out += "\\u{" + hex_no_zeros(static_cast<std::uint32_t>(cp)) + "}";
                else
                    out.append(text.substr(i, len));
        }
        i += len;
    }
    out.push_back('"');
    return out;
}

}  // namespace

std::string quote(std::string_view text) { return quoted(text, false); }

std::string visible(std::string_view text) {
    // A name that begins with a quote is quoted even if all of it can be seen, so an unquoted
    // result never looks like a quoted one.
    bool plain = !text.starts_with('"');
    for (std::size_t i = 0; plain && i < text.size();) {
        char32_t cp = 0;
        const std::size_t len = codec::utf8_at(text, i, cp);
        // The length is tested first because cp has a meaning only for a decoded character. A
        // length of 0 leaves i in place, but it also clears plain, which ends the loop.
        plain = len != 0 && !needs_escape(cp) && !draws_nothing(cp) && !lost_blank(text, i);
        i += len;
    }
    return plain ? std::string(text) : quoted(text, true);
}

}  // namespace zv::proto::path
