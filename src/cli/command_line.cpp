/*
 * Matches argument words against the command description, reads the match into a Cli record, and
 * turns a failure of either step into an Exit, which the process-level wrapper prints before
 * ending the process.
 */
#include "cli/command_line.hpp"

#include <cstdio>
#include <cstdlib>

#include "cli/command_line_match.hpp"

namespace zv::cli::command_line {

[[nodiscard]] std::expected<Cli, Exit> parse(const home::Brand& brand, std::span<const std::string> args) {
    const CommandSpec top = Cli::command_for(brand);
    // subspan(1) on an empty span is undefined, so empty args go through as they are.
    auto matched = match(top, args.empty() ? args : args.subspan(1));
    if (!matched) return std::unexpected(std::move(matched.error()));
    auto cli = read(*matched);
    if (!cli) {
        const CommandSpec* path[] = {&top};
        return std::unexpected(Exit{2, Stream::err, render_error(path, cli.error())});
    }
    return std::move(*cli);
}

Cli Cli::parse_with(const home::Brand& brand, std::span<const std::string> args) {
    auto parsed = parse(brand, args);
    if (parsed) return std::move(*parsed);
    const Exit& exit = parsed.error();
    std::FILE* stream = exit.stream == Stream::out ? stdout : stderr;
    // Flushing stdout first keeps output buffered earlier ahead of an error on stderr.
    std::fflush(stdout);
    std::fwrite(exit.text.data(), 1, exit.text.size(), stream);
    std::fflush(stream);
    std::exit(exit.status);
}

}  // namespace zv::cli::command_line
