#pragma once
// Commands that shape the owner's tree (init, env add/ls/rm/repair) and move node keys in and
// out of it through kit files (key export, key import, recover). All act as the owner.
#include <expected>
#include <string_view>

#include "cli/command_line.hpp"
#include "cli/context.hpp"
#include "util/error_chain.hpp"
#include "owner/owner.hpp"
#include "proto/path.hpp"

namespace zv::cli::projects {

// An environment path given as an argument; the refusal quotes the argument.
[[nodiscard]] std::expected<proto::path::EnvPath, util::ErrorChain> parse_path(std::string_view argument);

[[nodiscard]] std::expected<void, util::ErrorChain> init(context::Context& ctx, const command_line::Command::Init& args);
[[nodiscard]] std::expected<void, util::ErrorChain> env_add(context::Context& ctx, const command_line::EnvCommand::Add& args);
[[nodiscard]] std::expected<void, util::ErrorChain> env_ls(context::Context& ctx, const command_line::EnvCommand::Ls& args);
[[nodiscard]] std::expected<void, util::ErrorChain> env_rm(context::Context& ctx, const command_line::EnvCommand::Rm& args);
[[nodiscard]] std::expected<void, util::ErrorChain> env_repair(context::Context& ctx, const command_line::EnvCommand::Repair& args);

[[nodiscard]] std::expected<void, util::ErrorChain> key_export(context::Context& ctx, const command_line::KeyCommand::Export& args);
[[nodiscard]] std::expected<void, util::ErrorChain> key_import(context::Context& ctx, const command_line::KeyCommand::Import& args);
[[nodiscard]] std::expected<void, util::ErrorChain> recover(context::Context& ctx, const command_line::Command::Recover& args);

// The import report: the kit's path and source, then every path found, indented.
void imported(const context::Context& ctx, std::string_view source, const owner::Discovery& discovery);

}  // namespace zv::cli::projects
