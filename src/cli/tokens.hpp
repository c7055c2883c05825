#pragma once
// The token commands: mint, list and revoke the tokens of one vault, and report a leaked one.
#include <expected>
#include <optional>
#include <string>

#include "cli/command_line.hpp"
#include "cli/context.hpp"
#include "util/error_chain.hpp"

namespace zv::cli::tokens {

[[nodiscard]] std::expected<void, util::ErrorChain> mint(const context::Context& ctx, const std::optional<std::string>& env,
                                     const command_line::TokenCommand::Mint& args);
[[nodiscard]] std::expected<void, util::ErrorChain> ls(const context::Context& ctx, const std::optional<std::string>& env);
[[nodiscard]] std::expected<void, util::ErrorChain> revoke(const context::Context& ctx, const std::optional<std::string>& env,
                                       const command_line::TokenCommand::Revoke& args);
// Proves possession of a leaked token to its server, which revokes it.
[[nodiscard]] std::expected<void, util::ErrorChain> report(context::Context& ctx, const command_line::TokenCommand::Report& args);

}  // namespace zv::cli::tokens
