#pragma once
// The files the web UI serves under "/assets/": the page script, the style sheet, the fonts and
// their licence, embedded in the program.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zv::ui::assets {

struct Asset {
    std::string_view name;
    std::string_view content_type;
    std::span<const std::uint8_t> bytes;
};

// The asset of that name ("app.js", "plex-sans.woff2", ...), or none. The fonts and their
// licence are missing when the build found no font files.
std::optional<Asset> find(std::string_view name);

// Every asset this build carries.
std::vector<Asset> all();

}  // namespace zv::ui::assets
