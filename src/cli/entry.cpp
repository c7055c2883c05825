#include "cli/entry.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/style.hpp"
#include "platform/std_streams.hpp"
#include "platform/interrupt.hpp"
#include "util/text.hpp"

namespace zv::cli {

void disable_core_dumps(const home::Brand& brand) {
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_CORE, &none) == 0) return;
    // Straight to the descriptor: nothing else is set up yet.
    const std::string line = util::text::fill("{}: warning: could not disable core dumps: {}\n",
                                        {brand.message_prefix, std::strerror(errno)});
    const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

namespace {

// Whatever the interrupted step failed with, the cause was the user's Ctrl-C.
std::string interrupted_text(const home::Brand& brand) {
    if (!platform::interrupt::unsettled_write()) return "interrupted";
    return util::text::fill("interrupted after a change was sent to the server, so it may or may not have been made: "
                      "check with `{} ls` or `{} audit` before running the command again",
                      {brand.name, brand.name});
}

}  // namespace

int run_with(std::span<const std::string> args, const home::Brand& brand, UiCommand ui) {
    // Before anything opens a descriptor: a closed stdout must not be taken by a socket that a
    // secret is then written into.
    platform::files::fill_standard_descriptors();
    disable_core_dumps(brand);
    const auto cli = command_line::Cli::parse_with(brand, args);
    // Ctrl-C abandons the command through its own error path instead of killing the process
    // (or, under Python, turning into an exception once the command is over).
    const platform::interrupt::Catch interrupts;
    auto ctx = context::Context::make(brand);
    if (!args.empty()) ctx.program = args.front();
    auto done = dispatch(ctx, cli.env, cli.command, ui);
    if (done) return 0;
    const auto paint = style::Paint::for_terminal(ctx.output->stderr_is_terminal());
    const std::string label = paint.apply(style::Style::Dim, util::text::fill("{}:", {brand.message_prefix}));
    const bool interrupted = platform::interrupt::requested();
    std::string text = context::render_error(done.error(), brand);
    // A handler that knows what an interruption left behind says so itself.
    if (interrupted && !done.error().explains_interruption()) text = interrupted_text(brand);
    const std::string message = paint.apply(style::Style::Yellow, text);
    // The terminal has echoed ^C wherever the cursor was; the line starts below it.
    const std::string start = interrupted && ctx.output->stderr_is_terminal() ? "\n" : "";
    (void)ctx.output->stderr(start + label + " " + message + "\n");
    return 1;
}

}  // namespace zv::cli
