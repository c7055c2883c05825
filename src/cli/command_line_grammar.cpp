/*
 * Derives an argument's spelling on the line and in help from its id, and looks up subcommands by
 * exact name.
 */
#include "cli/command_line_grammar.hpp"

#include <algorithm>

namespace zv::cli::command_line {

std::string ArgSpec::long_name() const {
    std::string out = "--";
    for (char c : id) out += c == '_' ? '-' : c;
    return out;
}

std::string ArgSpec::value_name() const {
    std::string out;
    for (char c : id) out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    return out;
}

const CommandSpec* CommandSpec::find_subcommand(std::string_view word) const {
    // The result points into `subcommands`, so changing that vector can leave it dangling.
    auto it = std::ranges::find(subcommands, word, &CommandSpec::name);
    return it == subcommands.end() ? nullptr : &*it;
}

}  // namespace zv::cli::command_line
