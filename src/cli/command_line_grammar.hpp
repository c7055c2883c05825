#pragma once
// The description of the command line: commands, their arguments, value kinds and texts.
// The matcher, the help renderer and the record reader all work from this one description.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv::cli::command_line {

// How an argument is written on the line.
enum class Form {
    positional,  // a bare word, taken by position
    option,      // --id VALUE or --id=VALUE, at most once
    flag,        // --id alone, at most once
    repeatable,  // --id VALUE any number of times, values collected in order
    trailing,    // one or more words, taken only after "--"
};

// What the value must look like.
enum class Kind {
    none,       // flags
    text,       // any UTF-8, may be empty
    path,       // never empty
    os_string,  // handed on unchanged, may be empty
    u64,        // decimal digits, optional leading "+"
    listed,     // one of the argument's words
};

struct ListedWord {
    std::string_view word;
    std::string_view help;
};

struct ArgSpec {
    std::string_view id;  // also the record field it fills
    Form form;
    Kind kind;
    bool required;
    std::string help;
    std::span<const ListedWord> words{};  // Kind::listed only
    bool split_commas = false;            // repeatable values are also split at ','
    bool global = false;                  // accepted on this command and every command below it

    // "--allow-literals" for the id "allow_literals".
    std::string long_name() const;
    // "ALLOW_LITERALS" for the id "allow_literals".
    std::string value_name() const;
    bool takes_value() const { return form == Form::option || form == Form::repeatable; }
    bool is_word() const { return form == Form::positional || form == Form::trailing; }
};

enum class Subcommand { none, required, optional };

struct CommandSpec {
    std::string name;
    std::string about;
    std::vector<ArgSpec> args;
    std::vector<CommandSpec> subcommands;
    Subcommand subcommand = Subcommand::none;
    std::string version;     // top level only: -V / --version
    std::string after_help;  // printed at the end of this command's help only

    const CommandSpec* find_subcommand(std::string_view word) const;
};

}  // namespace zv::cli::command_line
