#pragma once
// A value that is exactly one of a fixed set of cases: the plumbing the error types (and a few other
// closed sums) share. `Cases` declares the case types and `Variant`, the std::variant of them in
// their fixed order; deriving from it keeps every case reachable by the derived type's name
// (KeyError::Format), and the derived type adds only what is its own (message, codes).
#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>

namespace zv::base {

template <class Cases>
class OneOf : public Cases {
public:
    using Variant = typename Cases::Variant;

    template <class V>
        requires std::is_constructible_v<Variant, V&&>
    OneOf(V&& v) : v_(std::forward<V>(v)) {}

    const Variant& variant() const noexcept { return v_; }
    template <class T>
    const T* get_if() const noexcept { return std::get_if<T>(&v_); }
    template <class T>
    bool is() const noexcept { return std::holds_alternative<T>(v_); }
    // The case's position in the fixed order.
    std::size_t tag() const noexcept { return v_.index(); }
    template <class F>
    decltype(auto) visit(F&& f) const { return std::visit(std::forward<F>(f), v_); }
    // Equal when they hold the same case with equal fields.
    friend bool operator==(const OneOf& a, const OneOf& b) { return a.v_ == b.v_; }

protected:
    Variant v_;
};

}  // namespace zv::base
