// Argument lists against the record they must give, or the status and stream they must end with.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "cli/command_line.hpp"
#include "cli/command_line_match.hpp"
#include "util/text.hpp"

using namespace zv::cli;
using namespace zv::cli::command_line;

namespace {

// An exit instead of a record. A usage error's text starts with "error: "; help does not.
struct Ends {
    // 2 for a rejected command line and for a group named without a subcommand, 0 only for help
    // that was asked for.
    int status;
    // Requested help is ordinary output and goes to stdout; help shown because nothing could be
    // run goes to stderr, as errors do.
    Stream stream;
    bool usage_error;
    std::string needle;  // must occur in the text
};

// A rejected command line. The needle is usually the offending word in quotes, as in 'b' for `get
// a b`, or the placeholder of what is missing, as in <NAME> for a lone `get`. Left empty, it
// matches any text, since an empty string is found at position 0.
Ends usage(std::string needle = {}) { return {2, Stream::err, true, std::move(needle)}; }
// Help for a group that was given nothing to do, such as `zv` or `zv config`. An option at the
// group's own level turns this into a usage error: `config --env acme/dev` must say that a
// subcommand is required. An option one level up does not, so `--env a config` still prints the
// help. `mcp` is the exception among the groups, because alone it gives a record.
Ends bare_help(std::string about) { return {2, Stream::err, false, std::move(about)}; }
// Help that was asked for, by option or by the word `help`. Words are judged from left to right,
// so `get --help --bogus` prints help although NAME is missing and a bad option follows, while
// `get --bogus --help` is refused at '--bogus'.
Ends help(std::string about) { return {0, Stream::out, false, std::move(about)}; }

// Wraps any alternative of Command, including the nested group commands, in the full record that
// parse returns. Leaving env out means no `--env` was given, which differs from an empty one:
// `--env= status` must record "" and not nullopt.
template <class Alt>
Cli rec(Alt alt, std::optional<std::string> env = std::nullopt) {
    return Cli{std::move(env), Command{std::move(alt)}};
}

struct Case {
    // Each element is one argument as the program receives it, after any shell has split the line.
    // That is why "", " 7" and "A,B" can be written directly, and why the parser itself must split
    // the commas: `--only=a,,b,` gives "a", "", "b" and "", with the empty pieces kept.
    std::vector<std::string> words;  // after the program name
    // The alternative held here decides which half of the table test runs: a record is compared
    // whole, an ending by its status, stream and text.
    std::variant<Cli, Ends> want;
};

using C = Command;
using Strings = std::vector<std::string>;
// 18446744073709551615, the largest version that fits. The table has a row at this value and one
// just above it, which must be refused and not wrap round to 0.
constexpr std::uint64_t k_max = std::numeric_limits<std::uint64_t>::max();

// Rules that the rows pin down together: an option takes the next word even if it names a command,
// so `--env get NAME` fails at 'NAME', but `--only --` is left without a value. Words after `--`
// in `run` belong to the program, later `--` included, and none may stand before it. Empty paths
// are refused, while an empty secret name is accepted. Scopes, lifetimes and environment names are
// not checked at this stage, so `--scope bogus` and `--ttl=forever` still give records. Commands
// and formats match by exact case, and shortened commands are refused.
const std::vector<Case> k_cases = {
    // The top level.
    {{}, bare_help("Usage: zv [OPTIONS] <COMMAND>")},
    {{"--help"}, help("Usage: zv [OPTIONS] <COMMAND>")},
    {{"-h"}, help("zemlar-vault has not been independently audited")},
    {{"help"}, help("Usage: zv [OPTIONS] <COMMAND>")},
    {{"--help=x"}, usage("--help")},
    {{"--env", "acme/dev"}, usage("a subcommand is required")},
    {{"bogus"}, usage("the subcommand 'bogus' wasn't recognized")},
    {{"Get", "NAME"}, usage("'Get'")},
    {{"ge", "NAME"}, usage("'ge'")},
    {{"-x"}, usage("'-x'")},
    {{"--", "get", "x"}, usage("'get'")},
    {{"get", "-V"}, usage("'-V'")},
    {{"config", "--version"}, usage("'--version'")},
    {{"get", "--help", "--bogus"}, help("Print a secret's value")},
    {{"get", "--bogus", "--help"}, usage("'--bogus'")},
    {{"help", "config", "set"}, help("Usage: zv config set [OPTIONS] --format <FORMAT> <NAME>")},
    {{"config", "help", "rm"}, help("Delete a config (a tombstone version; history is kept)")},
    {{"mcp", "help", "setup"}, help("Usage: zv mcp setup [OPTIONS] <PROJECT>")},
    {{"help", "bogus"}, usage("'bogus'")},

    // `--env` at every level; the deepest wins; once per level.
    {{"get", "NAME", "--env", "acme/dev"}, rec(C::Get{"NAME", {}}, "acme/dev")},
    {{"--env", "acme/dev", "get", "NAME"}, rec(C::Get{"NAME", {}}, "acme/dev")},
    {{"get", "--env=acme/dev", "NAME"}, rec(C::Get{"NAME", {}}, "acme/dev")},
    {{"--env", "a", "get", "NAME", "--env", "b"}, rec(C::Get{"NAME", {}}, "b")},
    {{"--env", "a", "--env", "b", "get", "NAME"}, usage("more than once")},
    {{"get", "NAME", "--env", "a", "--env", "b"}, usage("more than once")},
    {{"--env", "a", "config", "--env", "b", "rm", "app"}, rec(ConfigCommand{ConfigCommand::Rm{"app"}}, "b")},
    {{"config", "--env", "b", "rm", "app", "--env", "c"}, rec(ConfigCommand{ConfigCommand::Rm{"app"}}, "c")},
    {{"--env", "a", "config", "rm", "app"}, rec(ConfigCommand{ConfigCommand::Rm{"app"}}, "a")},
    {{"--env=", "status"}, rec(C::Status{}, "")},
    {{"status", "--env"}, usage("--env <ENV>")},
    {{"--env", "get", "NAME"}, usage("'NAME'")},  // the option took "get" as its value
    {{"init", "acme", "--server", "s", "--env", "x"}, rec(C::Init{"acme", "s", {}}, "x")},

    // Vault commands.
    {{"get", "NAME", "--version", "0"}, rec(C::Get{"NAME", 0})},
    {{"get", "NAME", "--version", "+7"}, rec(C::Get{"NAME", 7})},
    {{"get", "--version", "3", "NAME"}, rec(C::Get{"NAME", 3})},
    {{"get", "NAME", "--version=007"}, rec(C::Get{"NAME", 7})},
    {{"get", "NAME", "--version", "18446744073709551615"}, rec(C::Get{"NAME", k_max})},
    {{"get", "NAME", "--version", "18446744073709551616"}, usage("18446744073709551616")},
    {{"get", "NAME", "--version", "-1"}, usage("--version")},
    {{"get", "NAME", "--version=-1"}, usage("'-1'")},
    {{"get", "NAME", "--version", "1.5"}, usage("'1.5'")},
    {{"get", "NAME", "--version", "0x10"}, usage("'0x10'")},
    {{"get", "NAME", "--version", ""}, usage("''")},
    {{"get", "NAME", "--version", "+"}, usage("'+'")},
    {{"get", "NAME", "--version", " 7"}, usage("' 7'")},
    {{"get", "NAME", "--version"}, usage("needs a value")},
    {{"get", "NAME", "--all"}, usage("'--all'")},
    {{"get"}, usage("<NAME>")},
    {{"get", "a", "b"}, usage("'b'")},
    {{"set", ""}, rec(C::Set{""})},
    {{"set", "-"}, rec(C::Set{"-"})},
    {{"set", "--", "-odd"}, rec(C::Set{"-odd"})},
    {{"set", "NAME", "value"}, usage("'value'")},
    {{"set", "help"}, rec(C::Set{"help"})},  // only groups take `help` as a word of their own
    {{"history", "NAME"}, rec(C::History{"NAME"})},
    {{"history"}, usage("<NAME>")},
    {{"rm", "NAME"}, rec(C::Rm{"NAME"})},
    {{"ls"}, rec(C::Ls{false})},
    {{"ls", "--all"}, rec(C::Ls{true})},
    {{"ls", "--all", "--all"}, usage("more than once")},
    {{"ls", "--all=true"}, usage("takes no value")},
    {{"ls", "x"}, usage("'x'")},
    {{"run", "--only", "A,B", "--only", "C", "--", "env", "-i"}, rec(C::Run{{"A", "B", "C"}, {"env", "-i"}})},
    {{"run", "--", "--only", "X"}, rec(C::Run{{}, {"--only", "X"}})},
    {{"run", "--", "prog", "-h", "--version"}, rec(C::Run{{}, {"prog", "-h", "--version"}})},
    {{"run", "--", "a", "--", "--env", "b"}, rec(C::Run{{}, {"a", "--", "--env", "b"}})},
    {{"run", "--only=a,,b,", "--", ""}, rec(C::Run{{"a", "", "b", ""}, {""}})},
    {{"run", "--only", "A"}, usage("<COMMAND>...")},
    {{"run", "--only", "A", "--"}, usage("<COMMAND>...")},
    {{"run", "env", "--", "x"}, usage("'env'")},
    {{"run", "--only", "--", "x"}, usage("needs a value")},
    {{"export", "--format", "json", "--force"}, rec(C::Export{Format::json, {}, true, {}})},
    {{"export", "--format=yaml", "--out", "s.yaml", "--only", "a", "--only", "b,c"},
     rec(C::Export{Format::yaml, Path("s.yaml"), false, {"a", "b", "c"}})},
    {{"export", "--format", "dotenv"}, rec(C::Export{Format::dotenv, {}, false, {}})},
    {{"export", "--format", "JSON"}, usage("possible values: dotenv, json, yaml")},
    {{"export"}, usage("--format <FORMAT>")},
    {{"export", "--format", "json", "--format", "json"}, usage("more than once")},
    {{"export", "--format", "json", "--out", ""}, usage("--out <OUT>")},
    {{"export", "--format", "json", "--out="}, usage("--out <OUT>")},
    {{"rotate"}, rec(C::Rotate{})},
    {{"rotate", "now"}, usage("'now'")},
    {{"audit"}, rec(C::Audit{})},
    {{"status"}, rec(C::Status{})},

    // Project commands.
    {{"init", "acme", "--server", "https://s"}, rec(C::Init{"acme", "https://s", {}})},
    {{"init", "--server", "https://s", "acme", "--kit", "k.zvkit"},
     rec(C::Init{"acme", "https://s", Path("k.zvkit")})},
    {{"init", "acme"}, usage("--server <SERVER>")},
    {{"init", "--server", "s"}, usage("<PROJECT>")},
    {{"init", "acme", "--server", "s", "--kit", ""}, usage("--kit <KIT>")},
    {{"init", "a", "b", "--server", "s"}, usage("'b'")},
    {{"recover", "./k.zvkit"}, rec(C::Recover{Path("./k.zvkit")})},
    {{"recover"}, usage("<KIT>")},
    {{"recover", ""}, usage("<KIT>")},
    {{"recover", "k", "--kit", "x"}, usage("'--kit'")},
    {{"rekey"}, rec(C::Rekey{})},
    {{"rekey", "--resume", "--abort"}, rec(C::Rekey{{}, {}, true, true, false})},
    {{"rekey", "acme/dev", "--kit", "new.zvkit"}, rec(C::Rekey{"acme/dev", Path("new.zvkit"), false, false, false})},
    {{"rekey", "a", "b"}, usage("'b'")},
    {{"rekey", "--kit="}, usage("--kit <KIT>")},
    {{"ui"}, rec(C::Ui{false})},
    {{"ui", "--no-open"}, rec(C::Ui{true})},
    {{"ui", "--no_open"}, usage("'--no_open'")},
    {{"ui", "x"}, usage("'x'")},

    // Config commands.
    {{"config"}, bare_help("Config documents: set, get, ls, history, rm.")},
    {{"--env", "a", "config"}, bare_help("Usage: zv config [OPTIONS] <COMMAND>")},
    {{"config", "--env", "acme/dev"}, usage("a subcommand is required")},
    {{"config", "set", "app", "--format", "toml"},
     rec(ConfigCommand{ConfigCommand::Set{"app", ConfigFormatArg::toml, {}, false}})},
    {{"config", "set", "--format=json", "app", "--file", "./app.json", "--allow-literals"},
     rec(ConfigCommand{ConfigCommand::Set{"app", ConfigFormatArg::json, Path("./app.json"), true}})},
    {{"config", "set", "app", "--format", "text"},
     rec(ConfigCommand{ConfigCommand::Set{"app", ConfigFormatArg::text, {}, false}})},
    {{"config", "set", "app"}, usage("--format <FORMAT>")},
    {{"config", "set", "app", "--format", "TOML"}, usage("possible values: toml, json, yaml, text")},
    {{"config", "set", "app", "--format", "ini"}, usage("possible values: toml, json, yaml, text")},
    {{"config", "set", "app", "--format", "toml", "body"}, usage("'body'")},
    {{"config", "set", "app", "--format", "toml", "--file", ""}, usage("--file <FILE>")},
    {{"config", "set", "app", "--format", "toml", "--allow-literals=yes"}, usage("takes no value")},
    {{"config", "get", "app"}, rec(ConfigCommand{ConfigCommand::Get{"app", {}}})},
    {{"config", "get", "app", "--version", "7"}, rec(ConfigCommand{ConfigCommand::Get{"app", 7}})},
    {{"config", "get", "app", "--version", "x"}, usage("'x'")},
    {{"config", "get", "app", "--version=-1"}, usage("'-1'")},
    {{"config", "ls"}, rec(ConfigCommand{ConfigCommand::Ls{false}})},
    {{"config", "ls", "--all"}, rec(ConfigCommand{ConfigCommand::Ls{true}})},
    {{"config", "ls", "--all", "--all"}, usage("more than once")},
    {{"config", "history", "app"}, rec(ConfigCommand{ConfigCommand::History{"app"}})},
    {{"config", "history"}, usage("<NAME>")},
    {{"config", "rm"}, usage("<NAME>")},
    {{"config", "rm", "app", "--env", "acme/dev"}, rec(ConfigCommand{ConfigCommand::Rm{"app"}}, "acme/dev")},
    {{"config", "Set"}, usage("'Set'")},
    {{"config", "list"}, usage("'list'")},
    {{"config", "--", "set"}, usage("'set'")},

    // MCP commands.
    {{"mcp"}, rec(C::Mcp{})},
    {{"mcp", "--config", "./mcp.toml"}, rec(C::Mcp{{}, Path("./mcp.toml")})},
    {{"mcp", "setup", "acme"}, rec(C::Mcp{McpCommand{McpCommand::Setup{"acme", {}}}, {}})},
    {{"mcp", "setup", "acme", "--ttl", "30d"}, rec(C::Mcp{McpCommand{McpCommand::Setup{"acme", "30d"}}, {}})},
    {{"mcp", "setup", "acme", "--ttl=forever"}, rec(C::Mcp{McpCommand{McpCommand::Setup{"acme", "forever"}}, {}})},
    {{"mcp", "--config", "./mcp.toml", "setup", "acme"},
     rec(C::Mcp{McpCommand{McpCommand::Setup{"acme", {}}}, Path("./mcp.toml")})},
    {{"mcp", "setup", "demo", "--env", "acme/dev"},
     rec(C::Mcp{McpCommand{McpCommand::Setup{"demo", {}}}, {}}, "acme/dev")},
    {{"mcp", "setup", "acme", "--config", "./mcp.toml"}, usage("'--config'")},
    {{"mcp", "setup"}, usage("<PROJECT>")},
    {{"mcp", "setup", "--env", "acme/dev"}, usage("<PROJECT>")},
    {{"mcp", "setup", "a", "b"}, usage("'b'")},
    {{"mcp", "setup", "acme", "--ttl", "1d", "--ttl", "2d"}, usage("more than once")},
    {{"mcp", "start"}, usage("'start'")},
    {{"mcp", "--config", ""}, usage("--config <CONFIG>")},
    {{"mcp", "--config"}, usage("needs a value")},
    {{"mcp", "--help"}, help("--config <CONFIG>")},

    // Environment and key commands.
    {{"env"}, bare_help("Manage environments: add, ls, rm, repair")},
    {{"key"}, bare_help("Export or import a node key (delegation)")},
    {{"env", "--env", "acme/dev"}, usage("a subcommand is required")},
    {{"env", "ls"}, rec(EnvCommand{EnvCommand::Ls{}})},
    {{"env", "ls", "acme"}, rec(EnvCommand{EnvCommand::Ls{"acme"}})},
    {{"env", "rm", "acme/dev"}, rec(EnvCommand{EnvCommand::Rm{"acme/dev", false}})},
    {{"env", "rm", "--recursive", "acme/dev"}, rec(EnvCommand{EnvCommand::Rm{"acme/dev", true}})},
    {{"env", "rm", "acme/dev", "--recursive"}, rec(EnvCommand{EnvCommand::Rm{"acme/dev", true}})},
    {{"env", "rm"}, usage("<PATH>")},
    {{"env", "add", "a", "b"}, usage("'b'")},
    {{"env", "add", "Acme"}, rec(EnvCommand{EnvCommand::Add{"Acme"}})},
    {{"env", "repair", "acme/dev"}, rec(EnvCommand{EnvCommand::Repair{"acme/dev"}})},
    {{"key", "export", "acme", "--out=kit.zvkit"}, rec(KeyCommand{KeyCommand::Export{"acme", Path("kit.zvkit"), false}})},
    {{"key", "export", "acme", "--out", "kit.zvkit", "--yes"},
     rec(KeyCommand{KeyCommand::Export{"acme", Path("kit.zvkit"), true}})},
    {{"key", "export", "acme", "--out="}, usage("--out <OUT>")},
    {{"key", "export", "acme", "--yes", "--yes"}, usage("more than once")},
    {{"key", "export", "acme", "--yes=true"}, usage("takes no value")},
    {{"key", "export"}, usage("<PATH>")},
    {{"key", "import"}, usage("<KIT>")},
    {{"key", "import", "./x.zvkit"}, rec(KeyCommand{KeyCommand::Import{Path("./x.zvkit")}})},
    {{"env", "Add", "x"}, usage("'Add'")},
    {{"env", "rep", "x"}, usage("'rep'")},
    {{"key", "exp", "x"}, usage("'exp'")},

    // Token commands.
    {{"token"}, bare_help("Mint, list, revoke and report access tokens")},
    {{"token", "--env", "x"}, usage("a subcommand is required")},
    {{"token", "mint", "--scope", "read"}, rec(TokenCommand{TokenCommand::Mint{"read", {}, {}}})},
    {{"token", "mint", "--scope", "read", "--only", "a,b", "--only", "c"},
     rec(TokenCommand{TokenCommand::Mint{"read", {}, {"a", "b", "c"}}})},
    {{"token", "mint", "--scope=read", "--only=a", "--ttl", "12h"},
     rec(TokenCommand{TokenCommand::Mint{"read", "12h", {"a"}}})},
    {{"token", "mint", "--scope", "bogus"}, rec(TokenCommand{TokenCommand::Mint{"bogus", {}, {}}})},
    {{"token", "mint", "read"}, usage("'read'")},
    {{"token", "mint"}, usage("--scope <SCOPE>")},
    {{"token", "mint", "--scope", "admin", "--ttl", "1d", "--ttl", "2d"}, usage("more than once")},
    {{"token", "mint", "--scope", "a", "--scope", "b"}, usage("more than once")},
    {{"token", "ls"}, rec(TokenCommand{TokenCommand::Ls{}})},
    {{"token", "ls", "extra"}, usage("'extra'")},
    {{"token", "revoke", "0123"}, rec(TokenCommand{TokenCommand::Revoke{"0123", false}})},
    {{"token", "revoke", "--rotate", "0123"}, rec(TokenCommand{TokenCommand::Revoke{"0123", true}})},
    {{"token", "revoke", "--rotate", "ID1", "ID2"}, usage("'ID2'")},
    {{"token", "revoke", "--rotate=1", "ID1"}, usage("takes no value")},
    {{"token", "revoke"}, usage("<ID>")},
    {{"token", "report"}, rec(TokenCommand{TokenCommand::Report{}})},
    {{"token", "report", "--file", "leak.txt", "--server", "https://s"},
     rec(TokenCommand{TokenCommand::Report{Path("leak.txt"), "https://s"}})},
    {{"token", "report", "--file="}, usage("--file <FILE>")},
    {{"token", "report", "zvt_secret"}, usage("'zvt_secret'")},
    {{"token", "report", "--server", "a", "--server", "b"}, usage("more than once")},
    {{"token", "Mint"}, usage("'Mint'")},
    {{"token", "min"}, usage("'min'")},
};

// Quotes each word so that empty ones and stray spaces stay visible in a failure message: the
// words "set" and "" come out as zv 'set' ''. It is meant for reading and escapes nothing, so a
// quote inside a word is printed as it is.
std::string shown(const std::vector<std::string>& words) {
    std::string out = "zv";
    for (const auto& w : words) out += " '" + w + "'";
    return out;
}

}  // namespace

