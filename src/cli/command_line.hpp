#pragma once
// The parsed `zv` command line and the one operation that produces it.
// `parse` is pure: it returns the record, or what to print and the status to exit with.
// `Cli::parse_with` is the thin wrapper the entry uses: it prints and exits in the second case.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "home/brand.hpp"
#include "cli/command_line_grammar.hpp"
#include "zv_version.hpp"

namespace zv::cli::command_line {

using Path = std::filesystem::path;
// An argument handed to the operating system unchanged; on this platform a byte string.
using OsString = std::string;

enum class Format { dotenv, json, yaml };
enum class ConfigFormatArg { toml, json, yaml, text };

struct EnvCommand {
    struct Add {
        std::string path;
        bool operator==(const Add&) const = default;
    };
    struct Ls {
        std::optional<std::string> path;
        bool operator==(const Ls&) const = default;
    };
    struct Rm {
        std::string path;
        bool recursive = false;
        bool operator==(const Rm&) const = default;
    };
    struct Repair {
        std::string path;
        bool operator==(const Repair&) const = default;
    };
    std::variant<Add, Ls, Rm, Repair> value;
    bool operator==(const EnvCommand&) const = default;
};

struct KeyCommand {
    struct Export {
        std::string path;
        std::optional<Path> out;
        bool yes = false;
        bool operator==(const Export&) const = default;
    };
    struct Import {
        Path kit;
        bool operator==(const Import&) const = default;
    };
    std::variant<Export, Import> value;
    bool operator==(const KeyCommand&) const = default;
};

struct ConfigCommand {
    struct Set {
        std::string name;
        ConfigFormatArg format{};
        std::optional<Path> file;
        bool allow_literals = false;
        bool operator==(const Set&) const = default;
    };
    struct Get {
        std::string name;
        std::optional<std::uint64_t> version;
        bool operator==(const Get&) const = default;
    };
    struct Ls {
        bool all = false;
        bool operator==(const Ls&) const = default;
    };
    struct History {
        std::string name;
        bool operator==(const History&) const = default;
    };
    struct Rm {
        std::string name;
        bool operator==(const Rm&) const = default;
    };
    std::variant<Set, Get, Ls, History, Rm> value;
    bool operator==(const ConfigCommand&) const = default;
};

struct TokenCommand {
    struct Mint {
        std::string scope;
        std::optional<std::string> ttl;
        std::vector<std::string> only;
        bool operator==(const Mint&) const = default;
    };
    struct Ls {
        bool operator==(const Ls&) const = default;
    };
    struct Revoke {
        std::string id;
        bool rotate = false;
        bool operator==(const Revoke&) const = default;
    };
    struct Report {
        std::optional<Path> file;
        std::optional<std::string> server;
        bool operator==(const Report&) const = default;
    };
    std::variant<Mint, Ls, Revoke, Report> value;
    bool operator==(const TokenCommand&) const = default;
};

struct McpCommand {
    struct Setup {
        std::string project;
        std::optional<std::string> ttl;
        bool operator==(const Setup&) const = default;
    };
    std::variant<Setup> value;
    bool operator==(const McpCommand&) const = default;
};

// One alternative per top-level command, in the order of the top-level help.
struct Command {
    struct Init {
        std::string project;
        std::string server;
        std::optional<Path> kit;
        bool operator==(const Init&) const = default;
    };
    using Env = EnvCommand;
    using Key = KeyCommand;
    struct Recover {
        Path kit;
        bool operator==(const Recover&) const = default;
    };
    struct Set {
        std::string name;
        bool operator==(const Set&) const = default;
    };
    struct Get {
        std::string name;
        std::optional<std::uint64_t> version;
        bool operator==(const Get&) const = default;
    };
    struct Ls {
        bool all = false;
        bool operator==(const Ls&) const = default;
    };
    struct History {
        std::string name;
        bool operator==(const History&) const = default;
    };
    struct Rm {
        std::string name;
        bool operator==(const Rm&) const = default;
    };
    using Config = ConfigCommand;
    struct Run {
        std::vector<std::string> only;
        std::vector<OsString> command;
        bool operator==(const Run&) const = default;
    };
    struct Export {
        Format format{};
        std::optional<Path> out;
        bool force = false;
        std::vector<std::string> only;
        bool operator==(const Export&) const = default;
    };
    using Token = TokenCommand;
    struct Rotate {
        bool operator==(const Rotate&) const = default;
    };
    struct Rekey {
        std::optional<std::string> path;
        std::optional<Path> kit;
        bool resume = false;
        bool abort = false;
        bool take_over = false;
        bool operator==(const Rekey&) const = default;
    };
    struct Audit {
        bool operator==(const Audit&) const = default;
    };
    struct Status {
        bool operator==(const Status&) const = default;
    };
    struct Ui {
        bool no_open = false;
        bool operator==(const Ui&) const = default;
    };
    struct Mcp {
        std::optional<McpCommand> command;
        std::optional<Path> config;
        bool operator==(const Mcp&) const = default;
    };

    std::variant<Init, Env, Key, Recover, Set, Get, Ls, History, Rm, Config, Run, Export, Token, Rotate,
                 Rekey, Audit, Status, Ui, Mcp>
        value;
    bool operator==(const Command&) const = default;
};

enum class Stream { out, err };

// A parse that ends the process instead of returning a record: help, version or a usage error.
struct Exit {
    int status;
    Stream stream;
    std::string text;
    bool operator==(const Exit&) const = default;
};

inline constexpr std::string_view k_version = build::k_version;
inline constexpr std::string_view k_closing_notice =
    "zemlar-vault has not been independently audited. Its formats may change before 1.0. "
    "Use it at your own risk.";

struct Cli {
    std::optional<std::string> env;  // the deepest `--env` given, if any
    Command command;

    bool operator==(const Cli&) const = default;

    // The whole description of the command, named from the brand.
    static CommandSpec command_for(const home::Brand& brand);
    // args[0] is the program name and is otherwise ignored. Help, version and usage errors are
    // printed and end the process (0 for help and version, 2 otherwise); nothing returns then.
    static Cli parse_with(const home::Brand& brand, std::span<const std::string> args);
};

// The pure core of `Cli::parse_with`.
[[nodiscard]] std::expected<Cli, Exit> parse(const home::Brand& brand, std::span<const std::string> args);

}  // namespace zv::cli::command_line
