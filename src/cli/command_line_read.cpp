// Turns a match into the records: the command word picks the alternative, the argument ids fill
// its fields in order.
#include <algorithm>

#include "cli/command_line_match.hpp"
#include "util/text.hpp"

namespace zv::cli::command_line {
namespace {

// Reads typed fields from one level; the first missing or malformed value is kept as the error and
// the field gets an empty value, so a record can be filled in one braced initialiser.
class Fields {
public:
    explicit Fields(const MatchedLevel& level) : level_(level) {}

    // Only the first failure lands here; `done` looks at it after the whole record has been built,
    // so a later bad field never replaces an earlier one. Braced initialisers run left to right:
    // `init` with neither project nor server reports the project.
    std::optional<std::string> error;

    std::string text(std::string_view id) {
        if (auto v = last(id)) return *v;
        missing(id);
        return {};
    }
    std::optional<std::string> opt_text(std::string_view id) {
        if (auto v = last(id)) return *v;
        return std::nullopt;
    }
    Path path(std::string_view id) { return Path(text(id)); }
    std::optional<Path> opt_path(std::string_view id) {
        if (auto v = last(id)) return Path(*v);
        return std::nullopt;
    }
    // Nullopt comes back both for an absent value and for one that does not parse; only the second
    // sets `error`, so the two are told apart there and not by the result.
    std::optional<std::uint64_t> opt_u64(std::string_view id) {
        auto v = last(id);
        if (!v) return std::nullopt;
        auto n = util::text::parse_u64(*v);
        if (!n) invalid(id, *v);
        return n;
    }
    // Presence of the id is enough, even with no values stored under it; `last` by contrast treats
    // an empty list as absent.
    bool flag(std::string_view id) const { return level_.values.contains(id); }
    std::vector<std::string> list(std::string_view id) const {
        auto it = level_.values.find(id);
        return it == level_.values.end() ? std::vector<std::string>{} : it->second;
    }
    template <class Enum>
    Enum word(std::string_view id, std::span<const ListedWord> words) {
        auto v = last(id);
        if (!v) {
            missing(id);
            return Enum{};
        }
        auto it = std::ranges::find(words, *v, &ListedWord::word);
        if (it == words.end()) {
            invalid(id, *v);
            return Enum{};
        }
        // The position in the list becomes the enumerator's value, so both must keep the same
        // order. With `config_formats()`, "yaml" is at index 2 and turns into the ConfigFormatArg
        // of value 2; reordering one side alone would silently read another format.
        return static_cast<Enum>(it - words.begin());
    }

private:
    // Held by reference, so the level must outlive this object; the readers below build it on the
    // stack over their own argument.
    const MatchedLevel& level_;

