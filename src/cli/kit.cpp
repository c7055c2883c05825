#include "cli/kit.hpp"

#include "util/private_files.hpp"
#include "util/text.hpp"

namespace zv::cli::kit {

namespace {

constexpr std::string_view k_remedy = "move it away or choose another path with {}";

}  // namespace

[[nodiscard]] std::expected<owner::kit::Kit, util::ErrorChain> read(const std::filesystem::path& path) {
    // The mode is checked on the open file before a byte is read.
    auto text = util::private_files::read_private(path);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!zv::util::text::is_utf8(text->str()))
        return std::unexpected(util::ErrorChain(std::string(zv::util::text::k_file_not_utf8)).context("reading " + path.string()));
    auto parsed = owner::kit::Kit::parse(text->str());
    if (!parsed) return std::unexpected(util::ErrorChain(std::move(parsed.error())).context("reading the kit " + path.string()));
    return std::move(*parsed);
}

[[nodiscard]] std::expected<void, util::ErrorChain> write(const home::Brand& brand, const owner::kit::Kit& kit,
                                      const std::filesystem::path& path, std::string_view option) {
    auto text = kit.render_with_header(brand.product);
    if (!text) return std::unexpected(util::ErrorChain(std::move(text.error())));
    // A kit is never written over: it may be the only copy of a key.
    return util::private_files::create_private(path, text->view(), false, zv::util::text::fill(k_remedy, {option}));
}

[[nodiscard]] std::expected<void, util::ErrorChain> require_free(const std::filesystem::path& path, std::string_view option) {
    return util::private_files::require_absent(path, zv::util::text::fill(k_remedy, {option}));
}

}  // namespace zv::cli::kit
