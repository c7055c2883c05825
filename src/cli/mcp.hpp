#pragma once
// The MCP commands: `mcp` hands the process over to the metadata-only MCP server program, and
// `mcp setup` gives that program one fresh meta token per environment of a project.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/context.hpp"
#include "util/error_chain.hpp"

namespace zv::cli::mcp {

// Replaces the process with the MCP server program; returns only when it could not be started.
[[nodiscard]] std::expected<void, util::ErrorChain> exec(context::Context& ctx, const std::optional<std::filesystem::path>& config);

// Mints the project's meta tokens, revokes those it replaces, and rewrites mcp.toml.
[[nodiscard]] std::expected<void, util::ErrorChain> setup(context::Context& ctx, const std::string& project,
                                      const std::optional<std::string>& ttl);

}  // namespace zv::cli::mcp
