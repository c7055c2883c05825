#pragma once
// JSON-RPC 2.0 over newline-delimited messages, as MCP speaks it on stdio: one request in, at
// most one response out, notifications answered by nothing.
#include <optional>
#include <string>
#include <string_view>

#include "bindings.hpp"

namespace zv::mcp {

// The protocol revisions this server speaks, newest first.
inline constexpr std::string_view k_protocol_versions[] = {"2025-06-18", "2025-03-26", "2024-11-05"};

class Server {
public:
    explicit Server(Bindings bindings) : bindings_(std::move(bindings)) {}

    // One message line in; the response line (without its newline), or none for a notification.
    std::optional<std::string> handle(std::string_view line);
    // The response to a line too long to read.
    static std::string too_large();

private:
    Bindings bindings_;
};

}  // namespace zv::mcp
