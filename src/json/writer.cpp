/*
 * Builds JSON text in one string, call by call, and remembers the first error instead of reporting
 * it at once. A value goes through before_value(), which checks that it may stand there and adds a
 * comma, and after_value() once it is written; for a container the first runs when it opens and
 * the second when it closes. After an error further calls add nothing, so a chain of calls can be
 * judged once, by finish().
 */
#include "json/writer.hpp"

#include <charconv>

namespace zv::json {
namespace {

constexpr const char* k_not_utf8 = "a string to write is not valid UTF-8";

// Length of the well-formed UTF-8 sequence at s[i], or 0 (overlongs, surrogates and values
// past U+10FFFF are not well formed).
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = at(i);
    const std::size_t left = s.size() - i;
    auto cont = [&](std::size_t k) { return (at(i + k) & 0xC0) == 0x80; };
    if (c < 0x80) return 1;
    // Lead bytes C0 and C1 could only begin overlong forms and 80 to BF are continuation bytes, so
    // all of these fall through to 0. The length is tested before cont(), because at() does not
    // check bounds.
    if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (left < 3 || !cont(1) || !cont(2)) return 0;
        // E0 9F BF, for instance, would spell U+07FF, which fits in two bytes; ED A0 80 below
        // would be U+D800.
        if (c == 0xE0 && at(i + 1) < 0xA0) return 0;  // overlong
        if (c == 0xED && at(i + 1) > 0x9F) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
        if (c == 0xF0 && at(i + 1) < 0x90) return 0;  // overlong
        if (c == 0xF4 && at(i + 1) > 0x8F) return 0;  // past U+10FFFF
        return 4;
    }
    return 0;
}

}  // namespace

// Appends `s` quoted and escaped, or fails and leaves `out` with the content it had.
bool append_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    const std::size_t start = out.size();
    out.reserve(start + s.size() + 2);
    out.push_back('"');
    // Bytes that need no escape are copied in runs; `run` is where the current one began.
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            std::size_t n = utf8_sequence(s, i);
            if (n == 0) {
                // Takes back the opening quote and any runs already copied.
                out.resize(start);
                return false;
            }
            i += n;
            continue;
        }
        // The pending run has to go out before the escape to keep the order; it is empty when two
        // escaped bytes are adjacent.
        out.append(s.substr(run, i - run));
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0xF]);
        }
        run = ++i;
    }
    out.append(s.substr(run));
    out.push_back('"');
    return true;
}

void Writer::misuse(const char* what) {
    if (!error_) error_ = Error{Code::unwritable, what};
}

// Places the separator a value needs; false when no value may come here.
bool Writer::before_value() {
    if (error_) return false;
    if (done_) {
        misuse("JSON writer: a second top-level value");
        return false;
    }
    if (frames_.empty()) return true;
    if (frames_.back() == Frame::object) {
        if (!key_pending_) {
            misuse("JSON writer: a value without a key");
            return false;
        }
        // No comma here: key() has already written the one that goes before the pair.
        key_pending_ = false;
        return true;
    }
    if (need_comma_) out_.push_back(',');
    return true;
}

// After a complete value: the container now has a member, or the document is done.
void Writer::after_value() {
    // One flag serves all depths: opening a container clears it, and closing one sets it, as the
    // closed container is itself a member of its parent. In [[1],2] the inner bracket leaves it
    // set, hence the comma before 2.
    if (frames_.empty())
        done_ = true;
    else
        need_comma_ = true;
}

Writer& Writer::raw_scalar(std::string_view text) {
    if (!before_value()) return *this;
    out_ += text;
    after_value();
    return *this;
}

Writer& Writer::integer(std::int64_t n) {
    // The longest 64-bit integers take 20 characters, sign included, so the conversion cannot run
    // out of room.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    return raw_scalar(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

Writer& Writer::integer(std::uint64_t n) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    return raw_scalar(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

Writer& Writer::value(std::string_view s) {
    if (!before_value()) return *this;
    if (!append_string(out_, s)) {
        if (!error_) error_ = Error{Code::unwritable, k_not_utf8};
        return *this;
    }
    after_value();
    return *this;
}

Writer& Writer::value(const Value& v) {
    if (!before_value()) return *this;
    try {
        // With the strict handler, dump() throws on invalid UTF-8 before anything is appended; the
        // exception becomes the writer's error.
        out_ += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
        if (!error_) error_ = Error{Code::unwritable, k_not_utf8};
        return *this;
    }
    after_value();
    return *this;
}

Writer& Writer::key(std::string_view k) {
    if (error_) return *this;
    // A second key is refused while the first still waits for its value.
    if (frames_.empty() || frames_.back() != Frame::object || key_pending_) {
        misuse("JSON writer: a key outside an object or after another key");
        return *this;
    }
    if (need_comma_) out_.push_back(',');
    if (!append_string(out_, k)) {
        error_ = Error{Code::unwritable, k_not_utf8};
        return *this;
    }
    out_.push_back(':');
    key_pending_ = true;
    return *this;
}

Writer& Writer::begin_object() {
    if (!before_value()) return *this;
    out_.push_back('{');
    frames_.push_back(Frame::object);
    need_comma_ = false;
    return *this;
}

Writer& Writer::begin_array() {
    if (!before_value()) return *this;
    out_.push_back('[');
    frames_.push_back(Frame::array);
    need_comma_ = false;
    return *this;
}

Writer& Writer::end_object() {
    if (error_) return *this;
    // Closing with a key pending would leave a member without a value, as in {"a":}.
    if (frames_.empty() || frames_.back() != Frame::object || key_pending_) {
        misuse("JSON writer: an object closed where none is open, or after a key");
        return *this;
    }
    out_.push_back('}');
    frames_.pop_back();
    after_value();
    return *this;
}

Writer& Writer::end_array() {
    if (error_) return *this;
    // No test for a pending key is needed: opening the array used up any such key, and key()
    // refuses to write inside an array.
    if (frames_.empty() || frames_.back() != Frame::array) {
        misuse("JSON writer: an array closed where none is open");
        return *this;
    }
    out_.push_back(']');
    frames_.pop_back();
    after_value();
    return *this;
}

Result<std::string> Writer::finish() {
    // The error or the text is moved out, so this is the last call on a writer. One that was given
    // no value at all counts as incomplete.
    if (error_) return std::unexpected(std::move(*error_));
    if (!done_) return fail(Code::unwritable, "JSON writer: the value is incomplete");
    return std::move(out_);
}

}  // namespace zv::json
