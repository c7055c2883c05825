#pragma once
// The records of mcp.toml: which environments the MCP server program serves, where, with which token.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/secret.hpp"
#include "proto/path.hpp"

namespace zv::proto::mcp {

struct McpEntry {
    path::EnvPath path;
    std::string server;
    // A token text: wiped when the entry is released.
    crypto::Secret token;
    friend bool operator==(const McpEntry& a, const McpEntry& b) {
        return a.path == b.path && a.server == b.server && a.token == b.token;
    }
};

// The reader's refusal, with its position in the text when it has one.
struct McpError {
    std::string message;
    std::string to_string() const { return message; }
    friend bool operator==(const McpError&, const McpError&) = default;
};

struct McpConfig {
    std::vector<McpEntry> env;
    friend bool operator==(const McpConfig&, const McpConfig&) = default;

    // The TOML text; secret, since every entry carries a token.
    crypto::Secret to_toml() const;
    [[nodiscard]] static std::expected<McpConfig, McpError> from_toml(std::string_view text);
};

}  // namespace zv::proto::mcp