// Every row takes the same path: prepend the program name, parse, then check either the record or
// the ending. A new grammar rule normally needs only a new row.
TEST(GrammarParse, Table) {
    for (const Case& c : k_cases) {
        // parse expects the program name first, as in argv. Without it the first word of the row
        // would be taken for the name and dropped from the command line.
        std::vector<std::string> args{"zv"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        // All rows share the assertions below, so a line number alone would not tell which one
        // failed. The trace adds the command line to each failure until this iteration ends.
        SCOPED_TRACE(shown(c.words));
        const auto got = parse(zv::home::k_brand, args);
        // get_if gives null when the row holds an ending, which selects the second half of the
        // loop.
        if (const Cli* want = std::get_if<Cli>(&c.want)) {
            // This must be an ASSERT because got is dereferenced next. A failure here leaves the
            // whole test, so the rows after it are not run.
            ASSERT_TRUE(got.has_value()) << got.error().text;
            // The whole record is compared, the environment included. A flag or path that is set
            // without being asked for fails the row even though the row spells it as {} or false.
            EXPECT_TRUE(*got == *want);
            // The code below reads the row as an ending, and std::get would throw on a record.
            continue;
        }
        const Ends& want = std::get<Ends>(c.want);
        ASSERT_FALSE(got.has_value());
        // Refers into got, so it is valid only within this iteration.
        const Exit& exit = got.error();
        EXPECT_EQ(exit.status, want.status);
        EXPECT_EQ(exit.stream, want.stream);
        // Compares two booleans and so works both ways: a usage error must start with "error: ",
        // and a help text must not.
        EXPECT_EQ(exit.text.starts_with("error: "), want.usage_error) << exit.text;
        // Only a fragment has to occur, so the wording around it can change without touching the
        // table. Text that a user or script depends on therefore has to be inside the needle to be
        // protected.
        EXPECT_NE(exit.text.find(want.needle), std::string::npos) << exit.text;
        if (want.usage_error) {
            // Each usage error has to point the user to the help. Help texts are exempt from this
            // check.
            EXPECT_NE(exit.text.find("--help"), std::string::npos) << exit.text;
        }
    }
}

// A process can be started with no arguments at all, not even its own name, so parse must not
// assume that a first element exists.
TEST(GrammarParse, AnEmptyListIsTheProgramNameAlone) {
    const auto none = parse(zv::home::k_brand, std::vector<std::string>{});
    const auto bare = parse(zv::home::k_brand, std::vector<std::string>{"zv"});
    // Both results must be failures before error() may be read from them.
    ASSERT_FALSE(none.has_value());
    ASSERT_FALSE(bare.has_value());
    // Equality covers the entire ending. The two checks after it pin actual values, since two
    // endings could be equal and both wrong.
    EXPECT_EQ(none.error(), bare.error());
    EXPECT_EQ(none.error().status, 2);
    EXPECT_EQ(none.error().stream, Stream::err);
}

// The accepted form is one optional plus sign followed by ASCII digits and nothing else. Leading
// zeros do not change the base, so "0007" is 7, and "-0" is refused although its value would fit.
TEST(GrammarParse, U64Values) {
    struct Row {
        const char* text;
        // An optional keeps a parsed zero apart from a refusal: "0" gives 0, "" gives nothing.
        // Out-of-range text must give nothing too. In plain 64-bit arithmetic 18446744073709551616
        // would wrap to 0 and 99999999999999999999 to 7766279631452241919, both of which look like
        // valid numbers, so overflow has to be detected.
        std::optional<std::uint64_t> value;
    } rows[] = {
        {"0", 0},
        {"+0", 0},
        {"42", 42},
        {"+7", 7},
        {"0007", 7},
        {"18446744073709551615", k_max},
        {"+18446744073709551615", k_max},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++1", std::nullopt},
        {"-0", std::nullopt},
        {"-1", std::nullopt},
        {"1.5", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {"0b1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"\xd9\xa3", std::nullopt},  // a non-ASCII digit
    };
    // Comparing optionals checks both that a value is present and what it is. The quotes in the
    // message make the leading and trailing space rows readable.
    for (const Row& r : rows) EXPECT_EQ(zv::util::text::parse_u64(r.text), r.value) << "'" << r.text << "'";
}

// The reader cannot fail after a real match; fed a hand-made one that lacks what the description
// promises, it names what is missing.
TEST(GrammarParse, ReaderReportsWhatAMatchLacks) {
    // A level with a name and nothing matched on it, so any argument that its command requires is
    // absent.
    auto level = [](std::string name) { return MatchedLevel{std::move(name), {}}; };
    struct Row {
        // The levels run from the program name inward, each naming the subcommand chosen at the
        // one before. {zv, key, import} stands for `zv key import`, and {zv} alone for a line that
        // never chose a command.
        Matched matched;
        // Missing arguments are reported by their lower-case field name, as in "project", not by
        // the <PROJECT> placeholder that parse shows to users.
        std::string message;
    } rows[] = {
        {{level("zv")}, "a subcommand is required but one was not provided"},
        {{level("zv"), level("config")}, "a subcommand is required but one was not provided"},
        {{level("zv"), level("frobnicate")}, "the subcommand 'frobnicate' wasn't recognized"},
        {{level("zv"), level("token"), level("burn")}, "the subcommand 'burn' wasn't recognized"},
        {{level("zv"), level("init")}, "the following required argument was not provided: project"},
        {{level("zv"), level("key"), level("import")}, "the following required argument was not provided: kit"},
        {{level("zv"), level("token"), level("mint")}, "the following required argument was not provided: scope"},
        {{level("zv"), level("mcp"), level("setup")}, "the following required argument was not provided: project"},
    };
    // These matches go straight to read. parse would already have refused the corresponding
    // command lines, so the table above cannot reach these messages.
    for (const Row& r : rows) {
        const auto got = read(r.matched);
        ASSERT_FALSE(got.has_value()) << r.message;
        // The error here is the bare message and is compared whole, without the "error: " prefix
        // or the pointer to the help that parse puts in its usage errors.
        EXPECT_EQ(got.error(), r.message);
    }
    // Below `mcp`, only `setup` fills the subcommand.
    const auto mcp = read({level("zv"), level("mcp"), level("other")});
    // Needed before the dereference on the next line.
    ASSERT_TRUE(mcp.has_value());
    // The unknown level is ignored and the record is that of a plain `mcp`. From a real command
    // line this does not arise, because parse refuses `mcp start` at 'start'. Other groups differ:
    // an unknown level below `token` is reported as unrecognized.
    EXPECT_TRUE(*mcp == rec(Command::Mcp{}));
}
