#pragma once
// The server's tools. Each reads metadata only: names, versions, times, writers, the vault's
// status and its audit rows. None reads a value, and the vaults are opened with meta tokens,
// which hold no key that could decrypt one.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bindings.hpp"

namespace zv::mcp {

using Json = nlohmann::ordered_json;

// A request the server refuses as a protocol error (JSON-RPC "invalid params").
struct BadCall {
    std::string message;
};

// What a call produced: text for the client, marked as an error when the tool failed.
struct ToolOutput {
    std::string text;
    bool is_error = false;
};

// The tool list of tools/list.
Json tool_list();

// Runs one tool; an unknown tool or arguments that do not fit its schema are a BadCall.
[[nodiscard]] std::expected<ToolOutput, BadCall> call_tool(Bindings& bindings, std::string_view name,
                                             const nlohmann::json& arguments);

}  // namespace zv::mcp
