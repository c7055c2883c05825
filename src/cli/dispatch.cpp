// The dispatch table: one handler per command. A command whose handler this build does not have
// yet fails with one library error, in `unavailable`; handlers take their rows as they arrive.
#include <variant>

#include "cli/entry.hpp"
#include "cli/secrets.hpp"

namespace zv::cli {

namespace {

template <class... F>
struct overloaded : F... {
    using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

using Result = std::expected<void, ErrorChain>;

Result unavailable() { return std::unexpected(ErrorChain(error::Error::other("this command is not available yet"))); }

}  // namespace

Result dispatch(context::Context& ctx, const std::optional<std::string>& env, const command_line::Command& command) {
    using C = command_line::Command;
    return std::visit(overloaded{
                          // Rows go here, one per command (subcommands visit their own variant).
                          [&](const C::Set& c) { return secrets::set(ctx, env, c.name); },
                          [&](const C::Get& c) { return secrets::get(ctx, env, c.name, c.version); },
                          [&](const C::Ls& c) { return secrets::ls(ctx, env, c.all); },
                          [&](const C::History& c) { return secrets::history(ctx, env, c.name); },
                          [&](const C::Rm& c) { return secrets::rm(ctx, env, c.name); },
                          [&](const C::Run& c) { return secrets::run(ctx, env, c.command, c.only); },
                          [&](const C::Export& c) {
                              return secrets::export_(ctx, env, c.format, c.out, c.force, c.only);
                          },
                          [&](const C::Audit&) { return secrets::audit(ctx, env); },
                          [&](const C::Status&) { return secrets::status(ctx, env); },
                          [](const auto&) { return unavailable(); },
                      },
                      command.value);
}

}  // namespace zv::cli
