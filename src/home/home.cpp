/*
 * Finds the configuration directory from environment variables in a fixed order, without touching
 * the file system.
 */
#include "home/home.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include "util/text.hpp"

namespace zv::home {

namespace {

constexpr std::string_view k_no_home = "cannot find a configuration directory: set {} or HOME";

// The value is copied at once, because the text getenv() points to may not survive a later change
// of the environment.
std::optional<std::string> non_empty_var(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}

}  // namespace

std::expected<Home, util::ErrorChain> Home::locate(const Brand& brand) {
    // This value is the directory itself; the two fallbacks append the brand's name.
    if (auto v = non_empty_var(std::string(brand.home_var))) return Home{std::filesystem::path(*v)};
    if (auto v = non_empty_var("XDG_CONFIG_HOME")) return Home{std::filesystem::path(*v) / brand.name};
    if (auto v = non_empty_var("HOME")) return Home{std::filesystem::path(*v) / ".config" / brand.name};
    return std::unexpected(util::ErrorChain(util::text::fill(k_no_home, {brand.home_var})));
}

}  // namespace zv::home
