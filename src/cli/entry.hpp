#pragma once
// The front door of the command line: arguments in, exit status out.
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "home/brand.hpp"
#include "cli/command_line.hpp"
#include "cli/context.hpp"
#include "util/error_chain.hpp"

namespace zv::cli {

// The `ui` command's handler. The web UI is built over the command line, so the program's entry
// hands it in; without one the command is unavailable.
using UiCommand = std::expected<void, util::ErrorChain> (*)(context::Context& ctx, bool open);

// Runs one command: 0 on success, 1 after printing its error. Help, version and usage errors end
// the process inside the grammar (0 or 2); `run` and `mcp` replace it when they succeed.
int run_with(std::span<const std::string> args, const home::Brand& brand, UiCommand ui = nullptr);

// Sets the core-file limit to 0, so no key ever lands in a core dump; warns on stderr if refused.
void disable_core_dumps(const home::Brand& brand);

// Calls the handler of the command, with the --env text for the commands that take it.
[[nodiscard]] std::expected<void, util::ErrorChain> dispatch(context::Context& ctx, const std::optional<std::string>& env,
                                         const command_line::Command& command, UiCommand ui = nullptr);

}  // namespace zv::cli
