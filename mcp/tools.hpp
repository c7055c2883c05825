#pragma once
// The server's tools. Each reads metadata only: names, versions, times, writers, the vault's
// status and its audit rows. None reads a value, and the vaults are opened with meta tokens,
// which hold no key that could decrypt one.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bindings.hpp"
#include "pins.hpp"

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

// What the tools work on: the bindings of the moment and the audit heads of the process.
struct ToolContext {
    Bindings& bindings;
    AuditPins& pins;
};

// Runs one tool; an unknown tool or arguments that do not fit its schema are a BadCall.
[[nodiscard]] std::expected<ToolOutput, BadCall> call_tool(const ToolContext& context, std::string_view name,
                                             const nlohmann::json& arguments);

// A client's text as a message repeats it: whole when short, else its start and its length, so
// no message grows with what the client sent.
std::string shown(std::string_view input);

// A stored size as the tools show it: rounded up to a power of two, at least 1 KiB, so that the
// exact length of a value cannot be worked out from it.
std::uint64_t size_bucket(std::uint64_t size);

}  // namespace zv::mcp
