#pragma once
// One visitor made of several lambdas, for std::visit: Overload{[](const A&) {...}, [](const B&) {...}}.

namespace zv::base {

template <class... F>
struct Overload : F... {
    using F::operator()...;
};

}  // namespace zv::base
