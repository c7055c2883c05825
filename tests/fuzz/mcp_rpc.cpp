// zv-mcp's JSON-RPC reader: one message line in, at most one response line out. No environment is
// bound, so tool calls end in the server's own refusals and never reach a network.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/reader.hpp"
#include "rpc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static zv::mcp::Server server{zv::mcp::Bindings{}};
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    if (line.find('\n') != std::string_view::npos) return 0;
    auto reply = server.handle(line);
    // Every reply is one line of JSON.
    if (reply && (reply->find('\n') != std::string::npos || !zv::json::parse(*reply))) __builtin_trap();
    return 0;
}
