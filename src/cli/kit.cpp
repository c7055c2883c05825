#include "cli/kit.hpp"

#include "util/fsutil.hpp"
#include "util/text.hpp"

namespace zv::cli::kit {

namespace {

constexpr std::string_view k_remedy = "move it away or choose another path with {}";

}  // namespace

[[nodiscard]] std::expected<owner::kit::Kit, ErrorChain> read(const std::filesystem::path& path) {
    // The mode is checked on the open file before a byte is read.
    auto text = fsutil::read_private(path);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!zv::text::is_utf8(text->str()))
        return std::unexpected(ErrorChain(std::string(zv::text::k_file_not_utf8)).context("reading " + path.string()));
    auto parsed = owner::kit::Kit::parse(text->str());
    if (!parsed) return std::unexpected(ErrorChain(std::move(parsed.error())).context("reading the kit " + path.string()));
    return std::move(*parsed);
}

[[nodiscard]] std::expected<void, ErrorChain> write(const Brand& brand, const owner::kit::Kit& kit,
                                      const std::filesystem::path& path, std::string_view option) {
    auto text = kit.render_with_header(brand.product);
    if (!text) return std::unexpected(ErrorChain(std::move(text.error())));
    // A kit is never written over: it may be the only copy of a key.
    return fsutil::create_private(path, text->view(), false, zv::text::fill(k_remedy, {option}));
}

[[nodiscard]] std::expected<void, ErrorChain> require_free(const std::filesystem::path& path, std::string_view option) {
    return fsutil::require_absent(path, zv::text::fill(k_remedy, {option}));
}

}  // namespace zv::cli::kit
