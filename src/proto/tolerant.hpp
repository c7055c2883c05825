#pragma once
// An enumeration value read from the wire that may carry a word only a newer server knows.
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace zv::proto::tolerant {

inline constexpr std::string_view k_unknown_suffix = " (unknown to this client)";

// T provides: to_string(), static read_json(value, name), write_json(writer) and
// static knows_word(word).
template <class T>
class Tolerant {
public:
    static Tolerant known(T value) { return Tolerant(std::in_place_index<0>, std::move(value)); }
    static Tolerant unknown(std::string word) { return Tolerant(std::in_place_index<1>, std::move(word)); }

    bool is_known() const noexcept { return v_.index() == 0; }
    // The value when known, else null.
    const T* get() const noexcept { return std::get_if<0>(&v_); }
    // The word as received when unknown, else null.
    const std::string* unknown_word() const noexcept { return std::get_if<1>(&v_); }

    // A known value shows as its own text; an unknown word is marked as such.
    std::string to_string() const {
        if (const T* t = get()) return t->to_string();
        return *unknown_word() + std::string(k_unknown_suffix);
    }

    // T's own reader decides; only when it fails on a word T does not know is the word kept.
    static json::Result<Tolerant> read_json(const json::Value& v, const std::string& name) {
        auto known_value = T::read_json(v, name);
        if (known_value) return known(std::move(*known_value));
        const std::string* word = nullptr;
        if (v.is_string()) {
            word = &v.get_ref<const std::string&>();
        } else if (v.is_object()) {
            const auto& members = v.get_ref<const json::Value::object_t&>();
            const auto it = members.find("kind");
            if (it != members.end() && it->second.is_string()) word = &it->second.get_ref<const std::string&>();
        }
        if (word != nullptr && !T::knows_word(*word)) return unknown(*word);
        return std::unexpected(std::move(known_value.error()));
    }

    // An unknown word goes back as the bare word.
    void write_json(json::Writer& w) const {
        if (const T* t = get()) {
            t->write_json(w);
        } else {
            w.value(*unknown_word());
        }
    }

    friend bool operator==(const Tolerant&, const Tolerant&) = default;

private:
    template <std::size_t I, class A>
    Tolerant(std::in_place_index_t<I> tag, A&& a) : v_(tag, std::forward<A>(a)) {}
    std::variant<T, std::string> v_;
};

}  // namespace zv::proto::tolerant
