/*
 * Turns wire words and numeric positions into Scope and ErrorCode values, yielding no value for
 * input outside the word tables. One linear search serves both types, and the JSON readers
 * delegate to the shared word reader.
 */
#include "proto/api_scope.hpp"

#include "proto/api_fields.hpp"

namespace zv::proto::api {

namespace {

// The index of the matching word becomes the enumerator, so k_words must keep the order of Value:
// "read" sits at index 2 and gives Scope::Read.
template <class E, std::size_t N>
std::optional<E> find_word(const std::array<std::string_view, N>& words, std::string_view text) noexcept {
    for (std::size_t i = 0; i < N; ++i) {
        if (words[i] == text) return E(static_cast<typename E::Value>(i));
    }
    return std::nullopt;
}

}  // namespace

std::optional<Scope> Scope::parse(std::string_view text) noexcept { return find_word<Scope>(k_words, text); }

std::optional<Scope> Scope::from_position(std::size_t position) noexcept {
    if (position >= k_words.size()) return std::nullopt;
    return Scope(static_cast<Value>(position));
}

std::optional<ErrorCode> ErrorCode::parse(std::string_view text) noexcept {
    return find_word<ErrorCode>(k_words, text);
}

std::optional<ErrorCode> ErrorCode::from_position(std::size_t position) noexcept {
    if (position >= k_words.size()) return std::nullopt;
    return ErrorCode(static_cast<Value>(position));
}

json::Result<Scope> Scope::read_json(const json::Value& v, const std::string& name) {
    return fields::read_word<Scope>(v, name);
}

json::Result<ErrorCode> ErrorCode::read_json(const json::Value& v, const std::string& name) {
    return fields::read_word<ErrorCode>(v, name);
}

}  // namespace zv::proto::api
