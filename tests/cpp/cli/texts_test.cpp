// Every about and help text of the command line, as the product fixes them, must appear verbatim
// in the rendered help; and the brand names the tool wherever it shows up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/command_line.hpp"

using namespace zv::cli;
using namespace zv::cli::command_line;

namespace {

// One row per command. The test renders that command's help and its parent's help and looks for
// these strings in them.
struct Texts {
    // {"config", "set"} stands for `zv config set`, whose parent is `zv config`; a single word has
    // the top level as its parent. It must not be empty, since the parent is made by dropping the
    // last word.
    std::vector<std::string> words;  // the command's path below the top level
    std::string about;
    std::vector<std::string> helps;  // argument helps and listed-word helps
};

// Each string is matched character for character, including backquotes and capitals, so a change
// of wording in the grammar has to be made here as well, and a new command needs its own row.
const std::vector<Texts> k_texts = {
    {{"export"},
     "Write decrypted secrets to stdout or a new 0600 file",
     {"`NAME=\"value\"` lines", "One JSON object", "YAML double-quoted scalars", "dotenv, json or yaml", "The file to write (default: stdout)", "Replace an existing --out file", "Export only these names"}},
    {{"set"},
     "Set a secret. The value comes from stdin or a no-echo prompt",
     {"The secret's name"}},
    {{"get"},
     "Print a secret's value",
     {"The secret's name", "A version other than the latest"}},
    {{"ls"},
     "List secret names",
     {"Include deleted secrets"}},
    {{"history"},
     "Show a secret's versions",
     {"The secret's name"}},
    {{"rm"},
     "Delete a secret (a tombstone version; history is kept)",
     {"The secret's name"}},
    {{"run"},
     "Run a command with the environment's secrets in its environment",
     {"Inject only these names", "The command and its arguments"}},
    {{"rotate"},
     "Move the environment's vault to a new generation: fresh keys, every record re-encrypted and re-signed. Owner only",
     {}},
    {{"audit"},
     "Fetch and verify the environment's audit chain",
     {}},
    {{"status"},
     "Show the environment's vault status",
     {}},
    {{"init"},
     "Create a project: its key, its vault and its recovery kit",
     {"The project's name", "The server to pin this project to", "Where to write the recovery kit (default: ./<project>-recovery.zvkit)"}},
    {{"recover"},
     "Restore a project on this machine from its recovery kit",
     {"The recovery kit"}},
    {{"rekey"},
     "Re-root a node (default: the selected environment): a fresh key and fresh vaults for it and every environment below it. Neither the old key nor any token reaches the new vaults; every token there dies and must be minted again. An ancestor's key reaches them once the node is relinked in its parent, which the rekey does when a key above the node is held here",
     {"The node to re-root", "Where to write the new kit", "Finish a rekey that was interrupted", "Undo a rekey that was interrupted before its parent was relinked", "Take over the claim another machine's unfinished rekey of the node left, when that machine is gone, and retire the vaults it made"}},
    {{"ui"},
     "Open the vault in a browser, served by this process on loopback. Keys stay here; tokens, revocations and deletions are confirmed in this terminal",
     {"Print the link without opening a browser"}},
    {{"config"},
     "Config documents: set, get, ls, history, rm. A `config` token can read them and never a secret",
     {}},
    {{"mcp"},
     "The metadata-only MCP server: `mcp setup <project>`, then `mcp`",
     {"The MCP server's configuration (default: <config dir>/mcp.toml)"}},
    {{"env"},
     "Manage environments: add, ls, rm, repair",
     {}},
    {{"key"},
     "Export or import a node key (delegation)",
     {}},
    {{"token"},
     "Mint, list, revoke and report access tokens",
     {}},
    {{"config", "set"},
     "Set a config document. The body comes from --file or stdin, never from an argument, and is checked before it is sent",
     {"TOML, checked to parse", "JSON, checked to parse", "YAML, checked for UTF-8", "Text, checked for UTF-8", "The config's name", "toml, json, yaml or text", "Read the body from this file instead of stdin", "Write it even if it holds a credential literal (a key, a token, a PEM block). Every config reader could read that literal"}},
    {{"config", "get"},
     "Print a config document's body, exactly as stored",
     {"The config's name", "A version other than the latest"}},
    {{"config", "ls"},
     "List config names",
     {"Include deleted configs"}},
    {{"config", "history"},
     "Show a config's versions",
     {"The config's name"}},
    {{"config", "rm"},
     "Delete a config (a tombstone version; history is kept)",
     {"The config's name"}},
    {{"mcp", "setup"},
     "Mint a meta token for every environment of a project and write the MCP server's configuration (mode 0600). Meta tokens cannot decrypt values",
     {"The project", "Token lifetime, e.g. 90d (the default)"}},
    {{"env", "add"},
     "Create an environment below a known node",
     {"The environment's path"}},
    {{"env", "ls"},
     "Show the known tree, refreshed by rediscovery",
     {"Only this project or subtree"}},
    {{"env", "rm"},
     "Delete an environment's vault",
     {"The environment's path", "Also delete every environment below it"}},
    {{"env", "repair"},
     "Re-create an expired vault at its vault id and rebuild its children",
     {"The environment's path"}},
    {{"key", "export"},
     "Write a delegation kit for a node. Its holder owns the whole subtree",
     {"The node's path", "Where to write the kit", "Skip the confirmation"}},
    {{"key", "import"},
     "Import a recovery or delegation kit and discover its subtree",
     {"The kit"}},
    {{"token", "mint"},
     "Mint a token for the environment (owner only); it is printed exactly once",
     {"meta, append, read, admin, config or config-write", "Lifetime, e.g. 30d, 12h (default: 90d; admin 1d)", "Read tokens only: the names this token may read"}},
    {{"token", "ls"},
     "List the environment's tokens",
     {}},
    {{"token", "revoke"},
     "Revoke a token. --rotate also moves the vault to fresh keys in the same step (owner only)",
     {"The token's id", "Rotate the vault in the same step"}},
    {{"token", "report"},
     "Report a leaked token so the server revokes it. The token comes from --file or stdin, never an argument, and is never sent: only a signature proving possession is",
     {"Read the token from this file instead of stdin", "The token's server (default: the server variable, else the project here that knows the token's vault)"}},
};

// Expected in the help of each command in the table, even of groups such as `config` that only
// hold other commands.
const std::string k_env_help = "Environment path, e.g. acme/dev (else ZV_ENV, else the nearest .zv.toml)";

// Help, version and usage errors all leave parse() through its error side, as an Exit with status,
// stream and text; a parse that succeeds is therefore a test failure here. The check is EXPECT
// because gtest's fatal ASSERT macros cannot be used in a function that returns a value.
Exit outcome(const zv::home::Brand& brand, std::vector<std::string> args) {
    auto r = parse(brand, args);
    EXPECT_FALSE(r.has_value());
    // error() may not be read while r holds a value, so a failed expectation yields an empty Exit
    // and the test carries on.
    return r ? Exit{} : r.error();
}

// Builds the argument list around the command path: {"env", "add"} becomes `zv env add --help`,
// and {} asks for the top-level help. words is taken by value because it is changed.
Exit help_of(std::vector<std::string> words) {
    words.insert(words.begin(), "zv");
    words.push_back("--help");
    return outcome(zv::home::k_brand, words);
}

}  // namespace

