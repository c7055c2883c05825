#pragma once
// A name index of recognisable bytes: `first`, then `fill` throughout.
#include <array>
#include <cstdint>

#include "proto/ids.hpp"

namespace zv::testing {

inline proto::ids::NameHmac index_with(std::uint8_t first, std::uint8_t fill = 0xab) {
    std::array<std::uint8_t, 32> b{};
    b.fill(fill);
    b[0] = first;
    return proto::ids::NameHmac(b);
}

}  // namespace zv::testing
