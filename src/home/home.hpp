#pragma once
// The home directory that holds config.toml, state.toml, credentials.toml and mcp.toml.
#include <expected>
#include <filesystem>

#include "home/brand.hpp"
#include "util/error_chain.hpp"

namespace zv::home {

// Nothing checks that it exists: the first private write creates it.
struct Home {
    std::filesystem::path path;

    // The brand's home variable, else XDG_CONFIG_HOME/<name>, else HOME/.config/<name>; a variable
    // set to the empty text counts as unset.
    [[nodiscard]] static std::expected<Home, util::ErrorChain> locate(const Brand& brand);
};

}  // namespace zv::home
