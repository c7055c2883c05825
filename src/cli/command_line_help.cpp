// Help pages, usage lines and usage-error messages, all made from the description.
#include <algorithm>

#include "cli/command_line_match.hpp"

namespace zv::cli::command_line {
namespace {

constexpr std::string_view k_help_help = "Show this help";
constexpr std::string_view k_version_help = "Show the version";
constexpr std::string_view k_help_command_about = "Show the help of this command or of the given subcommands";
constexpr std::string_view k_help_command_words = "The subcommands whose help to show, one inside the other";

std::string padded(std::string_view text, std::size_t width) {
    std::string out(text);
    // The max keeps a text longer than `width` whole; resize to `width` alone would cut it.
    out.resize(std::max(width, text.size()), ' ');
    return out;
}

// One line of a section. `left` is owned because callers build it on the spot, while `help` and
// `words` are views into the description or constants, which must outlive the row.
struct Row {
    std::string left;
    std::string_view help;
    std::span<const ListedWord> words{};
};

// Aligned two-column rows, the help column two blanks after the widest left column. Listed words
// follow their option, indented under its help.
void append_section(std::string& out, std::string_view title, const std::vector<Row>& rows) {
    // An empty section leaves no title behind, so callers pass their rows without checking.
    if (rows.empty()) return;
    std::size_t width = 0;
    for (const Row& r : rows) width = std::max(width, r.left.size());
    out += "\n" + std::string(title) + ":\n";
    // The column where help texts start: two blanks, the left column, two blanks. A widest left
    // entry of 10 characters gives 14.
    const std::string indent(2 + width + 2, ' ');
    for (const Row& r : rows) {
        out += "  " + padded(r.left, width) + "  " + std::string(r.help) + "\n";
        if (r.words.empty()) continue;
        std::size_t word_width = 0;
        for (const ListedWord& w : r.words) word_width = std::max(word_width, w.word.size());
        out += indent + "Possible values:\n";
        for (const ListedWord& w : r.words)
            out += indent + "  " + padded(w.word, word_width) + "  " + std::string(w.help) + "\n";
    }
}

std::string command_words(SpecPath path) {
    std::string out;
    for (const CommandSpec* c : path) {
        if (!out.empty()) out += ' ';
        out += c->name;
    }
    return out;
}

// The global options of the commands above the last one.
std::vector<const ArgSpec*> inherited_globals(SpecPath path) {
    std::vector<const ArgSpec*> out;
    // `i + 1 < size` leaves out the last command, whose own options the caller lists itself, and
    // also copes with an empty path, where `size - 1` would wrap around.
    for (std::size_t i = 0; i + 1 < path.size(); ++i)
        for (const ArgSpec& a : path[i]->args)
            if (a.global) out.push_back(&a);
    return out;
}

}  // namespace

// Brackets mark an optional positional. A trailing argument is shown in angle brackets whatever
// its `required` says, and a repeatable one looks just like a single option.
std::string arg_display(const ArgSpec& arg) {
    switch (arg.form) {
        case Form::positional:
            return arg.required ? "<" + arg.value_name() + ">" : "[" + arg.value_name() + "]";
        case Form::trailing:
            return "<" + arg.value_name() + ">...";
        case Form::flag:
            return arg.long_name();
        case Form::option:
        case Form::repeatable:
            break;
    }
    return arg.long_name() + " <" + arg.value_name() + ">";
}

// The path must not be empty, since back() is taken from it. Required options come first, then
// bare words in declaration order, then the subcommand: a required option `format` and a
// positional `name` give "[OPTIONS] --format <FORMAT> <NAME>".
std::string render_usage(SpecPath path) {
    const CommandSpec& cmd = *path.back();
    std::string out = "Usage: " + command_words(path) + " [OPTIONS]";
    // Optional options are covered by "[OPTIONS]"; required ones are spelled out.
    for (const ArgSpec& a : cmd.args)
        if (!a.is_word() && a.required) out += " " + arg_display(a);
    for (const ArgSpec& a : cmd.args) {
        if (a.form == Form::positional) out += " " + arg_display(a);
        if (a.form == Form::trailing) out += " -- " + arg_display(a);
    }
    if (cmd.subcommand == Subcommand::required) out += " <COMMAND>";
    if (cmd.subcommand == Subcommand::optional) out += " [COMMAND]";
    return out;
}

std::string render_help(SpecPath path) {
    const CommandSpec& cmd = *path.back();
    std::string out;
    if (!cmd.about.empty()) out += cmd.about + "\n\n";
    out += render_usage(path) + "\n";

    std::vector<Row> commands;
    for (const CommandSpec& s : cmd.subcommands) commands.push_back({s.name, s.about});
    // `help` is not in the description, so its row is added by hand, under the same condition on
    // which the matcher accepts the word.
    if (!cmd.subcommands.empty()) commands.push_back({"help", k_help_command_about});
    append_section(out, "Commands", commands);

    std::vector<Row> arguments;
    for (const ArgSpec& a : cmd.args)
        if (a.is_word()) arguments.push_back({arg_display(a), a.help, a.words});
    append_section(out, "Arguments", arguments);

    // Long-only options are indented past the width of "-h, ".
    std::vector<Row> options;
    for (const ArgSpec& a : cmd.args)
        if (!a.is_word()) options.push_back({"    " + arg_display(a), a.help, a.words});
    // Inherited rows carry no listed words, so possible values are printed only on the page of the
    // command that declares the option.
    for (const ArgSpec* a : inherited_globals(path)) options.push_back({"    " + arg_display(*a), a->help});
    options.push_back({"-h, --help", k_help_help});
    // A non-empty version is also the matcher's condition for accepting -V, so the page and the
    // parser agree.
    if (!cmd.version.empty()) options.push_back({"-V, --version", k_version_help});
    append_section(out, "Options", options);

    if (!cmd.after_help.empty()) out += "\n" + cmd.after_help + "\n";
    return out;
}

// The path ends at the command that owns `help`; the word itself has no CommandSpec and is
// therefore written into the usage line here.
std::string render_help_command(SpecPath path) {
    std::string out = std::string(k_help_command_about) + "\n\nUsage: " + command_words(path) + " help [COMMAND]...\n";
    append_section(out, "Arguments", {{"[COMMAND]...", k_help_command_words}});
    append_section(out, "Options", {{"-h, --help", k_help_help}});
    return out;
}

std::string render_error(SpecPath path, std::string_view message) {
    // The usage and the hint both come from `path`, so the caller's path decides which command the
    // user is pointed to.
    return fill("error: {}\n\n{}\n\nRun '{} --help' for more information.\n",
                {message, render_usage(path), command_words(path)});
}

}  // namespace zv::cli::command_line
