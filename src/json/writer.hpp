#pragma once
// Compact JSON text written field by field, so objects come out in exactly the order written.
// Misuse (a value where a key is due, unclosed containers) and strings that are not UTF-8 do not
// throw: the writer remembers the first fault and finish() reports it.
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/error.hpp"
#include "json/reader.hpp"

namespace zv::json {

class Writer {
public:
    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    Writer& key(std::string_view k);

    Writer& value(std::string_view s);
    Writer& value(const char* s) { return value(std::string_view(s)); }
    Writer& value(const std::string& s) { return value(std::string_view(s)); }
    template <class T>
        requires std::same_as<T, bool>
    Writer& value(T b) {
        return raw_scalar(b ? "true" : "false");
    }
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    Writer& value(T n) {
        if constexpr (std::numeric_limits<T>::is_signed)
            return integer(static_cast<std::int64_t>(n));
        else
            return integer(static_cast<std::uint64_t>(n));
    }
    Writer& null() { return raw_scalar("null"); }
    // A whole value (nested objects come out with their keys sorted).
    Writer& value(const Value& v);

    template <class T>
    Writer& field(std::string_view k, const T& v) {
        return key(k).value(v);
    }
    // Writes the field only when there is a value.
    template <class T>
    Writer& field(std::string_view k, const std::optional<T>& v) {
        if (v) key(k).value(*v);
        return *this;
    }

    // Hands over the text, once every container is closed and nothing went wrong.
    Result<std::string> finish();

private:
    enum class Frame : std::uint8_t { object, array };
    bool before_value();
    void after_value();
    Writer& raw_scalar(std::string_view text);
    Writer& integer(std::int64_t n);
    Writer& integer(std::uint64_t n);
    void misuse(const char* what);

    std::string out_;
    std::vector<Frame> frames_;
    bool need_comma_ = false;   // a value was written in the current container
    bool key_pending_ = false;  // in an object: a key was written, its value is due
    bool done_ = false;         // the top-level value is complete
    std::optional<Error> error_;
};

// Appends `s` as a JSON string literal; false (and nothing appended) when `s` is not UTF-8.
bool append_string(std::string& out, std::string_view s);

}  // namespace zv::json
