// The TOML files of the local state: config.toml, state.toml (with the rekey plan) and mcp.toml.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "proto/mcp.hpp"
#include "state/state.hpp"
#include "state/toml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto config = zv::state::read_config(text)) {
        // What reads is written back to a text that reads again.
        auto again = zv::state::write_config(*config);
        if (again && !zv::state::read_config(*again)) __builtin_trap();
    }
    if (auto state = zv::state::read_state(text)) {
        auto again = zv::state::write_state(*state);
        if (again && !zv::state::read_state(*again)) __builtin_trap();
    }
    if (auto mcp = zv::proto::mcp::McpConfig::from_toml(text)) {
        auto again = zv::proto::mcp::McpConfig::from_toml(mcp->to_toml().str());
        if (!again || !(*again == *mcp)) __builtin_trap();
    }
    return 0;
}
