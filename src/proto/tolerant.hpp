#pragma once
// An enumeration value read from the wire that may carry a word only a newer server knows.
#include <string>
#include <utility>
#include <variant>

namespace zv::proto::tolerant {

inline constexpr std::string_view k_unknown_suffix = " (unknown to this client)";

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

    friend bool operator==(const Tolerant&, const Tolerant&) = default;

private:
    template <std::size_t I, class A>
    Tolerant(std::in_place_index_t<I> tag, A&& a) : v_(tag, std::forward<A>(a)) {}
    std::variant<T, std::string> v_;
};

}  // namespace zv::proto::tolerant
