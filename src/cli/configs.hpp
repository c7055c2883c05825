/*
 * Declares the handlers that a parsed config command is passed to, each taking the shared context,
 * the optional environment path and its own record, and returning nothing on success or an error
 * chain.
 */
#pragma once
// The config commands: write, read, list, trace and delete the config documents of one vault.
#include <expected>
#include <optional>
#include <string>

#include "cli/command_line.hpp"
#include "cli/context.hpp"
#include "util/error_chain.hpp"

namespace zv::cli::configs {

using Result = std::expected<void, util::ErrorChain>;

Result set(const context::Context& ctx, const std::optional<std::string>& env,
           const command_line::ConfigCommand::Set& args);
Result get(const context::Context& ctx, const std::optional<std::string>& env,
           const command_line::ConfigCommand::Get& args);
Result ls(const context::Context& ctx, const std::optional<std::string>& env, const command_line::ConfigCommand::Ls& args);
// An empty history is an error, so success means there was at least one version.
Result history(const context::Context& ctx, const std::optional<std::string>& env,
               const command_line::ConfigCommand::History& args);
Result rm(const context::Context& ctx, const std::optional<std::string>& env, const command_line::ConfigCommand::Rm& args);

}  // namespace zv::cli::configs
