#pragma once
// Moving vaults to fresh keys: `rotate` gives one vault a new generation of keys, `rekey` moves a
// node and everything beneath it to a new random node key, resumably.
#include <expected>
#include <optional>
#include <string>

#include "cli/command_line.hpp"
#include "cli/context.hpp"
#include "util/error_chain.hpp"
#include "owner/rekey.hpp"

namespace zv::cli::tokens {

[[nodiscard]] std::expected<void, util::ErrorChain> rotate(context::Context& ctx, const std::optional<std::string>& env);
[[nodiscard]] std::expected<void, util::ErrorChain> rekey(context::Context& ctx, const std::optional<std::string>& env,
                                      const command_line::Command::Rekey& args);
// The report of a completed rekey, with the tokens that died.
void finished(const context::Context& ctx, const owner::rekey::RekeyOutcome& outcome);

}  // namespace zv::cli::tokens