// The searches need each text in one unbroken run, so the rendered help must not wrap long lines:
// a break inside the rekey text would make find() miss it.
TEST(GrammarTexts, EveryAboutAndHelpAppearsVerbatim) {
    for (const Texts& t : k_texts) {
        std::string path;
        for (const auto& w : t.words) path += " " + w;
        // Puts the command's name, such as `zv token mint`, on failures in this round; the checks
        // alone would not tell which row failed.
        SCOPED_TRACE("zv" + path);
        const Exit own = help_of(t.words);
        EXPECT_EQ(own.status, 0);
        EXPECT_EQ(own.stream, Stream::out);
        EXPECT_NE(own.text.find(t.about), std::string::npos);
        for (const auto& h : t.helps) EXPECT_NE(own.text.find(h), std::string::npos) << h;
        EXPECT_NE(own.text.find(k_env_help), std::string::npos);
        // The parent lists the command with its about text.
        const Exit parent = help_of({t.words.begin(), t.words.end() - 1});
        // Two spaces before and one after make the word stand alone as a list entry; a bare search
        // for "ls" could hit the middle of another word.
        EXPECT_NE(parent.text.find("  " + t.words.back() + " "), std::string::npos);
        EXPECT_NE(parent.text.find(t.about), std::string::npos);
    }
}

