#include "cli/entry.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/style.hpp"
#include "util/text.hpp"

namespace zv::cli {

void disable_core_dumps(const Brand& brand) {
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_CORE, &none) == 0) return;
    // Straight to the descriptor: nothing else is set up yet.
    const std::string line = text::fill("{}: warning: could not disable core dumps: {}\n",
                                        {brand.message_prefix, std::strerror(errno)});
    const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

int run_with(std::span<const std::string> args, const Brand& brand, UiCommand ui) {
    disable_core_dumps(brand);
    const auto cli = command_line::Cli::parse_with(brand, args);
    auto ctx = context::Context::make(brand);
    auto done = dispatch(ctx, cli.env, cli.command, ui);
    if (done) return 0;
    const auto paint = style::Paint::for_terminal(ctx.output->stderr_is_terminal());
    const std::string label = paint.apply(style::Style::Dim, text::fill("{}:", {brand.message_prefix}));
    const std::string message = paint.apply(style::Style::Yellow, context::render_error(done.error(), brand));
    (void)ctx.output->stderr(label + " " + message + "\n");
    return 1;
}

}  // namespace zv::cli
