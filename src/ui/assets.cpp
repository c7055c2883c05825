/*
 * Finds the web UI's embedded files in one constant table that pairs a name with a content type
 * and a function giving the bytes. Single lookups and the full listing walk the same table, so an
 * entry added there turns up in both. What they return holds views of the names and bytes, not
 * copies.
 */
#include "ui/assets.hpp"

#include <array>

#include "zv_assets/ui_app_css.hpp"
#include "zv_assets/ui_app_js.hpp"
#include "zv_assets/ui_newsreader_500.hpp"
#include "zv_assets/ui_ofl_txt.hpp"
#include "zv_assets/ui_plex_mono_400.hpp"
#include "zv_assets/ui_plex_mono_500.hpp"
#include "zv_assets/ui_plex_mono_600.hpp"
#include "zv_assets/ui_plex_sans.hpp"

namespace zv::ui::assets {
namespace {

using Bytes = std::span<const std::uint8_t> (*)() noexcept;

// The bytes are given as a function pointer and fetched when an Asset is built, so the table
// itself can be a compile-time constant.
struct Entry {
    std::string_view name;
    std::string_view content_type;
    Bytes bytes;
};

constexpr std::string_view k_woff2 = "font/woff2";

constexpr auto k_table = std::to_array<Entry>({
    {"app.js", "text/javascript; charset=utf-8", &zv::assets::ui_app_js},
    {"app.css", "text/css; charset=utf-8", &zv::assets::ui_app_css},
    {"OFL.txt", "text/plain; charset=utf-8", &zv::assets::ui_ofl_txt},
    {"plex-sans.woff2", k_woff2, &zv::assets::ui_plex_sans},
    {"plex-mono-400.woff2", k_woff2, &zv::assets::ui_plex_mono_400},
    {"plex-mono-500.woff2", k_woff2, &zv::assets::ui_plex_mono_500},
    {"plex-mono-600.woff2", k_woff2, &zv::assets::ui_plex_mono_600},
    {"newsreader-500.woff2", k_woff2, &zv::assets::ui_newsreader_500},
});

}  // namespace

// The name must match exactly and without its "/assets/" prefix: "app.js" is found, "App.js" is
// not.
std::optional<Asset> find(std::string_view name) {
    for (const auto& e : k_table) {
        if (e.name == name) return Asset{e.name, e.content_type, e.bytes()};
    }
    return std::nullopt;
}

std::vector<Asset> all() {
    std::vector<Asset> out;
    out.reserve(k_table.size());
    for (const auto& e : k_table) out.push_back({e.name, e.content_type, e.bytes()});
    return out;
}

}  // namespace zv::ui::assets