// Each search starts behind the previous hit, so a name listed too early is not found and the
// order is checked along with presence.
TEST(GrammarTexts, TopLevelListsTheCommandsInOrderAndEndsWithTheNotice) {
    const Exit top = help_of({});
    std::size_t at = 0;
    for (const char* name : {"init", "env", "key", "recover", "set", "get", "ls", "history", "rm", "config", "run",
                             "export", "token", "rotate", "rekey", "audit", "status", "ui", "mcp"}) {
        const std::size_t found = top.text.find(std::string("\n  ") + name + " ", at);
        // Has to stop the test: npos + 1 wraps to 0, and the next search would start again from
        // the top.
        ASSERT_NE(found, std::string::npos) << name;
        at = found + 1;
    }
    const std::string notice =
        "zemlar-vault has not been independently audited. Its formats may change before 1.0. Use it at your own "
        "risk.\n";
    // With a shorter text the subtraction would wrap and substr() would throw, so the length is
    // settled first.
    ASSERT_GE(top.text.size(), notice.size());
    EXPECT_EQ(top.text.substr(top.text.size() - notice.size()), notice);
    // The notice belongs to the top level; a subcommand's help leaves it out.
    EXPECT_EQ(help_of({"config", "set"}).text.find("independently audited"), std::string::npos);
}

TEST(GrammarTexts, TheBrandNamesTheTool) {
    // Differs from the default brand in the parts that the checks below look at. No field spells
    // XV_ENV: the help has to put that name together from the brand, so a fixed ZV_ENV in the text
    // would be noticed.
    constexpr zv::home::Brand other{"xv", "product-x: a tool for tests", "XV_HOME", "XV_", ".xv.toml", "product-x",
                          "product-x", "xv", "xv-mcp"};
    // The first argument is still zv, so xv in the output can only come from the brand.
    const Exit top = outcome(other, {"zv", "--help"});
    EXPECT_TRUE(top.text.starts_with("product-x: a tool for tests\n")) << top.text;
    EXPECT_NE(top.text.find("Usage: xv "), std::string::npos);
    EXPECT_NE(top.text.find("(else XV_ENV, else the nearest .xv.toml)"), std::string::npos);
    EXPECT_EQ(top.text.find("ZV_ENV"), std::string::npos);

    // Whole Exit values are compared, so status, stream and the closing newline count too. The
    // version number is written out here and must follow the tool's own.
    EXPECT_EQ(outcome(other, {"zv", "--version"}), (Exit{0, Stream::out, "xv 0.4.0\n"}));
    EXPECT_EQ(outcome(zv::home::k_brand, {"/usr/local/bin/other-name", "-V"}), (Exit{0, Stream::out, "zv 0.4.0\n"}));

    // The program name given in the arguments plays no part in usage lines.
    const Exit error = outcome(other, {"/opt/zv", "config", "get"});
    EXPECT_EQ(error.status, 2);
    EXPECT_NE(error.text.find("Usage: xv config get "), std::string::npos) << error.text;
    EXPECT_NE(outcome(other, {"zv", "config", "set", "--help"}).text.find("(else XV_ENV, else the nearest .xv.toml)"),
              std::string::npos);
}
