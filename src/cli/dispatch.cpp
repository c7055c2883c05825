// The dispatch table: one handler per command. A command whose handler this build does not have
// yet fails with one library error, in `unavailable`; handlers take their rows as they arrive.
#include <variant>

#include "cli/entry.hpp"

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
    (void)ctx;
    (void)env;
    return std::visit(overloaded{
                          // Rows go here, one per command (subcommands visit their own variant).
                          [](const auto&) { return unavailable(); },
                      },
                      command.value);
}

}  // namespace zv::cli
