// The `zv` command line as data: every command, argument, listed word and text, in the order
// they are listed in help and read into the records.

#include "cli/command_line_match.hpp"

namespace zv::cli::command_line {
namespace {

// The id is the key under which the reader looks the value up, so it must match the string passed
// to `Fields`; a mismatch on a required argument shows up as a missing one.
ArgSpec positional(std::string_view id, Kind kind, bool required, std::string_view help) {
    return {id, Form::positional, kind, required, std::string(help)};
}
// `required` goes with the way the field is read: true for `text`, `path` and `word`, which record
// an error on absence, false for the `opt_` readers, which do not.
ArgSpec option(std::string_view id, Kind kind, bool required, std::string_view help) {
    return {id, Form::option, kind, required, std::string(help)};
}
// Always required, so there is no default word and leaving it out is an error. The words arrive as
// a span, which owns nothing; the two arrays passed below have static storage and stay valid.
ArgSpec one_of(std::string_view id, std::span<const ListedWord> words, std::string_view help) {
    return {id, Form::option, Kind::listed, true, std::string(help), words};
}
ArgSpec flag(std::string_view id, std::string_view help) {
    return {id, Form::flag, Kind::none, false, std::string(help)};
}
// The empty braces stand in the place of the listed words, which `one_of` fills, so that the final
// `true` reaches the member after them. The other helpers leave that member at its default.
ArgSpec names_list(std::string_view id, std::string_view help) {
    return {id, Form::repeatable, Kind::text, false, std::string(help), {}, true};
}
// The reader fetches it with `list`, which records no error for an absent id, so the `required`
// mark set here is what states that `run` needs a command.
ArgSpec trailing(std::string_view id, Kind kind, std::string_view help) {
    return {id, Form::trailing, kind, true, std::string(help)};
}

CommandSpec leaf(std::string_view name, std::string_view about, std::vector<ArgSpec> args = {}) {
    return {std::string(name), std::string(about), std::move(args), {}, Subcommand::none, {}, {}};
}
// Needs a subcommand unless told otherwise; `mcp` passes `optional` because it is also accepted
// alone. `args` belong to the group's own level, not to its children, which is why `mcp` has
// `config` here and the reader takes it from level 1.
CommandSpec group(std::string_view name, std::string_view about, std::vector<CommandSpec> subs,
                  Subcommand need = Subcommand::required, std::vector<ArgSpec> args = {}) {
    return {std::string(name), std::string(about), std::move(args), std::move(subs), need, {}, {}};
}

// Listed words, in the order they are offered.
constexpr ListedWord k_export_formats[] = {
    {"dotenv", "`NAME=\"value\"` lines"},
    {"json", "One JSON object"},
    {"yaml", "YAML double-quoted scalars"},
};
// Row order is part of the contract: the reader casts the index of the matched word to
// ConfigFormatArg, so toml is 0, json 1, yaml 2 and text 3. Add or move a row only together with
// the enum. The export formats above follow the same rule with Format.
constexpr ListedWord k_config_formats[] = {
    {"toml", "TOML, checked to parse"},
    {"json", "JSON, checked to parse"},
    {"yaml", "YAML, checked for UTF-8"},
    {"text", "Text, checked for UTF-8"},
};

constexpr std::string_view k_secret_name = "The secret's name";
constexpr std::string_view k_config_name = "The config's name";
constexpr std::string_view k_env_path = "The environment's path";
constexpr std::string_view k_other_version = "A version other than the latest";

// Builds the whole tree anew on each call. Names here are compared with the literals in the
// readers, and nothing ties the two together at compile time: a new command needs an entry here, a
// record and a branch in the matching reader.
std::vector<CommandSpec> commands() {
    using enum Kind;
    // `using enum` lets kinds be written bare as `text` or `path`. The list's nesting mirrors the
    // levels of a match: an outer entry is level 1 and an entry inside a group is level 2. Its
    // elements are copied into the vector, since an initializer list hands out const elements, so
    // CommandSpec has to stay copyable.
    return {
        leaf("init", "Create a project: its key, its vault and its recovery kit",
             {positional("project", text, true, "The project's name"),
              option("server", text, true, "The server to pin this project to"),
              option("kit", path, false,
                     "Where to write the recovery kit (default: ./<project>-recovery.zvkit)")}),
        group("env", "Manage environments: add, ls, rm, repair",
              {leaf("add", "Create an environment below a known node",
                    {positional("path", text, true, k_env_path)}),
               leaf("ls", "Show the known tree, refreshed by rediscovery",
                    {positional("path", text, false, "Only this project or subtree")}),
               leaf("rm", "Delete an environment's vault",
                    {positional("path", text, true, k_env_path),
                     flag("recursive", "Also delete every environment below it")}),
               leaf("repair", "Re-create an expired vault at its vault id and rebuild its children",
                    {positional("path", text, true, k_env_path)})}),
        group("key", "Export or import a node key (delegation)",
              {leaf("export", "Write a delegation kit for a node. Its holder owns the whole subtree",
                    {positional("path", text, true, "The node's path"),
                     option("out", path, false, "Where to write the kit"),
                     flag("yes", "Skip the confirmation")}),
               leaf("import", "Import a recovery or delegation kit and discover its subtree",
                    {positional("kit", path, true, "The kit")})}),
        leaf("recover", "Restore a project on this machine from its recovery kit",
             {positional("kit", path, true, "The recovery kit")}),
        leaf("set", "Set a secret. The value comes from stdin or a no-echo prompt",
             {positional("name", text, true, k_secret_name)}),
        leaf("get", "Print a secret's value",
             {positional("name", text, true, k_secret_name),
              option("version", u64, false, k_other_version)}),
        leaf("ls", "List secret names", {flag("all", "Include deleted secrets")}),
        leaf("history", "Show a secret's versions", {positional("name", text, true, k_secret_name)}),
        leaf("rm", "Delete a secret (a tombstone version; history is kept)",
             {positional("name", text, true, k_secret_name)}),
        group("config",
              "Config documents: set, get, ls, history, rm. A `config` token can read them and never a secret",
              {leaf("set",
                    "Set a config document. The body comes from --file or stdin, never from an argument, "
                    "and is checked before it is sent",
                    {positional("name", text, true, k_config_name),
                     one_of("format", k_config_formats, "toml, json, yaml or text"),
                     option("file", path, false, "Read the body from this file instead of stdin"),
                     flag("allow_literals",
                          "Write it even if it holds a credential literal (a key, a token, a PEM block). "
                          "Every config reader could read that literal")}),
               leaf("get", "Print a config document's body, exactly as stored",
                    {positional("name", text, true, k_config_name),
                     option("version", u64, false, k_other_version)}),
               leaf("ls", "List config names", {flag("all", "Include deleted configs")}),
               leaf("history", "Show a config's versions", {positional("name", text, true, k_config_name)}),
               leaf("rm", "Delete a config (a tombstone version; history is kept)",
                    {positional("name", text, true, k_config_name)})}),
        leaf("run", "Run a command with the environment's secrets in its environment",
             {names_list("only", "Inject only these names"),
              trailing("command", os_string, "The command and its arguments")}),
        leaf("export", "Write decrypted secrets to stdout or a new 0600 file",
             {one_of("format", k_export_formats, "dotenv, json or yaml"),
              option("out", path, false, "The file to write (default: stdout)"),
              flag("force", "Replace an existing --out file"),
              names_list("only", "Export only these names")}),
        group("token", "Mint, list, revoke and report access tokens",
              {leaf("mint", "Mint a token for the environment (owner only); it is printed exactly once",
                    {option("scope", text, true, "meta, append, read, admin, config or config-write"),
                     option("ttl", text, false, "Lifetime, e.g. 30d, 12h (default: 90d; admin 1d)"),
                     names_list("only", "Read tokens only: the names this token may read")}),
               leaf("ls", "List the environment's tokens"),
               leaf("revoke",
                    "Revoke a token. --rotate also moves the vault to fresh keys in the same step (owner only)",
                    {positional("id", text, true, "The token's id"),
                     flag("rotate", "Rotate the vault in the same step")}),
               leaf("report",
                    "Report a leaked token so the server revokes it. The token comes from --file or stdin, "
                    "never an argument, and is never sent: only a signature proving possession is",
                    {option("file", path, false, "Read the token from this file instead of stdin"),
                     option("server", text, false,
                            "The token's server (default: the server variable, else the project here that "
                            "knows the token's vault)")})}),
        leaf("rotate",
             "Move the environment's vault to a new generation: fresh keys, every record re-encrypted and "
             "re-signed. Owner only"),
        leaf("rekey",
             "Re-root a node (default: the selected environment): a fresh key and fresh vaults for it and "
             "every environment below it. Neither the old key nor any token reaches the new vaults; every token "
             "there dies and must be minted again. An ancestor's key reaches them once the node is relinked in its "
             "parent, which the rekey does when a key above the node is held here",
             {positional("path", text, false, "The node to re-root"),
              option("kit", path, false, "Where to write the new kit"),
              flag("resume", "Finish a rekey that was interrupted"),
              flag("abort", "Undo a rekey that was interrupted before its parent was relinked"),
              flag("take_over",
                   "Take over the claim another machine's unfinished rekey of the node left, when that machine is "
                   "gone, and retire the vaults it made")}),
        leaf("audit", "Fetch and verify the environment's audit chain"),
        leaf("status", "Show the environment's vault status"),
        leaf("ui",
             "Open the vault in a browser, served by this process on loopback. Keys stay here; tokens, "
             "revocations and deletions are confirmed in this terminal",
             {flag("no_open", "Print the link without opening a browser")}),
        group("mcp", "The metadata-only MCP server: `mcp setup <project>`, then `mcp`",
              {leaf("setup",
                    "Mint a meta token for every environment of a project and write the MCP server's "
                    "configuration (mode 0600). Meta tokens cannot decrypt values",
                    {positional("project", text, true, "The project"),
                     option("ttl", text, false, "Token lifetime, e.g. 90d (the default)")})},
              Subcommand::optional,
              {option("config", path, false,
                      "The MCP server's configuration (default: <config dir>/mcp.toml)")}),
    };
}

}  // namespace

// Gives the reader the same array that the table is built from, so the words offered and the words
// accepted cannot drift apart. The span stays valid for the whole run because the array is static.
std::span<const ListedWord> export_formats() { return k_export_formats; }
std::span<const ListedWord> config_formats() { return k_config_formats; }

// Puts the commands under one root named by the brand. That root is level 0 of a match, which is
// why the reader starts looking for the command at level 1.
CommandSpec Cli::command_for(const home::Brand& brand) {
    ArgSpec env = option("env", Kind::text, false, "");
    // Marks the option as one that is not bound to the top level; `read` therefore looks for it in
    // every matched level.
    env.global = true;
    // The placeholders are filled in order, first the variable's name, then the project file's.
    // The prefix is joined as it stands, so it has to bring its own separator: `ZV_` gives
    // `ZV_ENV`, `ZV` would give `ZVENV`.
    env.help = fill("Environment path, e.g. acme/dev (else {}, else the nearest {})",
                    {std::string(brand.env_prefix) + "ENV", brand.project_file});
    // `required` is the default but must be spelled out here to reach the argument list after it.
    CommandSpec top = group(brand.name, brand.about, commands(), Subcommand::required, {std::move(env)});
    // Version and closing text are set on the root alone; the subcommands keep the empty values
    // from `leaf` and `group`.
    top.version = k_version;
    top.after_help = k_closing_notice;
    return top;
}

}  // namespace zv::cli::command_line
