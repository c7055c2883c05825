/*
 * Pins the TOML form of the MCP configuration, a list of environments with a path, a server and a
 * token each. Configurations are written to text, compared with the exact expected output and read
 * back to an equal value. Malformed documents must be refused with a message that names the
 * offending key, where there is one, and a line. Path problems are passed on in the path parser's
 * own words.
 */
#include <gtest/gtest.h>

#include "proto/mcp.hpp"

using namespace zv;
using namespace zv::proto::mcp;

namespace {

// The path must be well formed, since the parse result is unwrapped without a check.
McpEntry entry(std::string_view path, std::string server, std::string_view token) {
    return McpEntry{proto::path::EnvPath::parse(path).value(), std::move(server), crypto::Secret::from_string(token)};
}

}  // namespace

TEST(McpConfig, EmptyWritesOneLineAndReadsBack) {
    const McpConfig empty;
    EXPECT_EQ(empty.to_toml().str(), "env = []\n");
    // A document that never mentions env reads the same as one with an empty array, so a blank or
    // comment-only file is a valid configuration.
    for (const char* text : {"env = []\n", "", "# only a comment\n\n# and another\n"}) {
        const auto r = McpConfig::from_toml(text);
        ASSERT_TRUE(r) << text << ": " << r.error().message;
        EXPECT_TRUE(r->env.empty());
    }
}

TEST(McpConfig, WritesTablesInOrderAndReadsThemBack) {
    McpConfig c;
    c.env.push_back(entry("acme/prod", "https://vault.example", "zvt1_b"));
    // The token holds a quote, a backslash and a newline, the characters that would end or corrupt
    // a TOML string if written unescaped.
    c.env.push_back(entry("acme/dev", "http://127.0.0.1:8787", "zvt1_\"a\\\n"));
    const auto text = c.to_toml();
    // Entries keep their insertion order, prod before dev, and one blank line separates the
    // tables.
    EXPECT_EQ(text.str(),
              "[[env]]\npath = \"acme/prod\"\nserver = \"https://vault.example\"\ntoken = \"zvt1_b\"\n\n"
              "[[env]]\npath = \"acme/dev\"\nserver = \"http://127.0.0.1:8787\"\ntoken = \"zvt1_\\\"a\\\\\\n\"\n");
    const auto back = McpConfig::from_toml(text.str());
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, c);
    // An inline array of inline tables is the same document.
    const auto inline_form = McpConfig::from_toml(
        "env = [{path = \"acme/prod\", server = \"https://vault.example\", token = \"zvt1_b\"}]");
    ASSERT_TRUE(inline_form);
    EXPECT_EQ(inline_form->env.size(), 1u);
    EXPECT_EQ(inline_form->env[0], c.env[0]);
}

TEST(McpConfig, Refusals) {
    const std::string ok = "path = \"acme/dev\"\nserver = \"s\"\ntoken = \"t\"\n";
    // Unknown keys are refused both inside an entry and at the top level. When several keys are
    // missing, path is the one named. The last two cases, a repeated key and an unclosed array,
    // have an empty needle because their wording is not pinned.
    const struct {
        std::string text;
        const char* needle;
    } cases[] = {
        {"[[env]]\n" + ok + "extra = 1\n", "`extra`"},
        {"other = 1\n[[env]]\n" + ok, "`other`"},
        {"[[env]]\npath = \"acme/dev\"\nserver = \"s\"\n", "missing key `token`"},
        {"[[env]]\ntoken = \"t\"\n", "missing key `path`"},
        {"[[env]]\npath = \"a/b/c/d/e\"\nserver = \"s\"\ntoken = \"t\"\n", "invalid `path`"},
        {"[[env]]\npath = \"Acme/dev\"\nserver = \"s\"\ntoken = \"t\"\n", "invalid `path`"},
        {"[[env]]\npath = \"acme//dev\"\nserver = \"s\"\ntoken = \"t\"\n", "invalid `path`"},
        {"[[env]]\npath = \"acme/dev\"\nserver = 5\ntoken = \"t\"\n", "`server` must be a string"},
        {"env = \"acme\"\n", "`env` must be an array"},
        {"env = [\"acme\"]\n", "must be a table"},
        {"[[env]]\npath = \"acme/dev\"\npath = \"acme/qa\"\n", ""},
        {"env = [\n", ""},
    };
    for (const auto& c : cases) {
        const auto r = McpConfig::from_toml(c.text);
        ASSERT_FALSE(r) << c.text;
        // find returns 0 for an empty needle, so those cases pass here and rest on the line check
        // below.
        EXPECT_NE(r.error().message.find(c.needle), std::string::npos) << c.text << " -> " << r.error().message;
        EXPECT_NE(r.error().message.find("line "), std::string::npos) << r.error().message;
    }
}

TEST(McpConfig, PathErrorsCarryThePathMessage) {
    const auto r = McpConfig::from_toml("[[env]]\npath = \"a/b/c/d/e\"\nserver = \"s\"\ntoken = \"t\"\n");
    ASSERT_FALSE(r);
    // The expected text is taken from the path parser instead of being spelled out, so rewording
    // that message does not break this test.
    const auto path_error = proto::path::EnvPath::parse("a/b/c/d/e").error().message();
    EXPECT_NE(r.error().message.find(path_error), std::string::npos) << r.error().message;
}
