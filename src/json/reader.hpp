#pragma once
// Strict JSON reading over nlohmann-json. parse() refuses duplicate keys, nesting past a limit and
// integer literals that do not fit 64 bits (instead of turning them into floats). The accessors
// read exact types: an integer is only ever a number written without fraction or exponent, and
// it must fit the width asked for. Nothing here throws.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/error.hpp"

namespace zv::json {

using Value = nlohmann::json;
using Array = std::span<const Value>;
class Object;

inline constexpr std::size_t k_max_depth = 64;

// Any JSON value at the top. `max_depth` counts open arrays and objects.
Result<Value> parse(std::string_view text, std::size_t max_depth = k_max_depth);
// As parse(), but an integer literal past 64 bits is kept, as a float, for the reader of that
// value to refuse by name (no integer accessor accepts a float).
Result<Value> parse_keeping_wide_integers(std::string_view text, std::size_t max_depth = k_max_depth);
// Where a text stops being one JSON value (the offset of the offending byte), or none when it is
// one. Only the syntax is judged, nothing is built: for documents that are checked, not read.
std::optional<std::size_t> syntax_error_at(std::string_view text);

// The name used for the integer type `T` in messages: u8, u32, u64, i64, ...
template <std::integral T>
std::string int_type_name() {
    return (std::numeric_limits<T>::is_signed ? "i" : "u") + std::to_string(sizeof(T) * 8);
}

namespace detail {
Result<std::uint64_t> to_unsigned(const Value& v, std::string_view name, std::uint64_t max,
                                  const std::string& type_name);
Result<std::int64_t> to_signed(const Value& v, std::string_view name, std::int64_t min, std::int64_t max,
                               const std::string& type_name);
Result<bool> to_bool(const Value& v, std::string_view name);
Result<std::string> to_string(const Value& v, std::string_view name);
Result<Array> to_array(const Value& v, std::string_view name);
}  // namespace detail

// The name of an array element in messages: "items[3]".
std::string element_name(std::string_view array_name, std::size_t index);

// Reads `v` as a T: an integer type other than bool, bool, std::string, Array or Object.
// `name` says what the value is in error messages (a field name, "items[3]", ...).
template <class T>
Result<T> get(const Value& v, std::string_view name);

// A JSON object being read; it borrows the value, which must outlive it (as must any Array).
// Field errors name the field, with the path of enclosing objects.
class Object {
public:
    // `name` is the object's path in messages; empty for the top level.
    static Result<Object> from(const Value& v, std::string_view name = {});

    bool has(std::string_view key) const { return find(key) != nullptr; }
    // The raw value of a field, or nullptr when absent.
    const Value* find(std::string_view key) const;
    // Refuses any field outside `allowed`.
    Result<void> only(std::initializer_list<std::string_view> allowed) const;

    // A required field.
    template <class T>
    Result<T> get(std::string_view key) const {
        const Value* v = find(key);
        if (v == nullptr) return fail(Code::missing, "missing field \"" + path(key) + "\"");
        return json::get<T>(*v, path(key));
    }
    // An optional field: absent gives nothing; present must be a valid T (null is not absent).
    template <class T>
    Result<std::optional<T>> get_optional(std::string_view key) const {
        const Value* v = find(key);
        if (v == nullptr) return std::optional<T>();
        auto r = json::get<T>(*v, path(key));
        if (!r) return std::unexpected(std::move(r.error()));
        return std::optional<T>(std::move(*r));
    }

    const Value& value() const { return *value_; }
    // The name of a field in messages: "key", or "outer.key" inside a field "outer".
    std::string path(std::string_view key) const;

private:
    Object(const Value* value, std::string name) : value_(value), name_(std::move(name)) {}

    const Value* value_;
    std::string name_;  // empty at the top level
};

template <class T>
Result<T> get(const Value& v, std::string_view name) {
    if constexpr (std::same_as<T, bool>) {
        return detail::to_bool(v, name);
    } else if constexpr (std::integral<T> && std::numeric_limits<T>::is_signed) {
        static_assert(sizeof(T) <= 8);
        auto r = detail::to_signed(v, name, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                   int_type_name<T>());
        if (!r) return std::unexpected(std::move(r.error()));
        return static_cast<T>(*r);
    } else if constexpr (std::integral<T>) {
        static_assert(sizeof(T) <= 8);
        auto r = detail::to_unsigned(v, name, std::numeric_limits<T>::max(), int_type_name<T>());
        if (!r) return std::unexpected(std::move(r.error()));
        return static_cast<T>(*r);
    } else if constexpr (std::same_as<T, std::string>) {
        return detail::to_string(v, name);
    } else if constexpr (std::same_as<T, Array>) {
        return detail::to_array(v, name);
    } else if constexpr (std::same_as<T, Object>) {
        return Object::from(v, name);
    } else {
        static_assert(sizeof(T) == 0, "json::get reads integers, bool, std::string, Array and Object");
    }
}

}  // namespace zv::json
