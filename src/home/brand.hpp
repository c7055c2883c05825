#pragma once
// The names the tool shows and reads: command, home variable, prefixes, product and MCP program.
#include <string_view>

namespace zv::home {

struct Brand {
    std::string_view name;
    std::string_view about;
    std::string_view home_var;
    std::string_view env_prefix;
    std::string_view project_file;
    std::string_view keychain_service;
    std::string_view product;
    std::string_view message_prefix;
    std::string_view mcp_name;
};

// The one brand this build ships; the Python binding hands it to the command line.
inline constexpr Brand k_brand{
    "zv",
    "zemlar-vault: end-to-end encrypted secrets and configuration for your projects, no account needed",
    "ZV_HOME",
    "ZV_",
    ".zv.toml",
    "zemlar-vault",
    "zemlar-vault",
    "zv",
    "zv-mcp",
};

}  // namespace zv::home
