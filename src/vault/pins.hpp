#pragma once
// What a vault handle has seen and will not go back on: the descriptor it trusts and, per record
// name index, the highest version seen. The owner keeps these between runs in state.toml.
#include <cstdint>
#include <map>
#include <optional>

#include "proto/ids.hpp"

namespace zv::vault {

struct DescriptorPin {
    std::uint32_t generation = 0;
    proto::ids::Hash32 hash{};
    friend bool operator==(const DescriptorPin&, const DescriptorPin&) = default;
};

struct Pins {
    std::optional<DescriptorPin> descriptor;
    std::map<proto::ids::NameHmac, std::uint64_t> secrets;
    std::map<proto::ids::NameHmac, std::uint64_t> configs;
    friend bool operator==(const Pins&, const Pins&) = default;
};

}  // namespace zv::vault
