#pragma once
// Kit files as the command line reads and writes them: private, never written over, the text
// wiped once it has been parsed or written.
#include <expected>
#include <filesystem>

#include "home/brand.hpp"
#include "util/error_chain.hpp"
#include "owner/kit.hpp"

namespace zv::cli::kit {

// Reads and checks the kit in a file whose permission bits are 0600 or 0400.
[[nodiscard]] std::expected<owner::kit::Kit, util::ErrorChain> read(const std::filesystem::path& path);

// Writes the kit to a new file of mode 0600; an existing file is refused, naming `option` (the
// command's option that chooses the file) as the way to another path.
[[nodiscard]] std::expected<void, util::ErrorChain> write(const home::Brand& brand, const owner::kit::Kit& kit,
                                      const std::filesystem::path& path, std::string_view option = "--kit");

// The refusal `write` gives for an existing file, checked before anything is asked.
[[nodiscard]] std::expected<void, util::ErrorChain> require_free(const std::filesystem::path& path,
                                             std::string_view option = "--kit");

}  // namespace zv::cli::kit
