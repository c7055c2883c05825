// The dispatch table: one handler per command. A command whose handler this build does not have
// yet fails with one library error, in `unavailable`; handlers take their rows as they arrive.
#include <variant>

#include "base/overload.hpp"
#include "cli/configs.hpp"
#include "cli/entry.hpp"
#include "cli/mcp.hpp"
#include "cli/projects.hpp"
#include "cli/rotate.hpp"
#include "cli/secrets.hpp"
#include "cli/tokens.hpp"

namespace zv::cli {

namespace {

using Result = std::expected<void, util::ErrorChain>;

// Routes a parsed command to its handler and returns the handler's result unchanged, so an error
// keeps its whole chain. A visit on the command's variant picks the row; the env, key, config and
// token groups hold a variant of their own, visited the same way one level down. The selected
// environment goes to the handlers that take one, while others get their target from the parsed
// command alone. A command with no row, or the UI without a callback, ends in unavailable().
Result unavailable() { return std::unexpected(util::ErrorChain(error::Error::other("this command is not available yet"))); }

}  // namespace

// `env` is passed on as it came, empty or not, so handling a missing environment is left to each
// handler. `ui` comes from the caller and may be empty, in which case the Ui command reports
// itself unavailable. The lambdas capture by reference, which holds because the visit finishes
// before this function returns.
Result dispatch(context::Context& ctx, const std::optional<std::string>& env, const command_line::Command& command,
                UiCommand ui) {
    using C = command_line::Command;
    // A lambda naming the exact type wins over the generic one at the end of the table, whatever
    // their order. The generic row also means that a new command type compiles without a row and
    // fails only when it is run, so add its row along with the type.
    return std::visit(base::Overload{
                          // Rows go here, one per command (subcommands visit their own variant).
                          [&](const C::Set& c) { return secrets::set(ctx, env, c.name); },
                          [&](const C::Get& c) { return secrets::get(ctx, env, c.name, c.version); },
                          [&](const C::Ls& c) { return secrets::ls(ctx, env, c.all); },
                          [&](const C::History& c) { return secrets::history(ctx, env, c.name); },
                          [&](const C::Rm& c) { return secrets::rm(ctx, env, c.name); },
                          [&](const C::Run& c) { return secrets::run(ctx, env, c.command, c.only); },
                          [&](const C::Export& c) {
                              // The handler cannot be called plain `export`, as the other rows
                              // would suggest, because that is a C++ keyword. It also takes the
                              // output path and the force flag, which `run` has no use for.
                              return secrets::export_secrets(ctx, env, c.format, c.out, c.force, c.only);
                          },
                          [&](const C::Audit&) { return secrets::audit(ctx, env); },
                          [&](const C::Status&) { return secrets::status(ctx, env); },
                          [&](const command_line::Command::Init& c) { return projects::init(ctx, c); },
                          [&](const command_line::EnvCommand& c) {
                              // These handlers do not get `env`: they work from the parsed
                              // subcommand, so an environment selected globally has no effect on
                              // them. There is no generic row here, unlike the outer visit, so a
                              // new subcommand without a handler stops the build instead of
                              // failing at run time.
                              return std::visit(base::Overload{
                                                    [&](const command_line::EnvCommand::Add& a) { return projects::env_add(ctx, a); },
                                                    [&](const command_line::EnvCommand::Ls& a) { return projects::env_ls(ctx, a); },
                                                    [&](const command_line::EnvCommand::Rm& a) { return projects::env_rm(ctx, a); },
                                                    [&](const command_line::EnvCommand::Repair& a) { return projects::env_repair(ctx, a); },
                                                },
                                                c.value);
                          },
                          [&](const command_line::KeyCommand& c) {
                              // Key commands also leave `env` out and have no generic row, so both
                              // kinds must stay listed.
                              return std::visit(base::Overload{
                                                    [&](const command_line::KeyCommand::Export& a) { return projects::key_export(ctx, a); },
                                                    [&](const command_line::KeyCommand::Import& a) { return projects::key_import(ctx, a); },
                                                },
                                                c.value);
                          },
                          [&](const command_line::Command::Recover& c) { return projects::recover(ctx, c); },
                          [&](const C::Rotate&) { return tokens::rotate(ctx, env); },
                          [&](const C::Rekey& c) { return tokens::rekey(ctx, env, c); },
                          [&](const command_line::ConfigCommand& c) {
                              // Config subcommands receive both the selected environment and their
                              // own parsed arguments, as they act inside one environment. Each
                              // handler takes the whole subcommand, so a field added to one
                              // reaches its handler without a change here.
                              return std::visit(base::Overload{
                                                    [&](const command_line::ConfigCommand::Set& a) { return configs::set(ctx, env, a); },
                                                    [&](const command_line::ConfigCommand::Get& a) { return configs::get(ctx, env, a); },
                                                    [&](const command_line::ConfigCommand::Ls& a) { return configs::ls(ctx, env, a); },
                                                    [&](const command_line::ConfigCommand::History& a) { return configs::history(ctx, env, a); },
                                                    [&](const command_line::ConfigCommand::Rm& a) { return configs::rm(ctx, env, a); },
                                                },
                                                c.value);
                          },
                          [&](const command_line::TokenCommand& c) {
                              // `report` is the exception in this group: it gets no environment,
                              // while mint, ls and revoke do. `Ls` has an unnamed parameter
                              // because nothing from it is passed on.
                              return std::visit(base::Overload{
                                                    [&](const command_line::TokenCommand::Mint& a) { return tokens::mint(ctx, env, a); },
                                                    [&](const command_line::TokenCommand::Ls&) { return tokens::ls(ctx, env); },
                                                    [&](const command_line::TokenCommand::Revoke& a) { return tokens::revoke(ctx, env, a); },
                                                    [&](const command_line::TokenCommand::Report& a) { return tokens::report(ctx, a); },
                                                },
                                                c.value);
                          },
                          [&](const C::Mcp& c) {
                              // Without a subcommand, `mcp` itself runs with the given config.
                              // With one, that config is not passed on and setup gets only its own
                              // project and ttl.
                              if (!c.command) return mcp::exec(ctx, c.config);
                              // std::get throws std::bad_variant_access if the variant holds
                              // another kind, so this relies on Setup being the subcommand given.
                              // A second kind would need a visit here, like the groups above.
                              const auto& s = std::get<command_line::McpCommand::Setup>(c.command->value);
                              return mcp::setup(ctx, s.project, s.ttl);
                          },
                          [&](const C::Ui& c) { return ui ? ui(ctx, !c.no_open) : unavailable(); },
                          [](const auto&) { return unavailable(); },
                      },
                      command.value);
}

}  // namespace zv::cli
