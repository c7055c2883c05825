/*
 * Exercises the TOML form of the configuration in both directions: models go through write_config
 * and are compared with exact text, and documents go through read_config and are compared with
 * models. The golden text is also read back, which ties the two directions together. Documents
 * that must be refused go to expect_refusal, which checks the place and the message as the reader
 * renders them. The tests share only constants and helpers, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "state/state.hpp"
#include "state/toml.hpp"
#include "tests/cpp/support/toml_refusal.hpp"

using namespace zv;
using state::ConfigFile;
using state::ProjectState;
using state::TreeNode;

namespace {

// Dereferences the parse result unchecked, so the text must be a valid id of 32 hexadecimal
// digits.
proto::ids::VaultId vid(const char* hex) { return *proto::ids::VaultId::from_hex(hex); }

// Both ids are in lower case because they also appear inside expected output, and the writer emits
// lower case. k_b is k_a reversed, so an id attached to the wrong node changes the text.
constexpr const char* k_a = "00112233445566778899aabbccddeeff";
constexpr const char* k_b = "ffeeddccbbaa99887766554433221100";

// Asserts a refusal at a place, with a message, drawn as the reader draws it.
void expect_refusal(const std::string& doc, int line, int column, const std::string& message) {
    // The lambda reads the same text that it renders against, since a drawn refusal quotes the
    // offending line of the document.
    test::expect_toml_refusal([](const std::string& d) { return test::rendered(d, state::read_config(d)); }, doc, line, column, message);
}

}  // namespace

TEST(ConfigToml, GoldenTexts) {
    // An unset version leaves no line behind, while the projects header is written even when there
    // are no projects.
    EXPECT_EQ(*state::write_config(ConfigFile{}), "[projects]\n");
    // The version comes before the header because in TOML a plain key after [projects] would
    // belong to that table.
    EXPECT_EQ(*state::write_config(ConfigFile{1, {}}), "version = 1\n\n[projects]\n");

    ConfigFile c;
    ProjectState acme{"https://vault.example", {"acme", "acme/dev"}, {}};
    // The nodes are added out of order on purpose. The text lists acme, acme/dev, acme/dev-eu:
    // byte order, with a shorter key before a longer one that it begins. Keys with a slash are
    // quoted, as TOML bare keys cannot hold one.
    acme.tree["acme/dev"] = TreeNode{vid(k_b), true};
    acme.tree["acme"] = TreeNode{vid(k_a), false};
    acme.tree["acme/dev-eu"] = TreeNode{vid(k_a), false};
    c.projects["acme"] = acme;
    // Covers quoting twice: the space forces quotes around the name, and the quote and backslash
    // in the server are escaped. This project is written before acme although it is added later,
    // because 'O' (0x4F) sorts below 'a' (0x61). Its empty tree still gets a header.
    c.projects["Odd name"] = ProjectState{"s\"q\\", {}, {}};
    EXPECT_EQ(*state::write_config(c),
              "[projects.\"Odd name\"]\n"
              "server = \"s\\\"q\\\\\"\n"
              "held = []\n"
              "\n"
              "[projects.\"Odd name\".tree]\n"
              "\n"
              "[projects.acme]\n"
              "server = \"https://vault.example\"\n"
              "held = [\"acme\", \"acme/dev\"]\n"
              "\n"
              "[projects.acme.tree.acme]\n"
              "vault_id = \"00112233445566778899aabbccddeeff\"\n"
              "sealed = false\n"
              "\n"
              "[projects.acme.tree.\"acme/dev\"]\n"
              "vault_id = \"ffeeddccbbaa99887766554433221100\"\n"
              "sealed = true\n"
              "\n"
              "[projects.acme.tree.\"acme/dev-eu\"]\n"
              "vault_id = \"00112233445566778899aabbccddeeff\"\n"
              "sealed = false\n");
    // Reading what was written gives the model back, and writing it again the same bytes.
    auto back = state::read_config(*state::write_config(c));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, c);
}

TEST(ConfigToml, ReadsEveryTableFormAlike) {
    // Headers, dotted keys, inline tables and positional arrays must all give one model. The first
    // three leave out held, and all four leave out sealed, so the defaults are checked in each
    // form too. In the last one the empty array fills the place of held, and the node's array
    // stops after its id.
    const std::string forms[] = {
        "[projects.acme]\nserver = \"s\"\n[projects.acme.tree.acme]\nvault_id = \"" + std::string(k_a) + "\"\n",
        "projects.acme.server = \"s\"\nprojects.acme.tree.acme.vault_id = \"" + std::string(k_a) + "\"\n",
        "projects = { acme = { server = \"s\", tree = { acme = { vault_id = \"" + std::string(k_a) + "\" } } } }\n",
        // The array form of a record: its values in declared order.
        "[projects]\nacme = [\"s\", [], { acme = [\"" + std::string(k_a) + "\"] }]\n",
    };
    ConfigFile want;
    want.projects["acme"] = ProjectState{"s", {}, {{"acme", TreeNode{vid(k_a), false}}}};
    for (const auto& doc : forms) {
        auto read = state::read_config(doc);
        ASSERT_TRUE(read) << doc << "\n" << read.error().message;
        EXPECT_EQ(*read, want) << doc;
    }
}

TEST(ConfigToml, DefaultsAndNormalisation) {
    // An empty document is a valid configuration, equal to a default-built one; an empty projects
    // table adds nothing to it.
    EXPECT_EQ(*state::read_config(""), ConfigFile{});
    EXPECT_EQ(*state::read_config("[projects]\n"), ConfigFile{});
    // server alone: no held paths, empty tree; written back with both.
    auto bare = state::read_config("[projects.acme]\nserver = \"s\"\n");
    ASSERT_TRUE(bare);
    EXPECT_EQ(*state::write_config(*bare), "[projects.acme]\nserver = \"s\"\nheld = []\n\n[projects.acme.tree]\n");
    // Upper-case ids are read and written in lower case; sealed defaults to false.
    auto upper = state::read_config("[projects.acme.tree.acme]\nvault_id = \"00112233445566778899AABBCCDDEEFF\"\n"
                                    "[projects.acme]\nserver = \"s\"\n");
    // The node's table stands before its project's own table here. TOML allows that, and server
    // must still be found for the same project.
    ASSERT_TRUE(upper) << upper.error().message;
    EXPECT_EQ(upper->projects["acme"].tree["acme"], (TreeNode{vid(k_a), false}));
    // Names that are not paths are kept as they are.
    auto odd = state::read_config("[projects.\"Acme Co\"]\nserver = \"s\"\nheld = [\"Acme Co/x\"]\n");
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->projects.begin()->first, "Acme Co");
    EXPECT_EQ(odd->projects.begin()->second.held, std::vector<std::string>{"Acme Co/x"});
    // The version is read here and judged by the store.
    EXPECT_EQ(state::read_config("version = 2\n")->version, 2u);
}

TEST(ConfigToml, RefusalsWithTheirPlaces) {
    // A std::string, so that the cases can build bad ids from it: substr(1) gives 31 digits,
    // adding "0" gives 33, and "g" plus substr(1) keeps the length at 32 but has one character
    // that is not hexadecimal.
    const std::string id = k_a;
    // Lines and columns count from 1. An unknown key is reported at the key, a bad value at the
    // value, and a missing field at the start of its table or at its header. For example, "version
    // = " takes 10 characters, so a bad version is at column 11. 4294967296 is 2^32, the first
    // integer too large for u32. Messages name two choices with "or" and three with "one of".
    struct Case { std::string doc; int line, column; std::string message; } cases[] = {
        {"version = 1\nprojekts = {}\n", 2, 1, "unknown field `projekts`, expected `version` or `projects`"},
        {"[projects.acme]\nservr = \"s\"\n", 2, 1, "unknown field `servr`, expected one of `server`, `held`, `tree`"},
        {"[projects.acme]\nserver = \"s\"\n[projects.acme.tree.acme]\nvault_id = \"" + id + "\"\nkey = 1\n", 5, 1,
         "unknown field `key`, expected `vault_id` or `sealed`"},
        {"[projects.acme]\nheld = []\n", 1, 1, "missing field `server`"},
        {"[projects.acme]\nserver = \"s\"\n[projects.acme.tree.acme]\nsealed = true\n", 3, 1, "missing field `vault_id`"},
        {"version = \"1\"\n", 1, 11, "invalid type: string \"1\", expected u32"},
        {"version = 1.5\n", 1, 11, "invalid type: floating point `1.5`, expected u32"},
        {"version = -1\n", 1, 11, "invalid value: integer `-1`, expected u32"},
        {"version = 4294967296\n", 1, 11, "invalid value: integer `4294967296`, expected u32"},
        {"projects = 3\n", 1, 12, "invalid type: integer `3`, expected a map"},
        {"projects = { acme = \"x\" }\n", 1, 21, "invalid type: string \"x\", expected struct ProjectState"},
        {"[projects.acme]\nserver = true\n", 2, 10, "invalid type: boolean `true`, expected a string"},
        {"[projects.acme]\nserver = \"s\"\nheld = \"acme\"\n", 3, 8, "invalid type: string \"acme\", expected a sequence"},
        {"[projects.acme]\nserver = \"s\"\nheld = [\"acme\", 7]\n", 3, 17, "invalid type: integer `7`, expected a string"},
        {"[projects.acme]\nserver = \"s\"\ntree = []\n", 3, 8, "invalid type: sequence, expected a map"},
        {"[projects.acme]\nserver = \"s\"\ntree.acme = 1\n", 3, 13, "invalid type: integer `1`, expected struct TreeNode"},
        {"[projects.acme]\nserver = \"s\"\ntree.acme = { vault_id = \"" + id + "\", sealed = \"no\" }\n", 3, 71,
         "invalid type: string \"no\", expected a boolean"},
        {"[projects.acme]\nserver = \"s\"\ntree.acme.vault_id = \"" + id.substr(1) + "\"\n", 3, 22,
         "expected 32 hexadecimal characters"},
        {"[projects.acme]\nserver = \"s\"\ntree.acme.vault_id = \"" + id + "0\"\n", 3, 22,
         "expected 32 hexadecimal characters"},
        {"[projects.acme]\nserver = \"s\"\ntree.acme.vault_id = \"g" + id.substr(1) + "\"\n", 3, 22,
         "expected 32 hexadecimal characters"},
        {"[projects.acme]\nserver = \"s\"\ntree.acme.vault_id = 5\n", 3, 22, "invalid type: integer `5`, expected a string"},
        {"projects.acme = []\n", 1, 17, "invalid length 0, expected struct ProjectState with 3 elements"},
        {"[projects.acme.tree]\nacme = []\n[projects.acme]\nserver = \"s\"\n", 2, 8,
         "invalid length 0, expected struct TreeNode with 2 elements"},
        // Syntax: the reader's own message, and "duplicate key" for a key given twice.
        {"version = 1\nversion = 1\n", 2, 11, "duplicate key"},
        {"[projects.acme]\nserver = \"s\"\n[projects.acme]\n", 3, 1, "duplicate key"},
    };
    for (const auto& c : cases) expect_refusal(c.doc, c.line, c.column, c.message);
    // A version the store would refuse is read first, so an unknown key is what is reported.
    expect_refusal("version = 2\nextra = 1\n", 2, 1, "unknown field `extra`, expected `version` or `projects`");
}

TEST(ConfigToml, PositionReportDrawsTheLineAndAMarker) {
    // The two bytes c3 a9 are one character. The number 12345 therefore starts at column 17, where
    // a count of bytes would give 18 and shift the marker. The marker has one caret for each of
    // the five digits.
    const std::string doc = "[projects.acme]\nserver = \"s\"\nheld = [\"caf\xc3\xa9\", 12345]\n";
    auto read = state::read_config(doc);
    // Must stop the test here if the read succeeds, because error() may not be called on a result
    // that holds a value.
    ASSERT_FALSE(read);
    // Columns count characters: the accented letter is one.
    EXPECT_EQ(state::render_fault(doc, read.error()),
              "TOML parse error at line 3, column 17\n"
              "  |\n"
              "3 | held = [\"caf\xc3\xa9\", 12345]\n"
              "  |                 ^^^^^\n"
              "invalid type: integer `12345`, expected a string");
}

TEST(ConfigToml, WriterRefusesTextsTomlCannotHold) {
    ConfigFile c;
    // The byte 0xff cannot occur in UTF-8, and TOML text must be UTF-8, so the writer returns an
    // error instead of a document.
    c.projects["acme"] = ProjectState{"https://\xff", {}, {}};
    auto w = state::write_config(c);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message, "string contains invalid UTF-8 characters");
}