    // When an argument was given more than once the last value counts. The pointer leads into the
    // level's own storage and is null when there is no value.
    const std::string* last(std::string_view id) const {
        auto it = level_.values.find(id);
        return it == level_.values.end() || it->second.empty() ? nullptr : &it->second.back();
    }
    void missing(std::string_view id) {
        if (!error) error = fill(k_missing_argument, {id});
    }
    void invalid(std::string_view id, const std::string& value) {
        if (!error) error = fill("invalid value '{}' for '{}'", {value, id});
    }
};

using Result = std::expected<Command, std::string>;

// Reached when the level's name has no branch in its reader, so a command added to the table needs
// a branch as well.
std::unexpected<std::string> unknown(const std::string& name) {
    return std::unexpected(fill(k_unknown_subcommand, {name}));
}

// Wraps `value` as the alternative of `Record`, unless a field failed to read.
template <class Record, class Alternative>
[[nodiscard]] std::expected<Record, std::string> done(Fields& f, Alternative value) {
    // The caller's braced record is evaluated before this body runs, so each field has already
    // been read and `error` is final. On failure the half-filled record is dropped.
    if (f.error) return std::unexpected(*f.error);
    return Record{std::move(value)};
}

// Only the branch that matches the name reads fields, so arguments of the other subcommands are
// never reported as missing. The ids must be spelled as in the command table.
[[nodiscard]] std::expected<EnvCommand, std::string> read_env(const MatchedLevel& l) {
    Fields f(l);
    if (l.name == "add") return done<EnvCommand>(f, EnvCommand::Add{f.text("path")});
    if (l.name == "ls") return done<EnvCommand>(f, EnvCommand::Ls{f.opt_text("path")});
    if (l.name == "rm") return done<EnvCommand>(f, EnvCommand::Rm{f.text("path"), f.flag("recursive")});
    if (l.name == "repair") return done<EnvCommand>(f, EnvCommand::Repair{f.text("path")});
    return unknown(l.name);
}

[[nodiscard]] std::expected<KeyCommand, std::string> read_key(const MatchedLevel& l) {
    Fields f(l);
    // `path` names a node and stays text, while `out` is a file and becomes a Path.
    if (l.name == "export")
        return done<KeyCommand>(f, KeyCommand::Export{f.text("path"), f.opt_path("out"), f.flag("yes")});
    if (l.name == "import") return done<KeyCommand>(f, KeyCommand::Import{f.path("kit")});
    return unknown(l.name);
}

[[nodiscard]] std::expected<ConfigCommand, std::string> read_config(const MatchedLevel& l) {
    Fields f(l);
    if (l.name == "set")
        return done<ConfigCommand>(
            f, ConfigCommand::Set{f.text("name"), f.word<ConfigFormatArg>("format", config_formats()),
                                  f.opt_path("file"), f.flag("allow_literals")});
    if (l.name == "get") return done<ConfigCommand>(f, ConfigCommand::Get{f.text("name"), f.opt_u64("version")});
    if (l.name == "ls") return done<ConfigCommand>(f, ConfigCommand::Ls{f.flag("all")});
    if (l.name == "history") return done<ConfigCommand>(f, ConfigCommand::History{f.text("name")});
    if (l.name == "rm") return done<ConfigCommand>(f, ConfigCommand::Rm{f.text("name")});
    return unknown(l.name);
}

[[nodiscard]] std::expected<TokenCommand, std::string> read_token(const MatchedLevel& l) {
    Fields f(l);
    if (l.name == "mint")
        return done<TokenCommand>(f, TokenCommand::Mint{f.text("scope"), f.opt_text("ttl"), f.list("only")});
    if (l.name == "ls") return done<TokenCommand>(f, TokenCommand::Ls{});
    if (l.name == "revoke") return done<TokenCommand>(f, TokenCommand::Revoke{f.text("id"), f.flag("rotate")});
    if (l.name == "report")
        return done<TokenCommand>(f, TokenCommand::Report{f.opt_path("file"), f.opt_text("server")});
    return unknown(l.name);
}

[[nodiscard]] std::expected<McpCommand, std::string> read_mcp(const MatchedLevel& l) {
    Fields f(l);
    if (l.name == "setup") return done<McpCommand>(f, McpCommand::Setup{f.text("project"), f.opt_text("ttl")});
    return unknown(l.name);
}

// A group's record from the level below it.
template <class Group>
Result group(const Matched& m, std::expected<Group, std::string> (*reader)(const MatchedLevel&)) {
    // Level 0 is the program, 1 the group and 2 the subcommand: `zv env ls` gives three levels,
    // `zv env` two, which ends here before `m[2]` is touched.
    if (m.size() < 3) return std::unexpected(std::string(k_missing_subcommand));
    auto record = reader(m[2]);
    if (!record) return std::unexpected(std::move(record.error()));
    return Command{std::move(*record)};
}

Result read_command(const Matched& m) {
    if (m.size() < 2) return std::unexpected(std::string(k_missing_subcommand));
    const MatchedLevel& l = m[1];
    // Covers level 1 only. Groups ignore it and have their reader build its own over level 2;
    // `mcp` uses both, taking `config` from here and `project` and `ttl` from below.
    Fields f(l);
    const std::string& n = l.name;
    if (n == "init") return done<Command>(f, Command::Init{f.text("project"), f.text("server"), f.opt_path("kit")});
    if (n == "env") return group(m, read_env);
    if (n == "key") return group(m, read_key);
    if (n == "recover") return done<Command>(f, Command::Recover{f.path("kit")});
    if (n == "set") return done<Command>(f, Command::Set{f.text("name")});
    if (n == "get") return done<Command>(f, Command::Get{f.text("name"), f.opt_u64("version")});
    if (n == "ls") return done<Command>(f, Command::Ls{f.flag("all")});
    if (n == "history") return done<Command>(f, Command::History{f.text("name")});
    if (n == "rm") return done<Command>(f, Command::Rm{f.text("name")});
    if (n == "config") return group(m, read_config);
    if (n == "run") return done<Command>(f, Command::Run{f.list("only"), f.list("command")});
    if (n == "export")
        return done<Command>(f, Command::Export{f.word<Format>("format", export_formats()), f.opt_path("out"),
                                                f.flag("force"), f.list("only")});
    if (n == "token") return group(m, read_token);
    if (n == "rotate") return done<Command>(f, Command::Rotate{});
    if (n == "rekey")
        return done<Command>(
            f, Command::Rekey{f.opt_text("path"), f.opt_path("kit"), f.flag("resume"), f.flag("abort"),
                                   f.flag("take_over")});
    if (n == "audit") return done<Command>(f, Command::Audit{});
    if (n == "status") return done<Command>(f, Command::Status{});
    if (n == "ui") return done<Command>(f, Command::Ui{f.flag("no_open")});
    if (n == "mcp") {
        // Only `setup` fills the subcommand; anything else below `mcp` leaves it absent.
        std::optional<McpCommand> sub;
        if (m.size() > 2 && m[2].name == "setup") {
            auto setup = read_mcp(m[2]);
            if (!setup) return std::unexpected(std::move(setup.error()));
            sub = std::move(*setup);
        }
        // An absent `sub` is a valid result for `mcp`, so it skips `group`, which would refuse a
        // line with just two levels.
        return done<Command>(f, Command::Mcp{std::move(sub), f.opt_path("config")});
    }
    return unknown(n);
}

}  // namespace

[[nodiscard]] std::expected<Cli, std::string> read(const Matched& matched) {
    auto command = read_command(matched);
    if (!command) return std::unexpected(std::move(command.error()));
    // The environment starts absent and is looked up apart from the command, because `--env` is a
    // global option that may be stored at more than one level. The scan goes from outer to inner
    // and overwrites: level 0 with `a` and level 2 with `b` gives `b`.
    Cli cli{std::nullopt, std::move(*command)};
    // The deepest level that was given `--env` wins.
    for (const MatchedLevel& l : matched)
        if (auto it = l.values.find("env"); it != l.values.end() && !it->second.empty()) cli.env = it->second.back();
    return cli;
}

}  // namespace zv::cli::command_line
