// zv-mcp's JSON-RPC reader: one message line in, its answers out. No mcp.toml exists, so tool calls
// end in the server's own refusals and never reach a network.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "json/reader.hpp"
#include "rpc.hpp"

namespace {

struct Harness {
    std::mutex mutex;
    std::vector<std::string> replies;
    zv::mcp::BindingSource source{"/nonexistent/zv-fuzz/mcp.toml", std::chrono::seconds(1)};
    zv::mcp::Server server{source, std::make_shared<zv::mcp::AuditPins>(std::nullopt),
                           [this](const std::string& reply) {
                               std::lock_guard lock(mutex);
                               replies.push_back(reply);
                               return true;
                           },
                           zv::mcp::Limits{}};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Harness* h = new Harness;
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    if (line.find('\n') != std::string_view::npos) return 0;
    h->server.handle(line);
    // Tool calls answer from their own threads; a refused one answers at once.
    for (int i = 0; i < 200 && h->server.waiting(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::vector<std::string> replies;
    {
        std::lock_guard lock(h->mutex);
        replies.swap(h->replies);
    }
    // Every answer is one line of JSON.
    for (const auto& reply : replies)
        if (reply.find('\n') != std::string::npos || !zv::json::parse(reply)) __builtin_trap();
    return 0;
}
