#pragma once
// JSON-RPC 2.0 over newline-delimited messages, as MCP speaks it on stdio. One thread reads and
// answers at once what needs no storage server (initialize, ping, tools/list, refusals); each
// tool call runs on a thread of its own, bounded in time and cancellable, and is answered when it
// ends. Calls past the limits on running calls wait in arrival order for their turn. A batch (an array of messages) is answered by one array once all of its members are.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bindings.hpp"
#include "platform/clock.hpp"
#include "pins.hpp"

namespace zv::mcp {

// The protocol revisions this server speaks, newest first. 2025-03-26 requires batches, which
// are accepted whatever revision was agreed.
inline constexpr std::string_view k_protocol_versions[] = {"2025-06-18", "2025-03-26", "2024-11-05"};

using Instant = platform::clock::Instant;

struct Limits {
    // How long a tool call may take before it is answered with a tool error.
    std::chrono::milliseconds call_time = std::chrono::seconds(20);
    // Tool calls waiting for their answer at once, in all and on one storage server, so a server
    // that stalls cannot hold the calls to the others. A call cancelled or past its time no longer
    // counts: its transfer is stopped.
    std::size_t running_calls = 8;
    std::size_t calls_per_server = 4;
    // Tool calls waiting for their turn behind those limits, each still under its own time; a call
    // past them is refused.
    std::size_t waiting_calls = 64;
    // Threads of calls, those given up on but not yet ended included.
    std::size_t threads = 32;
};

// Writes one message (without its newline) to the client, from any thread; false when the client
// is gone.
using Sink = std::function<bool(const std::string&)>;

class Server {
public:
    Server(BindingSource& source, std::shared_ptr<AuditPins> pins, Sink sink, Limits limits);

    // One message line in; its answer goes to the sink now, or when its tool calls end.
    void handle(std::string_view line);
    // Answers the calls whose time is up with a tool error and gives up on them; returns when the
    // next call's time is up, if any call is left.
    std::optional<Instant> expire(Instant now);
    // Whether some call still waits for its answer.
    bool waiting() const;
    // Threads of tool calls still running, whether their call was answered or not.
    std::size_t running() const;
    // Answers every call still waiting with a tool error and gives up on it: the input ended.
    void stop_all();
    // Whether writing to the client failed.
    bool gone() const;
    // The answer to a line too long to read.
    static std::string too_large();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace zv::mcp
