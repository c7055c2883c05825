// zv-mcp: a metadata-only MCP server on stdio for the environments bound in mcp.toml.
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "bindings.hpp"
#include "home/brand.hpp"
#include "home/home.hpp"
#include "pins.hpp"
#include "platform/files.hpp"
#include "platform/std_streams.hpp"
#include "rpc.hpp"

namespace {

namespace fs = std::filesystem;
namespace clock = zv::platform::clock;

// A message longer than this is refused instead of read into memory.
constexpr std::size_t k_max_line = 4u << 20;
// How long calls still waiting when stdin ends get before the server stops.
constexpr std::chrono::milliseconds k_last_calls{1000};

// The text of --help, with the limits this build applies.
std::string usage() {
    const zv::mcp::Limits limits;
    const auto n = [](std::size_t v) { return std::to_string(v); };
    return "usage: zv-mcp [--config PATH] [--call-timeout SECONDS]\n"
           "A metadata-only MCP server on stdin and stdout. It reads its environments and their meta tokens\n"
           "from PATH, by default mcp.toml in the zv home directory; `zv mcp setup PROJECT` writes that file,\n"
           "and a running server reads it again when it changes. A tool call that takes longer than\n"
           "SECONDS (default " + n(static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::seconds>(limits.call_time).count())) +
           ") is stopped and answered with an error. At most " + n(limits.calls_per_server) +
           " tool calls run at once on\none storage server, and " + n(limits.running_calls) + " in all; up to " +
           n(limits.waiting_calls) + " more wait their turn, each within its own SECONDS,\n"
           "and a call past those is refused. When stdin ends, calls still waiting a second later are\n"
           "answered with an error and the server exits.\n";
}

void say(std::string_view message) {
    const std::string line = "zv-mcp: " + std::string(message) + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// The tokens in memory must not land in a core file, whoever started this process.
void disable_core_dumps() {
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_CORE, &none) != 0)
        say(std::string("warning: could not disable core dumps: ") + std::strerror(errno));
}

std::mutex g_out;

bool send_line(const std::string& message) {
    std::lock_guard guard(g_out);
    return zv::platform::files::write_all(STDOUT_FILENO, zv::crypto::as_bytes(message + "\n")).has_value();
}

// Reads stdin line by line, each complete line to the server, and gives up on the calls whose
// time is up meanwhile. After the input ends, answers the calls still waiting within a second.
int serve(zv::mcp::Server& server) {
    std::string pending;
    bool overflow = false;
    char chunk[65536];
    for (;;) {
        const auto next = server.expire(clock::system().instant());
        if (server.gone()) return 0;  // the client went away
        int wait_ms = -1;
        if (next) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - clock::system().instant()).count();
            wait_ms = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
        }
        pollfd in{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&in, 1, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            say("waiting for stdin failed");
            return 1;
        }
        if (ready == 0) continue;
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            say("reading stdin failed");
            return 1;
        }
        if (n == 0) break;
        std::string_view data(chunk, static_cast<std::size_t>(n));
        while (!data.empty()) {
            const auto nl = data.find('\n');
            const std::string_view part = data.substr(0, nl);
            if (!overflow) {
                if (pending.size() + part.size() > k_max_line) {
                    overflow = true;
                    pending.clear();
                } else {
                    pending.append(part);
                }
            }
            if (nl == std::string_view::npos) break;
            data.remove_prefix(nl + 1);
            if (overflow) {
                if (!send_line(zv::mcp::Server::too_large())) return 0;
            } else {
                std::string_view line(pending);
                if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                if (line.find_first_not_of(" \t") != std::string_view::npos) server.handle(line);
            }
            pending.clear();
            overflow = false;
        }
    }
    // A last message without its newline.
    if (!overflow && pending.find_first_not_of(" \t\r") != std::string::npos) server.handle(pending);
    // A host closes stdin to stop the server: calls about to end are answered, the others are
    // given up on at once.
    const auto stop_at = clock::system().instant() + k_last_calls;
    while (!server.gone()) {
        const auto now = clock::system().instant();
        const auto next = server.expire(now);
        if (!next) break;
        if (now >= stop_at) {
            server.stop_all();
            break;
        }
        std::this_thread::sleep_until(std::min({*next, stop_at, now + std::chrono::milliseconds(20)}));
    }
    return 0;
}

std::optional<std::chrono::milliseconds> parse_seconds(std::string_view text) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value == 0 || value > 3600) return std::nullopt;
    return std::chrono::seconds(value);
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything opens a descriptor, so none of them takes the place of a closed stream.
    zv::platform::files::fill_standard_descriptors();
    disable_core_dumps();
    std::signal(SIGPIPE, SIG_IGN);
    std::optional<fs::path> config;
    zv::mcp::Limits limits;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            const std::string text = usage();
            (void)!::write(STDOUT_FILENO, text.data(), text.size());
            return 0;
        }
        std::optional<std::string_view> timeout;
        if (arg == "--config" && i + 1 < argc && !config) {
            config = fs::path(argv[++i]);
        } else if (arg.starts_with("--config=") && !config) {
            config = fs::path(std::string(arg.substr(9)));
        } else if (arg == "--call-timeout" && i + 1 < argc) {
            timeout = argv[++i];
        } else if (arg.starts_with("--call-timeout=")) {
            timeout = arg.substr(15);
        } else {
            const std::string text = usage();
            (void)!::write(STDERR_FILENO, text.data(), text.size());
            return 2;
        }
        if (timeout) {
            const auto bound = parse_seconds(*timeout);
            if (!bound) {
                say("--call-timeout takes a whole number of seconds from 1 to 3600");
                return 2;
            }
            limits.call_time = *bound;
        }
    }
    auto home = zv::home::Home::locate(zv::home::k_brand);
    if (!config) {
        if (!home) {
            say(home.error().text());
            return 1;
        }
        config = home->path / "mcp.toml";
    }
    // A request outlasts its call by a little, so a silent server is reported as the call's time
    // running out, and a call given up on still ends soon after.
    zv::mcp::BindingSource source(*config, limits.call_time + std::chrono::seconds(2));
    if (auto started = source.start(); !started) {
        say(started.error());
        if (const auto remedy = source.remedy()) say(*remedy);
        return 1;
    }
    auto bindings = source.current();
    say("serving " + std::to_string(bindings ? (*bindings)->all().size() : 0) + " environment(s) from " +
        config->string());
    auto pins = std::make_shared<zv::mcp::AuditPins>(home ? std::optional(home->path) : std::nullopt);
    zv::mcp::Server server(source, std::move(pins), send_line, limits);
    const int status = serve(server);
    // Calls given up on may still wait on a storage server; they are not waited for.
    if (server.running() != 0) std::_Exit(status);
    return status;
}
