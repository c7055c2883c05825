#pragma once
// Internals of the command line grammar: the matcher, the record reader and the help renderer.
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_line.hpp"
#include "util/text.hpp"

namespace zv::cli::command_line {

// Fixed usage-error texts; "{}" takes the word or the argument concerned.
inline constexpr std::string_view k_missing_subcommand = "a subcommand is required but one was not provided";
inline constexpr std::string_view k_unknown_subcommand = "the subcommand '{}' wasn't recognized";
inline constexpr std::string_view k_missing_argument = "the following required argument was not provided: {}";

using util::text::fill;

// What one command level of the line matched: its word and the values of its arguments by id.
// A flag that was given is present with no values.
struct MatchedLevel {
    std::string name;
    std::map<std::string, std::vector<std::string>, std::less<>> values;
};
// From the top-level command down to the deepest subcommand given.
using Matched = std::vector<MatchedLevel>;

// `words` are the arguments after the program name.
[[nodiscard]] std::expected<Matched, Exit> match(const CommandSpec& top, std::span<const std::string> words);

// Builds the record from a match. It fails only when the match lacks what the description promises.
[[nodiscard]] std::expected<Cli, std::string> read(const Matched& matched);

// The listed words of `export --format` and `config set --format`, in the order of their enumerations.
std::span<const ListedWord> export_formats();
std::span<const ListedWord> config_formats();

// The commands from the top level down to the one concerned.
using SpecPath = std::span<const CommandSpec* const>;

std::string render_help(SpecPath path);
// The help of the `help` subcommand of the last command.
std::string render_help_command(SpecPath path);
std::string render_usage(SpecPath path);
std::string render_error(SpecPath path, std::string_view message);
// How an argument is shown in usage lines, help and messages: "--out <OUT>", "<NAME>", "[PATH]".
std::string arg_display(const ArgSpec& arg);

}  // namespace zv::cli::command_line
